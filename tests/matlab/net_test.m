function net_test()
  % Stand-alone nets from description files: attributes, layer queries,
  % forward and backward in CPU and GPU mode, reshapes, and weights saved
  % and copied back.
  kessra_('reset');
  kessra_('set_mode_cpu');
  [dir, cleanup] = fixture_dir();
  model = write_file(fullfile(dir, 'mlp.prototxt'), mlp_description(4));

  check_attributes(model);
  check_net_without_inputs(dir);
  check_layers(model);
  check_forward_backward(model);
  check_reshape(model);
  check_save_and_copy(model, dir);
  check_get_net_errors(model, dir);
  printf('net_test passed\n');
end

function check_attributes(model)
  hTrain = kessra_('get_net', model, 'train');
  attr = kessra_('net_get_attr', hTrain);
  assert(isequal(fieldnames(attr), {'hLayer_layers'; 'hBlob_blobs'; ...
      'input_blob_indices'; 'output_blob_indices'; 'layer_names'; 'blob_names'}));
  assert(isequal(attr.layer_names, {'ip1'; 'relu1'; 'ip2'; 'loss'}));
  assert(isequal(attr.blob_names, {'data'; 'label'; 'ip1'; 'ip2'; 'loss'}));
  assert(isequal(attr.input_blob_indices, [0; 1]));
  assert(isequal(attr.output_blob_indices, 4));
  assert(isequal(size(attr.hLayer_layers), [4 1]));
  assert(isequal(size(attr.hBlob_blobs), [5 1]));
  assert(isequal(fieldnames(attr.hBlob_blobs), {'ptr'; 'init_key'}));
  key = kessra_('get_init_key');
  for i = 1:5
    assert(isa(attr.hBlob_blobs(i).ptr, 'uint64'));
    assert(attr.hBlob_blobs(i).init_key == key);
  end
  % Entry i of the handles and of the names is the same blob.
  assert(isequal(kessra_('blob_get_shape', attr.hBlob_blobs(3)), [5 4]));
  assert(isequal(kessra_('blob_get_shape', attr.hBlob_blobs(1)), [2 2 3 4]));

  % The test phase keeps the accuracy layer, which the train phase drops.
  hTest = kessra_('get_net', model, 'test');
  attr = kessra_('net_get_attr', hTest);
  assert(any(strcmp(attr.layer_names, 'accuracy')));
  outputs = attr.blob_names(attr.output_blob_indices + 1);
  assert(isequal(sort(outputs), {'accuracy'; 'loss'}));
end

function check_net_without_inputs(dir)
  % A net whose only blob comes from a data layer has no input blobs.
  model = write_file(fullfile(dir, 'dummy.prototxt'), sprintf([ ...
      'name: "dummy"\n' ...
      'layer {\n' ...
      '  name: "source" type: "DummyData" top: "values"\n' ...
      '  dummy_data_param {\n' ...
      '    shape { dim: 2 dim: 3 }\n' ...
      '    data_filler { type: "constant" value: 1.5 }\n' ...
      '  }\n' ...
      '}\n']));
  hNet = kessra_('get_net', model, 'test');
  attr = kessra_('net_get_attr', hNet);
  assert(isa(attr.input_blob_indices, 'double'));
  assert(isequal(size(attr.input_blob_indices), [0 1]));
  assert(isequal(attr.output_blob_indices, 0));
  assert(isequal(attr.blob_names, {'values'}));
  assert(strcmp(kessra_('layer_get_type', attr.hLayer_layers(1)), 'DummyData'));
  kessra_('net_forward', hNet);
  assert(isequal(kessra_('blob_get_data', attr.hBlob_blobs(1)), 1.5 * ones(3, 2, 'single')));
end

function check_layers(model)
  hNet = kessra_('get_net', model, 'train');
  names = {'ip1', 'relu1', 'ip2', 'loss'};
  types = {'InnerProduct', 'ReLU', 'InnerProduct', 'SoftmaxWithLoss'};
  % Learnable blobs per layer, as MATLAB shapes: weights (outputs, inputs)
  % come reversed.
  shapes = {{[12 5], 5}, {}, {[5 3], 3}, {}};
  for i = 1:numel(names)
    hLayer = net_layer(hNet, names{i});
    assert(strcmp(kessra_('layer_get_type', hLayer), types{i}));
    attr = kessra_('layer_get_attr', hLayer);
    assert(isequal(fieldnames(attr), {'hBlob_blobs'}));
    assert(isequal(size(attr.hBlob_blobs), [numel(shapes{i}) 1]));
    assert(isequal(fieldnames(attr.hBlob_blobs), {'ptr'; 'init_key'}));
    for j = 1:numel(shapes{i})
      assert(isequal(kessra_('blob_get_shape', attr.hBlob_blobs(j)), shapes{i}{j}));
    end
  end
  % The constant bias filler's values come back as written.
  ip1 = kessra_('layer_get_attr', net_layer(hNet, 'ip1'));
  assert(isequal(kessra_('blob_get_data', ip1.hBlob_blobs(2)), single(0.1) * ones(5, 1, 'single')));
end

function fill_inputs(hNet, batch)
  kessra_('blob_set_data', net_blob(hNet, 'data'), single(randn(2, 2, 3, batch)));
  kessra_('blob_set_data', net_blob(hNet, 'label'), single(mod(0:batch - 1, 3)));
end

function params = net_params(hNet)
  params = [kessra_('layer_get_attr', net_layer(hNet, 'ip1')).hBlob_blobs; ...
            kessra_('layer_get_attr', net_layer(hNet, 'ip2')).hBlob_blobs];
end

function loss = forward_loss(hNet)
  kessra_('net_forward', hNet);
  loss = double(kessra_('blob_get_data', net_blob(hNet, 'loss')));
end

function check_forward_backward(model)
  rand('seed', 1); randn('seed', 1);
  hNet = kessra_('get_net', model, 'test');
  fill_inputs(hNet, 4);
  % Parameters of a fixed draw replace the fillers' random ones, so that
  % the central differences below meet the same ReLU kinks on every run.
  params = net_params(hNet);
  for i = 1:numel(params)
    shape = size(kessra_('blob_get_data', params(i)));
    kessra_('blob_set_data', params(i), single(0.5 * randn(shape)));
  end
  kessra_('net_forward', hNet);
  [loss, scores, accuracy] = mlp_reference(hNet);
  hLoss = net_blob(hNet, 'loss');
  % A loss has no axes: a 1-by-0 shape and one value.
  assert(isequal(kessra_('blob_get_shape', hLoss), zeros(1, 0)));
  got = kessra_('blob_get_data', hLoss);
  assert(isa(got, 'single') && isequal(size(got), [1 1]));
  assert(abs(double(got) - loss) < 1e-5 * max(1, loss));
  got_scores = kessra_('blob_get_data', net_blob(hNet, 'ip2'));
  assert(isequal(size(got_scores), [3 4]));
  assert(max(abs(double(got_scores(:)) - scores(:))) < 1e-5);
  assert(abs(double(kessra_('blob_get_data', net_blob(hNet, 'accuracy'))) - accuracy) < 1e-6);

  % Backward against central differences of the forward loss, for every
  % learnable value.
  for i = 1:numel(params)
    kessra_('blob_set_diff', params(i), zeros(size(kessra_('blob_get_data', params(i))), 'single'));
  end
  kessra_('net_backward', hNet);
  epsilon = 1e-2;
  for i = 1:numel(params)
    value = kessra_('blob_get_data', params(i));
    analytic = double(kessra_('blob_get_diff', params(i)));
    assert(isequal(size(analytic), size(value)));
    for k = 1:numel(value)
      bumped = value;
      bumped(k) = value(k) + epsilon;
      kessra_('blob_set_data', params(i), bumped);
      up = forward_loss(hNet);
      bumped(k) = value(k) - epsilon;
      kessra_('blob_set_data', params(i), bumped);
      down = forward_loss(hNet);
      kessra_('blob_set_data', params(i), value);
      numeric = (up - down) / (2 * epsilon);
      assert(abs(numeric - analytic(k)) <= 1e-2 * max(1, abs(numeric)), ...
             'param %d value %d: numeric %g, backward %g', i, k, numeric, analytic(k));
    end
  end

  % GPU mode computes the same loss and gradients from the same values.
  cpu_loss = forward_loss(hNet);
  for i = 1:numel(params)
    kessra_('blob_set_diff', params(i), zeros(size(kessra_('blob_get_data', params(i))), 'single'));
  end
  kessra_('net_backward', hNet);
  cpu_diffs = arrayfun(@(h) kessra_('blob_get_diff', h), params, 'UniformOutput', false);
  kessra_('set_mode_gpu');
  gpu_loss = forward_loss(hNet);
  for i = 1:numel(params)
    kessra_('blob_set_diff', params(i), zeros(size(kessra_('blob_get_data', params(i))), 'single'));
  end
  kessra_('net_backward', hNet);
  gpu_diffs = arrayfun(@(h) kessra_('blob_get_diff', h), params, 'UniformOutput', false);
  kessra_('set_mode_cpu');
  assert(abs(gpu_loss - cpu_loss) < 1e-5);
  for i = 1:numel(params)
    assert(max(abs(gpu_diffs{i}(:) - cpu_diffs{i}(:))) < 1e-5);
  end
  % The diffs written in GPU mode read back the same in CPU mode.
  for i = 1:numel(params)
    assert(isequal(kessra_('blob_get_diff', params(i)), gpu_diffs{i}));
  end
end

function check_reshape(model)
  rand('seed', 2); randn('seed', 2);
  hNet = kessra_('get_net', model, 'train');
  hData = net_blob(hNet, 'data');
  hLabel = net_blob(hNet, 'label');
  hScores = net_blob(hNet, 'ip2');
  % A new batch size on the inputs reaches every later blob through
  % net_reshape; the handles stay valid.
  kessra_('blob_reshape', hData, [2 2 3 6]);
  kessra_('blob_reshape', hLabel, 6);
  kessra_('net_reshape', hNet);
  assert(isequal(kessra_('blob_get_shape', hScores), [3 6]));
  assert(isequal(kessra_('blob_get_shape', net_blob(hNet, 'ip1')), [5 6]));
  fill_inputs(hNet, 6);
  loss = forward_loss(hNet);
  assert(abs(loss - mlp_reference(hNet)) < 1e-5 * max(1, loss));
end

function check_save_and_copy(model, dir)
  rand('seed', 3); randn('seed', 3);
  hA = kessra_('get_net', model, 'train');
  fill_inputs(hA, 4);
  loss_a = forward_loss(hA);
  weights = fullfile(dir, 'mlp.kessramodel');
  kessra_('net_save', hA, weights);
  assert(exist(weights, 'file') == 2);

  % A second net starts from other random weights and takes A's from the
  % file, learnable blob by learnable blob.
  hB = kessra_('get_net', model, 'test');
  params_a = net_params(hA);
  params_b = net_params(hB);
  assert(~isequal(kessra_('blob_get_data', params_a(1)), kessra_('blob_get_data', params_b(1))));
  kessra_('net_copy_from', hB, weights);
  for i = 1:numel(params_a)
    assert(isequal(kessra_('blob_get_data', params_a(i)), kessra_('blob_get_data', params_b(i))));
  end
  kessra_('blob_set_data', net_blob(hB, 'data'), kessra_('blob_get_data', net_blob(hA, 'data')));
  kessra_('blob_set_data', net_blob(hB, 'label'), kessra_('blob_get_data', net_blob(hA, 'label')));
  assert(abs(forward_loss(hB) - loss_a) <= 1e-6 * max(1, loss_a));

  % Saving again truncates: the file holds the net's current weights.
  kessra_('blob_set_data', params_a(2), 7 * ones(5, 1, 'single'));
  kessra_('net_save', hA, weights);
  kessra_('net_copy_from', hB, weights);
  assert(isequal(kessra_('blob_get_data', params_b(2)), 7 * ones(5, 1, 'single')));

  missing = fullfile(dir, 'no_such.kessramodel');
  expect_error(@() kessra_('net_copy_from', hB, missing), ['Could not open file ' missing]);
end

function check_get_net_errors(model, dir)
  printed = evalc('kessra_(''reset'')');
  assert(~isempty(regexp(printed, '^Cleared 0 solvers and \d+ stand-alone nets', 'once')), printed);
  % Phases compare whole and case-sensitively.
  for phase = {'TRAIN', 'Test', 'testing', ''}
    expect_error(@() kessra_('get_net', model, phase{1}), 'Unknown phase');
  end
  % The file is looked at before the phase.
  missing = fullfile(dir, 'missing.prototxt');
  expect_error(@() kessra_('get_net', missing, 'TRAIN'), ['Could not open file ' missing]);
  expect_error(@() kessra_('get_net', missing, 'test'), ['Could not open file ' missing]);
  % A failed get_net keeps no net.
  printed = evalc('kessra_(''reset'')');
  assert(strcmp(printed, sprintf('Cleared 0 solvers and 0 stand-alone nets\n')), printed);
end
