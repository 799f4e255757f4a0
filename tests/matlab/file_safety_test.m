function file_safety_test()
  % Files that are not what they claim: directories, FIFOs and devices given
  % as files, a few bytes stating billions of values, weights and solver
  % states that fit the first layers and not a later one. Each is refused
  % with a message naming what is wrong, in CPU and in GPU mode; the session
  % goes on, nothing the module held has changed, and the next command works.
  kessra_('reset');
  kessra_('set_mode_cpu');
  [dir, cleanup] = fixture_dir();
  model = write_file(fullfile(dir, 'mlp.prototxt'), mlp_description(2));
  % The same layers with a wider ip2: ip1 fits, ip2 does not.
  wider = write_file(fullfile(dir, 'wider.prototxt'), ...
      strrep(mlp_description(2), 'num_output: 3', 'num_output: 4'));

  a_dir = fullfile(dir, 'a_dir.prototxt');
  mkdir(a_dir);
  fifo = fullfile(dir, 'fifo.prototxt');
  fifo_h5 = fullfile(dir, 'fifo.kessramodel.h5');
  for name = {fifo, fifo_h5}
    [status, text] = mkfifo(name{1}, 600);
    assert(status == 0, text);
  end
  solver_over_fifo = write_file(fullfile(dir, 'solver_over_fifo.prototxt'), ...
      solver_description('net', fifo, fullfile(dir, 'never')));
  % A BlobProto of 9 bytes whose shape states 2^31 - 1 values and holds none.
  huge_mean = write_file(fullfile(dir, 'huge.binaryproto'), ...
      char([58 7 10 5 255 255 255 255 7]));

  % Weights and an HDF5 solver state of the wider net.
  hWider = kessra_('get_net', wider, 'train');
  wider_weights = fullfile(dir, 'wider.kessramodel');
  kessra_('net_save', hWider, wider_weights);
  wider_prefix = fullfile(dir, 'wider');
  hWiderSolver = kessra_('get_solver', write_file(fullfile(dir, 'wider_solver.prototxt'), ...
      solver_description('net', wider, wider_prefix, sprintf('snapshot_format: HDF5\n'))));
  wider_net = kessra_('solver_get_attr', hWiderSolver).hNet_net;
  kessra_('blob_set_data', net_blob(wider_net, 'data'), single(ones(2, 2, 3, 2)));
  kessra_('blob_set_data', net_blob(wider_net, 'label'), single([0 3]));
  kessra_('solver_step', hWiderSolver, 5);
  wider_weights_h5 = sprintf('%s_iter_5.kessramodel.h5', wider_prefix);
  wider_state_h5 = sprintf('%s_iter_5.solverstate.h5', wider_prefix);
  assert(exist(wider_weights_h5, 'file') == 2);
  assert(exist(wider_state_h5, 'file') == 2);

  hSolver = kessra_('get_solver', write_file(fullfile(dir, 'solver.prototxt'), ...
      solver_description('net', model, fullfile(dir, 'mlp'))));
  hNet = kessra_('get_net', model, 'train');
  hData = net_blob(hNet, 'data');
  kessra_('blob_set_data', hData, single(reshape(1:24, [2 2 3 2]) / 24));
  kessra_('blob_set_data', net_blob(hNet, 'label'), single([0 2]));
  params = [kessra_('layer_get_attr', net_layer(hNet, 'ip1')).hBlob_blobs; ...
            kessra_('layer_get_attr', net_layer(hNet, 'ip2')).hBlob_blobs];
  wider_ip1 = kessra_('blob_get_data', ...
      kessra_('layer_get_attr', net_layer(hWider, 'ip1')).hBlob_blobs(1));
  assert(~isequal(kessra_('blob_get_data', params(1)), wider_ip1));
  weights = arrayfun(@(h) kessra_('blob_get_data', h), params, 'UniformOutput', false);
  key = kessra_('get_init_key');

  not_regular = @(name) ['^' regexptranslate('escape', name) ' is not a regular file$'];
  ip2_mismatch = ['Cannot copy param 0 weights from layer ''ip2''; shape mismatch\.  ' ...
                  'Source param shape is 4 5 \(20\); target param shape is 3 5 \(15\)\.'];
  % (what goes wrong, the call, the pattern its message must match)
  cases = {
    'directory as description', @() kessra_('get_net', a_dir, 'test'), not_regular(a_dir)
    'FIFO as description', @() kessra_('get_net', fifo, 'train'), not_regular(fifo)
    'FIFO as solver description', @() kessra_('get_solver', fifo), not_regular(fifo)
    'solver over a FIFO description', @() kessra_('get_solver', solver_over_fifo), ...
        ['^Check failed: is_regular_file ' regexptranslate('escape', fifo) ' is not a regular file$']
    'FIFO as weights', @() kessra_('net_copy_from', hNet, fifo), not_regular(fifo)
    'FIFO as HDF5 weights', @() kessra_('net_copy_from', hNet, fifo_h5), not_regular(fifo_h5)
    'directory as weights', @() kessra_('net_copy_from', hNet, a_dir), not_regular(a_dir)
    'device as mean file', @() kessra_('read_mean', '/dev/zero'), not_regular('/dev/zero')
    'directory as mean file', @() kessra_('read_mean', a_dir), not_regular(a_dir)
    'FIFO as solver state', @() kessra_('solver_restore', hSolver, fifo_h5), not_regular(fifo_h5)
    'mean file stating 2^31 - 1 values', @() kessra_('read_mean', huge_mean), ...
        '^Check failed: count_ == proto\.data_size\(\) \(2147483647 vs\. 0\)'
    'weights that fit ip1 and not ip2', @() kessra_('net_copy_from', hNet, wider_weights), ...
        ip2_mismatch
    'HDF5 weights that fit ip1 and not ip2', @() kessra_('net_copy_from', hNet, wider_weights_h5), ...
        ip2_mismatch
    'HDF5 solver state of another net', @() kessra_('solver_restore', hSolver, wider_state_h5), ...
        '^Check failed: .*History blob 2 of .* has shape 4 5 \(20\) but its parameter has shape 3 5 \(15\)\.$'
  };
  for mode = {'set_mode_cpu', 'set_mode_gpu'}
    kessra_(mode{1});
    kessra_('net_forward', hNet);
    loss = kessra_('blob_get_data', net_blob(hNet, 'loss'));
    for i = 1:size(cases, 1)
      [what, call, pattern] = cases{i, :};
      what = [what ' (' mode{1} ')'];
      try
        expect_error_like(call, pattern);
      catch err
        error('%s: %s', what, err.message);
      end
      % The next command works, and nothing the module held has changed.
      assert(kessra_('get_init_key') == key, what);
      assert(kessra_('solver_get_iter', hSolver) == 0, what);
      assert(isequal(kessra_('blob_get_shape', hData), [2 2 3 2]), what);
      for j = 1:numel(params)
        assert(isequal(kessra_('blob_get_data', params(j)), weights{j}), what);
      end
      kessra_('net_forward', hNet);
      assert(kessra_('blob_get_data', net_blob(hNet, 'loss')) == loss, what);
    end
  end
  kessra_('set_mode_cpu');

  % The refused constructions kept nothing.
  printed = evalc('kessra_(''reset'')');
  assert(strcmp(printed, sprintf('Cleared 2 solvers and 2 stand-alone nets\n')), printed);
  printf('file_safety_test passed\n');
end
