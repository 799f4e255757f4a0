function save_safety_test()
  % net_save and write_mean replace their files whole: a second name of the
  % old file keeps the old bytes, and no temporary file stays behind. A save
  % that cannot be made (no such folder, a folder or a file in the way, a
  % place where no one may write) is refused with the file and the system's
  % reason, and leaves every file as it was; an empty weights file is refused
  % by name. With KESSRA_FILE_SIZE_LIMIT set the session runs on a "full
  % disk" (a limit on file sizes, in bytes): there the saves fail part-way
  % and the old files stay whole.
  kessra_('reset');
  kessra_('set_mode_cpu');
  [dir, cleanup] = fixture_dir();
  limit = str2double(getenv('KESSRA_FILE_SIZE_LIMIT'));
  if ~isnan(limit)
    full_disk_case(dir, limit);
    printf('save_safety_test passed on a full disk\n');
    return;
  end

  model = write_file(fullfile(dir, 'mlp.prototxt'), mlp_description(2));
  hNet = kessra_('get_net', model, 'train');
  weights = fullfile(dir, 'mlp.kessramodel');
  mean_file = fullfile(dir, 'mean.binaryproto');
  kessra_('net_save', hNet, weights);
  kessra_('write_mean', single(ones(3, 2)), mean_file);
  earlier_weights = read_bytes(weights);
  earlier_mean = read_bytes(mean_file);
  for name = {weights, mean_file}
    [status, text] = link(name{1}, [name{1} '.earlier']);
    assert(status == 0, text);
  end

  % New weights and a new mean over the old files.
  hWeights = kessra_('layer_get_attr', net_layer(hNet, 'ip1')).hBlob_blobs(1);
  new_ip1 = kessra_('blob_get_data', hWeights) + 1;
  kessra_('blob_set_data', hWeights, new_ip1);
  kessra_('net_save', hNet, weights);
  kessra_('write_mean', single(2 * ones(3, 2)), mean_file);
  assert(~isequal(read_bytes(weights), earlier_weights));
  assert(isequal(read_bytes([weights '.earlier']), earlier_weights));
  assert(isequal(read_bytes([mean_file '.earlier']), earlier_mean));
  assert(isequal(kessra_('read_mean', mean_file), single(2 * ones(3, 2))));
  hFresh = kessra_('get_net', model, 'train');
  kessra_('net_copy_from', hFresh, weights);
  assert(isequal(kessra_('blob_get_data', ...
      kessra_('layer_get_attr', net_layer(hFresh, 'ip1')).hBlob_blobs(1)), new_ip1));
  files = {'mean.binaryproto', 'mean.binaryproto.earlier', 'mlp.kessramodel', ...
           'mlp.kessramodel.earlier', 'mlp.prototxt'};
  assert(isequal(names_in(dir), files));

  a_file = write_file(fullfile(dir, 'a_file'), 'not a folder');
  a_folder = fullfile(dir, 'a_folder');
  mkdir(a_folder);
  files = names_in(dir);
  saved_weights = read_bytes(weights);
  % (what goes wrong, the file, the reason)
  cases = {
    'missing folder', fullfile(dir, 'no_such_dir', 'w.kessramodel'), 'No such file or directory'
    'onto a folder', a_folder, 'Is a directory'
    'below a file', fullfile(a_file, 'w.kessramodel'), 'Not a directory'
    % No one may write there, root included.
    'read-only place', '/sys/kessra_save_safety', '(Permission denied|Read-only file system)'
  };
  for i = 1:size(cases, 1)
    [what, file, reason] = cases{i, :};
    pattern = ['^Check failed: proto\.SerializeToOstream\(&output\) Failed to write file: ' ...
               regexptranslate('escape', file) ': ' reason '$'];
    expect_error_like(@() kessra_('net_save', hNet, file), pattern);
    expect_error_like(@() kessra_('write_mean', single(ones(2, 2)), file), pattern);
    assert(isequal(names_in(dir), files), what);
    assert(isempty(names_in(a_folder)), what);
    assert(isequal(read_bytes(weights), saved_weights), what);
  end
  assert(~exist('/sys/kessra_save_safety', 'file'));

  empty = write_file(fullfile(dir, 'empty.kessramodel'), '');
  expect_error_like(@() kessra_('net_copy_from', hFresh, empty), ...
      ['^Check failed: .*Failed to parse NetParameter file: ' ...
       regexptranslate('escape', empty) ': the file is empty$']);
  kessra_('net_forward', hFresh);
  printf('save_safety_test passed\n');
end

function full_disk_case(dir, limit)
  % Files larger than the limit: weights of 1000 x 100 floats, a mean of
  % 200 x 200 x 3.
  model = write_file(fullfile(dir, 'wide.prototxt'), sprintf([ ...
      'name: "wide" input: "data" input_shape { dim: 1 dim: 1000 }\n' ...
      'layer { name: "ip" type: "InnerProduct" bottom: "data" top: "ip"\n' ...
      '        inner_product_param { num_output: 100 } }\n']));
  hNet = kessra_('get_net', model, 'test');
  weights = write_file(fullfile(dir, 'wide.kessramodel'), 'the earlier weights');
  mean_file = write_file(fullfile(dir, 'mean.binaryproto'), 'the earlier mean');
  files = names_in(dir);
  too_large = @(file) ['^Check failed: proto\.SerializeToOstream\(&output\) Failed to write file: ' ...
                       regexptranslate('escape', file) ': File too large$'];
  assert(limit < 4 * 100 * 1000);
  expect_error_like(@() kessra_('net_save', hNet, weights), too_large(weights));
  expect_error_like(@() kessra_('write_mean', single(ones(200, 200, 3)), mean_file), ...
                    too_large(mean_file));
  assert(isequal(char(read_bytes(weights)), 'the earlier weights'));
  assert(isequal(char(read_bytes(mean_file)), 'the earlier mean'));
  assert(isequal(names_in(dir), files));
end

function bytes = read_bytes(file)
  fid = fopen(file, 'r');
  assert(fid >= 0, 'cannot open %s', file);
  bytes = fread(fid, Inf, 'uint8=>uint8')';
  fclose(fid);
end

function names = names_in(folder)
  % The names in a folder, sorted, without "." and "..".
  entries = dir(folder);
  names = sort(setdiff({entries.name}, {'.', '..'}));
end
