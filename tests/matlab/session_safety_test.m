function session_safety_test()
  % Abusive calls are refused without changing anything the module holds,
  % and the session goes on: every refused call is followed by commands that
  % must still work, in CPU and in GPU mode.
  for mode = {'cpu', 'gpu'}
    run_in_mode(mode{1});
  end
  printf('session_safety_test passed\n');
end

function run_in_mode(mode)
  kessra_('reset');
  kessra_(['set_mode_' mode]);
  [dir, cleanup] = fixture_dir();
  model = write_file(fullfile(dir, 'mlp.prototxt'), mlp_description(4));
  prefix = fullfile(dir, 'mlp');
  % Two step values, so that a state may hold steps 0 to 2.
  solver_file = write_file(fullfile(dir, 'solver.prototxt'), sprintf([ ...
      'net: "%s"\n' ...
      'base_lr: 0.1\n' ...
      'lr_policy: "multistep"\n' ...
      'gamma: 0.5\n' ...
      'stepvalue: 3\n' ...
      'stepvalue: 6\n' ...
      'momentum: 0.9\n' ...
      'max_iter: 100\n' ...
      'snapshot: 2\n' ...
      'snapshot_prefix: "%s"\n' ...
      'display: 0\n' ...
      'random_seed: 5\n'], model, prefix));
  hSolver = kessra_('get_solver', solver_file);
  hTrain = kessra_('solver_get_attr', hSolver).hNet_net;
  rand('seed', 7); randn('seed', 7);
  kessra_('blob_set_data', net_blob(hTrain, 'data'), single(randn(2, 2, 3, 4)));
  kessra_('blob_set_data', net_blob(hTrain, 'label'), single([0 1 2 1]));
  params = [kessra_('layer_get_attr', net_layer(hTrain, 'ip1')).hBlob_blobs; ...
            kessra_('layer_get_attr', net_layer(hTrain, 'ip2')).hBlob_blobs];
  kessra_('solver_step', hSolver, 4);
  state4 = sprintf('%s_iter_4.solverstate', prefix);
  % A state whose weights file has gone.
  delete(sprintf('%s_iter_2.kessramodel', prefix));
  orphan = sprintf('%s_iter_2.solverstate', prefix);
  hData = net_blob(hTrain, 'data');

  % States the description cannot have produced: the counters of a real
  % state overridden by a later copy of their field.
  negative_iter = crafted(state4, fullfile(dir, 'negative_iter.solverstate'), ...
                          [8 252 255 255 255 255 255 255 255 255 1]);
  negative_step = crafted(state4, fullfile(dir, 'negative_step.solverstate'), ...
                          [32 255 255 255 255 255 255 255 255 255 1]);
  past_steps = crafted(state4, fullfile(dir, 'past_steps.solverstate'), [32 3]);
  last_step = crafted(state4, fullfile(dir, 'last_step.solverstate'), [32 2]);

  % (what goes wrong, the call, the pattern its message must match)
  cases = {
    'negative restored iteration', @() kessra_('solver_restore', hSolver, negative_iter), ...
        ['^Check failed: iter >= 0 \(-4 vs\. 0\) Solver state ' ...
         regexptranslate('escape', negative_iter) ' holds a negative iteration\.$']
    'negative restored step', @() kessra_('solver_restore', hSolver, negative_step), ...
        '^Check failed: current_step >= 0 \(-1 vs\. 0\) .* holds a negative learning rate step\.$'
    'restored step past the step values', @() kessra_('solver_restore', hSolver, past_steps), ...
        ['^Check failed: current_step <= param\.stepvalue_size\(\) \(3 vs\. 2\) .* ' ...
         'holds learning rate step 3 but the solver has 2 step values\.$']
    'restored state without its weights file', @() kessra_('solver_restore', hSolver, orphan), ...
        regexptranslate('escape', sprintf('%s_iter_2.kessramodel', prefix))
    'iterations past the counter''s range', @() kessra_('solver_step', hSolver, 2^31 - 1), ...
        '^Usage: kessra_\(''solver_step'', hSolver, iters\)$'
    'negative reshape', @() kessra_('blob_reshape', hData, [2 -3]), ...
        '^Check failed: shape\[i\] >= 0 \(-3 vs\. 0\)'
    'device that does not exist', @() kessra_('set_device', 3), ...
        '^Check failed: error == cudaSuccess \(\d+ vs\. 0\)\s+invalid device ordinal$'
  };
  for i = 1:size(cases, 1)
    [what, call, pattern] = cases{i, :};
    what = [mode ': ' what];
    before = solver_state(hSolver, params);
    expect_error_like(call, pattern);
    assert(isequal(solver_state(hSolver, params), before), what);
    assert(isequal(kessra_('blob_get_shape', hData), [2 2 3 4]), what);
    % The next commands work: a forward pass (its ReLU launches a kernel in
    % GPU mode) and a training step.
    kessra_('net_forward', hTrain);
    kessra_('solver_step', hSolver, 1);
    assert(kessra_('solver_get_iter', hSolver) == before{1} + 1, what);
  end

  % The inclusive end of the step range restores, and training goes on.
  kessra_('solver_restore', hSolver, last_step);
  assert(kessra_('solver_get_iter', hSolver) == 4);
  kessra_('solver_step', hSolver, 1);

  % A learnable parameter reshaped from MATLAB no longer fits the solver's
  % history: the update is refused with a message naming it; with its shape
  % back it trains again.
  hWeights = params(1);
  shape = kessra_('blob_get_shape', hWeights);
  assert(isequal(shape, [12 5]));
  reshapes = {
    [5 12], 'has shape 12 5 \(60\) but its solver history has shape 5 12 \(60\)'
    [12 6], 'has shape 6 12 \(72\) but its solver history has shape 5 12 \(60\)'
  };
  for i = 1:size(reshapes, 1)
    [new_shape, detail] = reshapes{i, :};
    kessra_('blob_reshape', hWeights, new_shape);
    before = solver_state(hSolver, params);
    expect_error_like(@() kessra_('solver_step', hSolver, 1), ...
        ['^Check failed: .*Learnable parameter 0 \(blob 0 of layer ''ip1''\) ' detail]);
    assert(isequal(solver_state(hSolver, params), before), [mode ': reshaped parameter']);
    kessra_('blob_reshape', hWeights, shape);
    kessra_('solver_step', hSolver, 1);
    assert(kessra_('solver_get_iter', hSolver) == before{1} + 1);
  end

  % GPU passes work after a refused device and a reset too.
  expect_error_like(@() kessra_('set_device', 3), 'invalid device ordinal$');
  kessra_('reset');
  kessra_(['set_mode_' mode]);
  hNet = kessra_('get_net', model, 'test');
  kessra_('blob_set_data', net_blob(hNet, 'data'), single(randn(2, 2, 3, 4)));
  kessra_('blob_set_data', net_blob(hNet, 'label'), single([0 1 2 1]));
  kessra_('net_forward', hNet);
  [loss, ~, ~] = mlp_reference(hNet);
  assert(abs(kessra_('blob_get_data', net_blob(hNet, 'loss')) - loss) < 1e-5);
  kessra_('reset');
  kessra_('set_mode_cpu');
end

function state = solver_state(hSolver, params)
  % The solver's iteration and the values of the parameters' data.
  state = [{kessra_('solver_get_iter', hSolver)}, ...
           arrayfun(@(h) kessra_('blob_get_data', h)(:), params', 'UniformOutput', false)];
end

function path = crafted(source, path, extra)
  % A copy of the state file `source` with the bytes `extra` appended.
  fid = fopen(source, 'r');
  assert(fid >= 0, 'cannot read %s', source);
  bytes = fread(fid, Inf, 'uint8=>uint8');
  fclose(fid);
  fid = fopen(path, 'w');
  assert(fid >= 0, 'cannot create %s', path);
  fwrite(fid, [bytes; uint8(extra(:))], 'uint8');
  fclose(fid);
end
