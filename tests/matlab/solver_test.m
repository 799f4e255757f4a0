function solver_test()
  % Solvers from description files: their nets, stepping, solving with
  % snapshots, and restoring from a snapshot.
  kessra_('reset');
  kessra_('set_mode_cpu');
  [dir, cleanup] = fixture_dir();
  model = write_file(fullfile(dir, 'mlp.prototxt'), mlp_description(8));
  prefix = fullfile(dir, 'mlp');
  solver_file = write_file(fullfile(dir, 'solver.prototxt'), solver_description( ...
      'net', model, prefix, ...
      sprintf('random_seed: 5\ntest_iter: 1\ntest_interval: 1000\ntest_initialization: false\n')));

  hSolver = kessra_('get_solver', solver_file);
  assert(kessra_('solver_get_iter', hSolver) == 0);
  attr = kessra_('solver_get_attr', hSolver);
  assert(isequal(fieldnames(attr), {'hNet_net'; 'hNet_test_nets'}));
  assert(isequal(size(attr.hNet_net), [1 1]));
  assert(isequal(size(attr.hNet_test_nets), [1 1]));
  hTrain = attr.hNet_net;
  hTest = attr.hNet_test_nets(1);
  % The train net drops the test-only accuracy layer; the test net has it.
  assert(~any(strcmp(kessra_('net_get_attr', hTrain).layer_names, 'accuracy')));
  assert(any(strcmp(kessra_('net_get_attr', hTest).layer_names, 'accuracy')));
  % A solver's nets are the solver's, not stand-alone ones.
  printed = evalc('kessra_(''reset'')');
  assert(strcmp(printed, sprintf('Cleared 1 solvers and 0 stand-alone nets\n')), printed);
  expect_error(@() kessra_('net_forward', hTrain), ...
      'Could not convert handle to pointer due to invalid init_key. The object might have been cleared.');

  % Training on one fixed batch lowers its loss.
  rand('seed', 4); randn('seed', 4);
  hSolver = kessra_('get_solver', solver_file);
  hTrain = kessra_('solver_get_attr', hSolver).hNet_net;
  data = single(randn(2, 2, 3, 8));
  label = single(mod(0:7, 3));
  kessra_('blob_set_data', net_blob(hTrain, 'data'), data);
  kessra_('blob_set_data', net_blob(hTrain, 'label'), label);
  kessra_('net_forward', hTrain);
  loss_before = kessra_('blob_get_data', net_blob(hTrain, 'loss'));
  kessra_('solver_step', hSolver, 10.7);
  assert(kessra_('solver_get_iter', hSolver) == 10);
  kessra_('net_forward', hTrain);
  loss_after = kessra_('blob_get_data', net_blob(hTrain, 'loss'));
  assert(loss_after < 0.7 * loss_before, 'loss %g -> %g', loss_before, loss_after);
  for iter = [5 10]
    assert(exist(sprintf('%s_iter_%d.kessramodel', prefix, iter), 'file') == 2);
    assert(exist(sprintf('%s_iter_%d.solverstate', prefix, iter), 'file') == 2);
  end
  params = [kessra_('layer_get_attr', net_layer(hTrain, 'ip1')).hBlob_blobs; ...
            kessra_('layer_get_attr', net_layer(hTrain, 'ip2')).hBlob_blobs];
  at10 = arrayfun(@(h) kessra_('blob_get_data', h), params, 'UniformOutput', false);

  % solve runs on to max_iter and snapshots at the end.
  kessra_('solver_solve', hSolver);
  assert(kessra_('solver_get_iter', hSolver) == 20);
  assert(exist(sprintf('%s_iter_20.kessramodel', prefix), 'file') == 2);
  assert(exist(sprintf('%s_iter_20.solverstate', prefix), 'file') == 2);
  at20 = arrayfun(@(h) kessra_('blob_get_data', h), params, 'UniformOutput', false);

  % Restoring iteration 10 brings back its weights and its momentum: ten
  % more steps retrace the same path to the weights of iteration 20.
  kessra_('solver_restore', hSolver, sprintf('%s_iter_10.solverstate', prefix));
  assert(kessra_('solver_get_iter', hSolver) == 10);
  for i = 1:numel(params)
    assert(isequal(kessra_('blob_get_data', params(i)), at10{i}));
  end
  kessra_('solver_step', hSolver, 10);
  assert(kessra_('solver_get_iter', hSolver) == 20);
  for i = 1:numel(params)
    assert(max(abs(kessra_('blob_get_data', params(i))(:) - at20{i}(:))) <= 1e-5);
  end

  % The test net scores with the weights the solver's snapshot wrote.
  hTest = kessra_('solver_get_attr', hSolver).hNet_test_nets(1);
  kessra_('net_copy_from', hTest, sprintf('%s_iter_20.kessramodel', prefix));
  kessra_('blob_set_data', net_blob(hTest, 'data'), data);
  kessra_('blob_set_data', net_blob(hTest, 'label'), label);
  kessra_('net_forward', hTest);
  [loss, ~, accuracy] = mlp_reference(hTest);
  assert(abs(kessra_('blob_get_data', net_blob(hTest, 'accuracy')) - accuracy) < 1e-6);
  assert(abs(kessra_('blob_get_data', net_blob(hTest, 'loss')) - loss) < 1e-5);

  missing = fullfile(dir, 'none.solverstate');
  expect_error(@() kessra_('solver_restore', hSolver, missing), ['Could not open file ' missing]);

  % A description with a train net only has no test nets.
  only_train = write_file(fullfile(dir, 'train_only.prototxt'), ...
      solver_description('train_net', model, fullfile(dir, 'other')));
  attr = kessra_('solver_get_attr', kessra_('get_solver', only_train));
  assert(isequal(size(attr.hNet_test_nets), [0 1]));
  assert(isequal(fieldnames(attr.hNet_test_nets), {'ptr'; 'init_key'}));

  % A missing description creates nothing.
  missing = fullfile(dir, 'missing_solver.prototxt');
  expect_error(@() kessra_('get_solver', missing), ['Could not open file ' missing]);
  printed = evalc('kessra_(''reset'')');
  assert(strcmp(printed, sprintf('Cleared 2 solvers and 0 stand-alone nets\n')), printed);
  printf('solver_test passed\n');
end
