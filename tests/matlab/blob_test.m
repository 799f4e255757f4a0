function blob_test()
  % Values cross between MATLAB arrays and blobs in one straight copy, with
  % the dimensions reversed; shapes, reshapes, data and diffs in CPU and GPU
  % mode.
  kessra_('reset');
  kessra_('set_mode_cpu');
  [dir, cleanup] = fixture_dir();
  model = write_file(fullfile(dir, 'blobs.prototxt'), sprintf([ ...
      'name: "blobs"\n' ...
      'input: "four" input_shape { dim: 2 dim: 3 dim: 4 dim: 5 }\n' ...
      'input: "seven" input_shape { dim: 7 }\n' ...
      'input: "column" input_shape { dim: 1 dim: 3 dim: 1 dim: 1 }\n' ...
      'input: "ten" input_shape { dim: 10 }\n']));
  hNet = kessra_('get_net', model, 'test');
  attr = kessra_('net_get_attr', hNet);
  % A net without layers: every blob is an input, and there are no layers.
  assert(isequal(attr.input_blob_indices, (0:3)'));
  assert(isequal(size(attr.hLayer_layers), [0 1]));
  assert(isequal(fieldnames(attr.hLayer_layers), {'ptr'; 'init_key'}));
  assert(isequal(size(attr.layer_names), [0 1]) && iscell(attr.layer_names));
  four = net_blob(hNet, 'four');
  seven = net_blob(hNet, 'seven');
  column = net_blob(hNet, 'column');
  ten = net_blob(hNet, 'ten');

  % Shapes and array sizes, as (blob handle, shape, size of the array).
  cases = {four,   [5 4 3 2], [5 4 3 2]
           seven,  7,         [7 1]
           column, [1 1 3 1], [1 1 3]};
  for i = 1:size(cases, 1)
    [h, shape, array_size] = cases{i, :};
    assert(isequal(kessra_('blob_get_shape', h), shape));
    for read = {'blob_get_data', 'blob_get_diff'}
      value = kessra_(read{1}, h);
      assert(isa(value, 'single') && isequal(size(value), array_size));
      assert(all(value(:) == 0), 'fresh memory reads as zeros');
    end
  end

  % Element (w, h, c, n) of the array is blob element (n-1, c-1, h-1, w-1):
  % MATLAB's linear order is the blob's.
  values = single(reshape(0:119, [5 4 3 2]));
  kessra_('blob_set_data', four, values);
  got = kessra_('blob_get_data', four);
  assert(isequal(got, values));
  % Blob offset of (n, c, h, w) is ((n * 3 + c) * 4 + h) * 5 + w.
  for idx = [1 1 1 1; 5 4 3 2; 2 3 1 2; 4 1 2 1]'
    [w, h, c, n] = deal(idx(1), idx(2), idx(3), idx(4));
    offset = (((n - 1) * 3 + (c - 1)) * 4 + (h - 1)) * 5 + (w - 1);
    assert(got(w, h, c, n) == offset);
  end
  % Data and diff are separate.
  kessra_('blob_set_diff', four, -values);
  assert(isequal(kessra_('blob_get_data', four), values));
  assert(isequal(kessra_('blob_get_diff', four), -values));

  % Only the element counts must agree: any array of ten singles fills a
  % blob of ten, in linear order.
  for shape = {[10 1], [1 10], [2 5], [5 1 2]}
    v = single(reshape(1:10, shape{1}));
    kessra_('blob_set_data', ten, v);
    assert(isequal(kessra_('blob_get_data', ten), single((1:10)')));
  end
  count_message = 'number of elements in target blob doesn''t match that in input mxArray';
  for bad = {single(1:11), single(1:9), single([])}
    expect_error(@() kessra_('blob_set_data', ten, bad{1}), count_message);
    expect_error(@() kessra_('blob_set_diff', ten, bad{1}), count_message);
  end
  expect_error(@() kessra_('blob_set_data', ten, 1:10), ...
               'Usage: kessra_(''blob_set_data'', hBlob, new_data)');

  % Reshapes reverse the given dims and truncate toward zero.
  reshapes = {[5 4 3 2], [5 4 3 2], [5 4 3 2]
              [2.9 -0.5], [2 0],    [2 0]
              [], zeros(1, 0),      [1 1]
              [3; 2; 7.99], [3 2 7], [3 2 7]
              6, 6,                 [6 1]};
  for i = 1:size(reshapes, 1)
    [given, shape, array_size] = reshapes{i, :};
    kessra_('blob_reshape', seven, given);
    assert(isequal(kessra_('blob_get_shape', seven), shape), 'reshape row %d', i);
    assert(isequal(size(kessra_('blob_get_data', seven)), array_size), 'reshape row %d', i);
  end
  % The handle survives the reshapes and the blob keeps working.
  kessra_('blob_reshape', seven, [7 1]);
  kessra_('blob_set_data', seven, single(1:7));
  assert(isequal(kessra_('blob_get_data', seven), single(1:7)'));

  % Memory follows the newest side: written in one mode, read in the other.
  for modes = {{'set_mode_gpu', 'set_mode_cpu'}, {'set_mode_cpu', 'set_mode_gpu'}, ...
               {'set_mode_gpu', 'set_mode_gpu'}}
    v = single(randn(5, 4, 3, 2));
    d = single(randn(5, 4, 3, 2));
    kessra_(modes{1}{1});
    kessra_('blob_set_data', four, v);
    kessra_('blob_set_diff', four, d);
    kessra_(modes{1}{2});
    assert(isequal(kessra_('blob_get_data', four), v));
    assert(isequal(kessra_('blob_get_diff', four), d));
  end
  kessra_('set_mode_cpu');
  printf('blob_test passed\n');
end
