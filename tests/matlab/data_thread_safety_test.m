function data_thread_safety_test()
  % A data layer's loader thread that fails a check (a later image missing,
  % of another size or smaller than the crop, mean values or a mean file
  % that do not fit the images, a window file's image missing or a window
  % outside its image, corners at the ends of the int range included, a
  % database record that is not a Datum or holds the wrong number of values)
  % ends quietly: the batches loaded before still come out, then every
  % forward of that net is refused with the check's text, and the session
  % goes on, in CPU and in GPU mode. Widened with context, a window of such
  % corners is no failure: it warps to nothing and its items are zeros.
  converter = getenv('KESSRA_CONVERT_FASHION_MNIST');
  assert(~isempty(converter), 'KESSRA_CONVERT_FASHION_MNIST names no converter');
  % The converter links the sanitizers' runtime itself, if any.
  unsetenv('LD_PRELOAD');
  [dir, cleanup] = fixture_dir();
  fixtures = write_fixtures(dir, converter);
  for mode = {'cpu', 'gpu'}
    run_in_mode(mode{1}, fixtures);
  end
  kessra_('reset');
  kessra_('set_mode_cpu');
  printf('data_thread_safety_test passed\n');
end

function run_in_mode(mode, f)
  % (what goes wrong, the net, the forwards that work before it, the pattern
  % the refusal must match)
  cases = {
    'later image missing', f.missing_image, 2, ...
        ['^Check failed: .*Could not load missing\.ppm$']
    'later image of another size', f.other_size, 0, ...
        '^Check failed: img_width == width \(7 vs\. 5\)'
    'image smaller than the crop', f.small_image, 1, ...
        '^Check failed: img_height >= crop_size \(2 vs\. 3\)'
    'mean-value count that does not fit', f.mean_values, 0, ...
        '^Check failed: .*Specify either 1 mean_value or as many as channels: 3$'
    'mean file of another size', f.mean_file, 0, ...
        '^Check failed: img_height == data_mean_\.height\(\) \(4 vs\. 3\)'
    'window file image missing', f.window_missing, 0, ...
        ['^Check failed: .*' regexptranslate('escape', f.gone_image) '$']
    'window outside its image', f.window_outside, 0, ...
        ['^Check failed: .*A window of .*a\.ppm reaches outside its 5 x 4 image$']
    'window corners at the ends of the int range', f.window_huge, 0, ...
        ['^Check failed: .*A window of .*a\.ppm reaches outside its 5 x 4 image$']
    'huge window widened right of its image', f.window_huge_right, 0, ...
        ['^Check failed: .*A window of .*a\.ppm lies outside its 5 x 4 image$']
    'record that is not a Datum', f.not_datum, 2, ...
        ['^Check failed: datum->ParseFromString\(cursor->value\(\)\) Record 00000002 of ' ...
         regexptranslate('escape', f.not_datum_db) ' is not a Datum$']
    'record with the wrong number of values', f.wrong_count, 2, ...
        ['^Check failed: datum_values == datum_size \(6 vs\. 4\) A 1 x 2 x 2 record of ' ...
         regexptranslate('escape', f.wrong_count_db) ' must hold channels x height x width values$']
  };
  for i = 1:size(cases, 1)
    [what, model, good_forwards, pattern] = cases{i, :};
    what = [mode ': ' what];
    kessra_('reset');
    kessra_(['set_mode_' mode]);
    hNet = kessra_('get_net', model, 'test');
    for k = 1:good_forwards
      kessra_('net_forward', hNet);
      assert(kessra_('blob_get_data', net_blob(hNet, 'label'))(1) == k - 1, what);
    end
    % The failure holds: a second forward is refused the same way.
    message = expect_error_like(@() kessra_('net_forward', hNet), pattern);
    assert(strcmp(expect_error_like(@() kessra_('net_forward', hNet), pattern), ...
                  message), what);
    % A sound net beside the failed one, and after a reset, loads.
    check_good_net(f.good, what);
    kessra_('reset');
    kessra_(['set_mode_' mode]);
    check_good_net(f.good, what);
  end

  % The widened window of corners at the ends of the int range warps to
  % nothing inside the crop, batch after batch.
  what = [mode ': huge window widened with context'];
  kessra_('reset');
  kessra_(['set_mode_' mode]);
  hNet = kessra_('get_net', f.window_huge_context, 'test');
  for k = 1:3
    kessra_('net_forward', hNet);
    assert(kessra_('blob_get_data', net_blob(hNet, 'label')) == 1, what);
    data = kessra_('blob_get_data', net_blob(hNet, 'data'));
    assert(isequal(size(data), [3 3 3]) && all(data(:) == 0), what);
  end
  check_good_net(f.good, what);
end

function check_good_net(model, what)
  hNet = kessra_('get_net', model, 'test');
  for label = [0 1 0]
    kessra_('net_forward', hNet);
    assert(kessra_('blob_get_data', net_blob(hNet, 'label')) == label, what);
  end
  data = kessra_('blob_get_data', net_blob(hNet, 'data'));
  assert(isequal(size(data), [5 4 3]), what);
end

function f = write_fixtures(dir, converter)
  root = [dir '/'];
  write_ppm(fullfile(dir, 'a.ppm'), pattern_image(4, 5, 10));
  write_ppm(fullfile(dir, 'b.ppm'), pattern_image(4, 5, 60));
  write_ppm(fullfile(dir, 'wide.ppm'), pattern_image(4, 7, 110));
  write_ppm(fullfile(dir, 'small.ppm'), pattern_image(2, 3, 160));
  f.gone_image = fullfile(dir, 'gone.ppm');

  f.good = image_net(dir, 'good', "a.ppm 0\nb.ppm 1\n", 1, '');
  f.missing_image = image_net(dir, 'missing', "a.ppm 0\nb.ppm 1\nmissing.ppm 2\n", 1, '');
  f.other_size = image_net(dir, 'other_size', "a.ppm 0\nwide.ppm 1\n", 2, '');
  f.small_image = image_net(dir, 'small', "a.ppm 0\nsmall.ppm 1\n", 1, ...
                            'transform_param { crop_size: 3 }');

  f.mean_values = image_net(dir, 'mean_values', "a.ppm 0\nb.ppm 1\n", 1, ...
                            'transform_param { mean_value: 1 mean_value: 2 }');
  mean_file = fullfile(dir, 'mean3x3.binaryproto');
  kessra_('write_mean', single(ones(3, 3, 3)), mean_file);
  f.mean_file = image_net(dir, 'mean_file', "a.ppm 0\nb.ppm 1\n", 1, ...
                          sprintf('transform_param { mean_file: "%s" }', mean_file));

  % A window file names an image that is not there; another declares a.ppm
  % larger than it is, with a window inside the declared size only.
  f.window_missing = window_net(dir, 'window_missing', ...
      sprintf('# 0\n%s\n3\n4\n5\n1\n1 0.9 0 0 3 2\n', f.gone_image));
  f.window_outside = window_net(dir, 'window_outside', ...
      sprintf('# 0\n%s\n3\n20\n24\n1\n1 0.9 2 1 18 16\n', fullfile(dir, 'a.ppm')));
  % Corners at the ends of the int range: cut as they are, and widened by
  % context; and a huge window right of the image, widened.
  huge = sprintf('# 0\n%s\n3\n4\n5\n1\n1 0.9 -2147483648 -2147483648 2147483647 2147483647\n', ...
                 fullfile(dir, 'a.ppm'));
  f.window_huge = window_net(dir, 'window_huge', huge);
  f.window_huge_context = window_net(dir, 'window_huge_context', huge, 'context_pad: 1');
  f.window_huge_right = window_net(dir, 'window_huge_right', ...
      sprintf('# 0\n%s\n3\n4\n5\n1\n1 0.9 2147483000 0 2147483647 3\n', fullfile(dir, 'a.ppm')), ...
      'context_pad: 1');

  % Four records of 1 x 3 x 2 bytes, labels 0 to 3, through the converter;
  % then record 2 is spoilt in place in the database file.
  idx_dir = fullfile(dir, 'idx');
  mkdir(idx_dir);
  pixels = uint8(reshape(10 * (0:3) + (1:6)', 1, []));
  for split = {'train', 't10k'}
    write_idx(fullfile(idx_dir, [split{1} '-images-idx3-ubyte']), 2051, [4 3 2], pixels);
    write_idx(fullfile(idx_dir, [split{1} '-labels-idx1-ubyte']), 2049, 4, uint8(0:3));
  end
  header = uint8([8 1 16 3 24 2 34 6]);
  for spoilt = {'not_datum', 'wrong_count'}
    out_dir = fullfile(dir, spoilt{1});
    [status, output] = system(sprintf('"%s" "%s" "%s"', converter, idx_dir, out_dir));
    assert(status == 0, output);
    db = fullfile(out_dir, 'train_lmdb');
    if strcmp(spoilt{1}, 'not_datum')
      % The pixel field claims one byte more: the label's tag becomes a
      % pixel and the label's value a tag of field 0.
      patch_record(fullfile(db, 'data.mdb'), [header uint8(21:26)], 8, 7);
      f.not_datum_db = db;
    else
      % Height 2: the record's six bytes are not 1 x 2 x 2.
      patch_record(fullfile(db, 'data.mdb'), [header uint8(21:26)], 4, 2);
      f.wrong_count_db = db;
    end
    f.(spoilt{1}) = write_file(fullfile(dir, [spoilt{1} '.prototxt']), sprintf([ ...
        'name: "records"\n' ...
        'layer { name: "data" type: "Data" top: "data" top: "label"\n' ...
        '  data_param { source: "%s" backend: LMDB batch_size: 1 } }\n'], db));
  end
end

function model = image_net(dir, name, list, batch_size, more)
  source = write_file(fullfile(dir, [name '.txt']), list);
  model = write_file(fullfile(dir, [name '.prototxt']), sprintf([ ...
      'name: "images"\n' ...
      'layer { name: "data" type: "ImageData" top: "data" top: "label"\n' ...
      '  image_data_param { source: "%s" root_folder: "%s/" batch_size: %d }\n' ...
      '  %s }\n'], source, dir, batch_size, more));
end

function model = window_net(dir, name, windows, more)
  % `more`: further window_data_param settings.
  if nargin < 4
    more = '';
  end
  source = write_file(fullfile(dir, [name '.txt']), windows);
  model = write_file(fullfile(dir, [name '.prototxt']), sprintf([ ...
      'name: "windows"\n' ...
      'layer { name: "data" type: "WindowData" top: "data" top: "label"\n' ...
      '  window_data_param { source: "%s" batch_size: 1 fg_fraction: 1 %s }\n' ...
      '  transform_param { crop_size: 3 } }\n'], source, more));
end

function image = pattern_image(height, width, base)
  % An 8-bit colour image whose samples vary with row, column and channel.
  [w, h, c] = meshgrid(0:width - 1, 0:height - 1, 0:2);
  image = uint8(mod(base + 16 * h + 4 * w + c, 256));
end

function write_ppm(path, image)
  % A binary portable pixmap: rows top to bottom, pixels as R G B.
  fid = fopen(path, 'w');
  assert(fid >= 0, 'cannot create %s', path);
  fprintf(fid, 'P6\n%d %d\n255\n', size(image, 2), size(image, 1));
  fwrite(fid, permute(image, [3 2 1]), 'uint8');
  fclose(fid);
end

function write_idx(path, magic, dims, bytes)
  % An IDX file of unsigned bytes: big-endian magic and sizes, then bytes.
  fid = fopen(path, 'w', 'ieee-be');
  assert(fid >= 0, 'cannot create %s', path);
  fwrite(fid, [magic dims], 'uint32');
  fwrite(fid, bytes, 'uint8');
  fclose(fid);
end

function patch_record(path, record_start, offset, value)
  % Sets byte `offset` (1-based) of the one record of the file that starts
  % with `record_start`.
  fid = fopen(path, 'r');
  bytes = fread(fid, Inf, 'uint8=>uint8')';
  fclose(fid);
  at = strfind(char(bytes), char(record_start));
  assert(numel(at) == 1, 'record found %d times in %s', numel(at), path);
  bytes(at + offset - 1) = value;
  fid = fopen(path, 'w');
  fwrite(fid, bytes, 'uint8');
  fclose(fid);
end
