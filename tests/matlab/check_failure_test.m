function check_failure_test()
  % A failed check inside a command becomes an error carrying the check's
  % text; the session goes on, the module keeps what it held, and the next
  % command works.
  kessra_('reset');
  kessra_('set_mode_cpu');
  [dir, cleanup] = fixture_dir();
  model = write_file(fullfile(dir, 'mlp.prototxt'), mlp_description(2));
  hNet = kessra_('get_net', model, 'train');
  kessra_('blob_set_data', net_blob(hNet, 'data'), single(reshape(1:24, [2 2 3 2]) / 24));
  kessra_('blob_set_data', net_blob(hNet, 'label'), single([0 2]));
  kessra_('net_forward', hNet);
  loss = kessra_('blob_get_data', net_blob(hNet, 'loss'));
  key = kessra_('get_init_key');

  unparsable = write_file(fullfile(dir, 'unparsable.prototxt'), 'layer { name: "ip1" type: ');
  unknown_type = write_file(fullfile(dir, 'unknown.prototxt'), sprintf([ ...
      'input: "data" input_shape { dim: 1 dim: 4 }\n' ...
      'layer { name: "odd" type: "NoSuchLayer" bottom: "data" top: "odd" }\n']));
  bad_solver = write_file(fullfile(dir, 'bad_solver.prototxt'), 'base_lr: "fast"');
  solver_bad_net = write_file(fullfile(dir, 'solver_bad_net.prototxt'), ...
      solver_description('net', unknown_type, fullfile(dir, 'x')));
  unknown_solver = write_file(fullfile(dir, 'unknown_solver.prototxt'), ...
      solver_description('net', model, fullfile(dir, 'y'), sprintf('type: "Sideways"\n')));
  unwritable = fullfile(dir, 'no_such_dir', 'weights.kessramodel');
  hData = net_blob(hNet, 'data');

  % (what goes wrong, the call, the pattern its message must match)
  cases = {
    'unparsable description', @() kessra_('get_net', unparsable, 'test'), ...
        ['^Check failed: .*Failed to parse NetParameter file: ' regexptranslate('escape', unparsable) '$']
    'unparsable solver', @() kessra_('get_solver', bad_solver), ...
        ['^Check failed: .*Failed to parse SolverParameter file: ' regexptranslate('escape', bad_solver) '$']
    'unknown layer type', @() kessra_('get_net', unknown_type, 'train'), ...
        '^Check failed: .*Unknown layer type: NoSuchLayer'
    'solver over a net with an unknown layer type', @() kessra_('get_solver', solver_bad_net), ...
        '^Check failed: .*Unknown layer type: NoSuchLayer'
    'unregistered solver type', @() kessra_('get_solver', unknown_solver), ...
        '^Check failed: .*Unknown solver type: Sideways \(known types: .*SGD.*\)$'
    'device that does not exist', @() kessra_('set_device', 3), ...
        '^Check failed: error == cudaSuccess \(\d+ vs\. 0\)\s+invalid device ordinal$'
    'truncated device number that does not exist', @() kessra_('set_device', 1.9), ...
        '^Check failed: error == cudaSuccess \(\d+ vs\. 0\)\s+invalid device ordinal$'
    'negative reshape', @() kessra_('blob_reshape', hData, [2 -3]), ...
        '^Check failed: shape\[i\] >= 0 \(-3 vs\. 0\)'
    'unwritable save path', @() kessra_('net_save', hNet, unwritable), ...
        ['^Check failed: .*Failed to write file: ' regexptranslate('escape', unwritable) ...
         ': No such file or directory$']
    'unwritable mean path', @() kessra_('write_mean', single(ones(2, 2)), unwritable), ...
        ['^Check failed: .*Failed to write file: ' regexptranslate('escape', unwritable) ...
         ': No such file or directory$']
  };
  for i = 1:size(cases, 1)
    [what, call, pattern] = cases{i, :};
    expect_error_like(call, pattern);
    % The next command works, and nothing the module held has changed.
    assert(kessra_('get_init_key') == key, what);
    assert(isequal(kessra_('blob_get_shape', hData), [2 2 3 2]), what);
    kessra_('net_forward', hNet);
    assert(kessra_('blob_get_data', net_blob(hNet, 'loss')) == loss, what);
  end

  % A check that fails in the middle of a forward pass: inputs of another
  % width than the inner product was built for. Putting the shape back
  % makes the same net work again.
  kessra_('blob_reshape', hData, [5 2]);
  expect_error_like(@() kessra_('net_forward', hNet), ...
                    '^Check failed: .*Input size incompatible with inner product parameters\.');
  kessra_('blob_reshape', hData, [2 2 3 2]);
  kessra_('blob_set_data', hData, single(reshape(1:24, [2 2 3 2]) / 24));
  kessra_('net_forward', hNet);
  assert(kessra_('blob_get_data', net_blob(hNet, 'loss')) == loss);

  % The failed constructions kept nothing.
  printed = evalc('kessra_(''reset'')');
  assert(strcmp(printed, sprintf('Cleared 0 solvers and 1 stand-alone nets\n')), printed);
  printf('check_failure_test passed\n');
end
