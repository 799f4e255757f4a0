function backward_safety_test()
  % A backward pass trusts nothing written since the forward pass: blobs
  % reshaped from MATLAB, index values set from MATLAB. Each refused call is
  % followed by commands that must still work, in CPU and in GPU mode. Nets
  % that force backward leave out the bottoms that take no gradient.
  for mode = {'cpu', 'gpu'}
    run_in_mode(mode{1});
  end
  printf('backward_safety_test passed\n');
end

function run_in_mode(mode)
  kessra_('reset');
  kessra_(['set_mode_' mode]);
  [dir, cleanup] = fixture_dir();
  rand('seed', 3); randn('seed', 3);
  reshaped_blobs(mode, write_file(fullfile(dir, 'mlp.prototxt'), mlp_description(4)));
  reindex_indices(mode, dir);
  forced_backward(mode, dir);
  empty_item(mode, dir);
  kessra_('reset');
  kessra_('set_mode_cpu');
end

function reshaped_blobs(mode, model)
  again = ' since the last forward pass; run forward \(or reshape\) before backward\.$';
  hNet = kessra_('get_net', model, 'train');
  hData = net_blob(hNet, 'data');
  hLabel = net_blob(hNet, 'label');
  hWeights = kessra_('layer_get_attr', net_layer(hNet, 'ip1')).hBlob_blobs(1);
  set_batch(hNet, 4);
  kessra_('net_forward', hNet);
  % (what, the blob, its shape from MATLAB meanwhile, the message)
  cases = {
    'a larger input', hData, [2 2 3 8], ...
        ['^Blob ''data'' changed shape from 4 3 2 2 \(48\) to 8 3 2 2 \(96\)' again]
    'a top in the middle', net_blob(hNet, 'ip1'), [5 6], ...
        ['^Blob ''ip1'' changed shape from 4 5 \(20\) to 6 5 \(30\)' again]
    'a parameter', hWeights, [5 12], ...
        ['^Parameter 0 of layer ''ip1'' changed shape from 5 12 \(60\) to 12 5 \(60\)' again]
  };
  for i = 1:size(cases, 1)
    [what, hBlob, new_shape, pattern] = cases{i, :};
    what = [mode ': ' what];
    shape = kessra_('blob_get_shape', hBlob);
    kessra_('blob_set_diff', hWeights, zeros(12, 5, 'single'));
    kessra_('blob_reshape', hBlob, new_shape);
    expect_error_like(@() kessra_('net_backward', hNet), pattern);
    % Refused before any layer ran: no gradient was written.
    assert(all(kessra_('blob_get_diff', hWeights)(:) == 0), what);
    kessra_('blob_reshape', hBlob, shape);
    % A reshape sizes the layers for the shapes they now have.
    kessra_('net_reshape', hNet);
    kessra_('net_backward', hNet);
    % So does a forward pass, over a larger batch too.
    set_batch(hNet, 8);
    kessra_('net_forward', hNet);
    kessra_('net_backward', hNet);
    assert(any(kessra_('blob_get_diff', hWeights)(:) ~= 0), what);
    set_batch(hNet, 4);
    kessra_('net_forward', hNet);
  end

  % A forward pass that stopped part way leaves the layers sized for
  % different shapes: backward waits for one that finishes.
  set_batch(hNet, 6);
  kessra_('blob_set_data', hLabel, single([0 1 7 2 0 1]));
  expect_error_like(@() kessra_('net_forward', hNet), 'SoftmaxWithLoss');
  expect_error(@() kessra_('net_backward', hNet), ...
               ['The last forward pass or reshape of net ''mlp'' did not ' ...
                'finish; run forward (or reshape) before backward.']);
  kessra_('blob_set_data', hLabel, single([0 1 2 2 0 1]));
  kessra_('net_forward', hNet);
  kessra_('net_backward', hNet);
end

function set_batch(hNet, batch)
  % Reshapes the inputs to `batch` items and fills them.
  kessra_('blob_reshape', net_blob(hNet, 'data'), [2 2 3 batch]);
  kessra_('blob_reshape', net_blob(hNet, 'label'), batch);
  kessra_('blob_set_data', net_blob(hNet, 'data'), single(randn(2, 2, 3, batch)));
  kessra_('blob_set_data', net_blob(hNet, 'label'), single(mod(0:batch - 1, 3)));
end

function reindex_indices(mode, dir)
  % Index values written after the forward pass are checked again by the
  % backward pass, which would otherwise add into memory past the gradient.
  hNet = kessra_('get_net', write_file(fullfile(dir, 'reindex.prototxt'), ...
                                       reindex_description()), 'train');
  data = single(randn(2, 3));
  kessra_('blob_set_data', net_blob(hNet, 'data'), data);
  kessra_('blob_set_data', net_blob(hNet, 'index'), single([2 0]));
  kessra_('net_forward', hNet);
  hIndex = net_blob(hNet, 'index');
  cases = {
    single([1 1e6]), 'Index specified for reindex layer was greater than batch size\.$'
    single([-1 0]), 'Index specified for reindex layer was negative\.$'
  };
  for i = 1:size(cases, 1)
    [indices, pattern] = cases{i, :};
    kessra_('blob_set_data', hIndex, indices);
    expect_error_like(@() kessra_('net_backward', hNet), pattern);
    % With valid values again the same backward pass runs: it sums each
    % item's gradient over the top items that now name it.
    kessra_('blob_set_data', hIndex, single([1 1]));
    kessra_('net_backward', hNet);
    picked = kessra_('blob_get_data', net_blob(hNet, 'picked'));
    expected = [zeros(2, 1), 2 * sum(picked, 2), zeros(2, 1)];
    assert(max(abs(kessra_('blob_get_diff', net_blob(hNet, 'data'))(:) - expected(:))) < 1e-5, ...
           [mode ': reindex']);
    kessra_('blob_set_data', hIndex, single([2 0]));
    kessra_('net_forward', hNet);
  end
  kessra_('blob_reshape', hIndex, 3);
  expect_error_like(@() kessra_('net_backward', hNet), ...
                    '^Blob ''index'' changed shape from 2 \(2\) to 3 \(3\)');
  kessra_('blob_set_data', hIndex, single([0 2 2]));
  kessra_('net_forward', hNet);
  kessra_('net_backward', hNet);
  expected = 2 * [data(:, 1), zeros(2, 1), 2 * data(:, 3)];
  assert(max(abs(kessra_('blob_get_diff', net_blob(hNet, 'data'))(:) - expected(:))) < 1e-5, ...
         [mode ': reindex after a forward pass']);
end

function text = reindex_description()
  % Items of bottom 'data' (3 x 2) picked by 'index', summed squared as the
  % loss. Forced backward gives the data its gradient; the inputs need none.
  text = sprintf([ ...
    'name: "reindex"\n' ...
    'force_backward: true\n' ...
    'input: "data" input_shape { dim: 3 dim: 2 }\n' ...
    'input: "index" input_shape { dim: 2 }\n' ...
    'layer { name: "reindex" type: "BatchReindex" bottom: "data" bottom: "index" top: "picked" }\n' ...
    '%s'], sumsq_loss('picked'));
end

function forced_backward(mode, dir)
  % force_backward asks every bottom that its layer allows for a gradient:
  % index, selector and lookup bottoms allow none, and keep a zero diff.
  nets = {
    reindex_description(), 'index', single([2 0]), ...
        @(data) 2 * [data(:, 1), zeros(2, 1), data(:, 3)]
    sprintf([ ...
      'name: "filter"\n' ...
      'force_backward: true\n' ...
      'input: "data" input_shape { dim: 3 dim: 2 }\n' ...
      'input: "selector" input_shape { dim: 3 }\n' ...
      'layer { name: "filter" type: "Filter" bottom: "data" bottom: "selector" top: "kept" }\n' ...
      '%s'], sumsq_loss('kept')), 'selector', single([1 0 1]), ...
        @(data) 2 * [data(:, 1), zeros(2, 1), data(:, 3)]
    sprintf([ ...
      'name: "embed"\n' ...
      'force_backward: true\n' ...
      'input: "data" input_shape { dim: 3 }\n' ...
      'layer { name: "embed" type: "Embed" bottom: "data" top: "rows"\n' ...
      '        embed_param { num_output: 2 input_dim: 4 weight_filler { type: "gaussian" } } }\n' ...
      '%s'], sumsq_loss('rows')), 'data', single([3 0 3]), []
  };
  for i = 1:size(nets, 1)
    [text, index_name, indices, expected_diff] = nets{i, :};
    hNet = kessra_('get_net', write_file(fullfile(dir, 'forced.prototxt'), text), 'train');
    what = [mode ': forced backward ' kessra_('net_get_attr', hNet).layer_names{1}];
    data = [];
    if ~strcmp(index_name, 'data')
      data = single(randn(2, 3));
      kessra_('blob_set_data', net_blob(hNet, 'data'), data);
    end
    hIndex = net_blob(hNet, index_name);
    kessra_('blob_set_data', hIndex, indices);
    kessra_('net_forward', hNet);
    kessra_('net_backward', hNet);
    assert(all(kessra_('blob_get_diff', hIndex)(:) == 0), what);
    if ~isempty(expected_diff)
      diff = kessra_('blob_get_diff', net_blob(hNet, 'data'));
      assert(max(abs(diff(:) - reshape(expected_diff(data), [], 1))) < 1e-5, what);
    else
      % The table rows 3 and 0 take the gradients; row 3 twice.
      rows = kessra_('blob_get_data', net_blob(hNet, 'rows'));
      hTable = kessra_('layer_get_attr', net_layer(hNet, 'embed')).hBlob_blobs(1);
      table_diff = kessra_('blob_get_diff', hTable);
      assert(max(abs(table_diff(:, 4) - 2 * (rows(:, 1) + rows(:, 3)))) < 1e-5, what);
      assert(max(abs(table_diff(:, 1) - 2 * rows(:, 2))) < 1e-5, what);
    end
  end

  % The classifier's test net ends in an accuracy, which has no backward
  % pass: forced backward gives the input its gradient and asks the accuracy
  % for none.
  text = strrep(mlp_description(4), 'name: "mlp"', sprintf('name: "mlp"\nforce_backward: true'));
  hNet = kessra_('get_net', write_file(fullfile(dir, 'forced_mlp.prototxt'), text), 'test');
  set_batch(hNet, 4);
  kessra_('net_forward', hNet);
  kessra_('net_backward', hNet);
  assert(any(kessra_('blob_get_diff', net_blob(hNet, 'data'))(:) ~= 0), ...
         [mode ': forced backward through an accuracy']);
  assert(all(kessra_('blob_get_diff', net_blob(hNet, 'label'))(:) == 0), ...
         [mode ': forced backward through an accuracy']);
end

function text = sumsq_loss(bottom)
  text = sprintf(['layer { name: "loss" type: "Reduction" bottom: "%s" top: "loss"\n' ...
                  '        reduction_param { operation: SUMSQ } loss_weight: 1 }\n'], bottom);
end

function empty_item(mode, dir)
  % Items of no values leave the weights of the first layer empty: the
  % refusal says which blob is empty, and the session goes on.
  text = strrep(mlp_description(4), 'input_shape { dim: 4 dim: 3 dim: 2 dim: 2 }', ...
                'input_shape { dim: 4 dim: 0 dim: 2 dim: 2 }');
  model = write_file(fullfile(dir, 'empty_item.prototxt'), text);
  expect_error_like(@() kessra_('get_net', model, 'train'), ...
                    ['^Check failed: data_ Blob of shape 5 0 \(0\) has never held an ' ...
                     'element, so it has no data memory\.$']);
  hNet = kessra_('get_net', write_file(fullfile(dir, 'mlp4.prototxt'), mlp_description(4)), 'train');
  set_batch(hNet, 4);
  kessra_('net_forward', hNet);
  kessra_('net_backward', hNet);
  assert(kessra_('blob_get_data', net_blob(hNet, 'loss')) > 0, [mode ': after an empty item']);
end
