function empty_batch_test()
  % A batch of no items runs through a whole net in CPU and GPU mode: empty
  % scores, a loss of 0, an accuracy of 0 / 0, and parameter gradients that
  % nothing adds to. The session goes on afterwards.
  kessra_('reset');
  [dir, cleanup] = fixture_dir();
  model = write_file(fullfile(dir, 'mlp.prototxt'), mlp_description(4));
  empty_model = write_file(fullfile(dir, 'empty.prototxt'), mlp_description(0));
  for mode = {'set_mode_cpu', 'set_mode_gpu'}
    kessra_(mode{1});
    % Set up on an empty batch.
    check_empty_pass(kessra_('get_net', empty_model, 'test'));
    % Reshaped to an empty batch after a full one.
    hNet = kessra_('get_net', model, 'test');
    kessra_('blob_set_data', net_blob(hNet, 'data'), single(randn(2, 2, 3, 4)));
    kessra_('blob_set_data', net_blob(hNet, 'label'), single([0 1 2 0]));
    kessra_('net_forward', hNet);
    kessra_('blob_reshape', net_blob(hNet, 'data'), [2 2 3 0]);
    kessra_('blob_reshape', net_blob(hNet, 'label'), 0);
    kessra_('net_reshape', hNet);
    check_empty_pass(hNet);
    % And back to a full batch.
    kessra_('blob_reshape', net_blob(hNet, 'data'), [2 2 3 4]);
    kessra_('blob_reshape', net_blob(hNet, 'label'), 4);
    kessra_('net_reshape', hNet);
    kessra_('blob_set_data', net_blob(hNet, 'data'), single(randn(2, 2, 3, 4)));
    kessra_('blob_set_data', net_blob(hNet, 'label'), single([0 1 2 0]));
    kessra_('net_forward', hNet);
    assert(isequal(size(kessra_('blob_get_data', net_blob(hNet, 'ip2'))), [3 4]));
    assert(kessra_('blob_get_data', net_blob(hNet, 'loss')) > 0);
  end
  kessra_('set_mode_cpu');
  kessra_('reset');
  printf('empty_batch_test passed\n');
end

function check_empty_pass(hNet)
  kessra_('net_forward', hNet);
  assert(isequal(kessra_('blob_get_shape', net_blob(hNet, 'ip2')), [3 0]));
  % An empty blob reads, and takes, an empty array.
  assert(isempty(kessra_('blob_get_data', net_blob(hNet, 'ip2'))));
  assert(isempty(kessra_('blob_get_diff', net_blob(hNet, 'data'))));
  kessra_('blob_set_data', net_blob(hNet, 'data'), zeros(2, 2, 3, 0, 'single'));
  assert(kessra_('blob_get_data', net_blob(hNet, 'loss')) == 0);
  assert(isnan(kessra_('blob_get_data', net_blob(hNet, 'accuracy'))));
  params = [kessra_('layer_get_attr', net_layer(hNet, 'ip1')).hBlob_blobs; ...
            kessra_('layer_get_attr', net_layer(hNet, 'ip2')).hBlob_blobs];
  for i = 1:numel(params)
    shape = size(kessra_('blob_get_data', params(i)));
    kessra_('blob_set_diff', params(i), zeros(shape, 'single'));
  end
  kessra_('net_backward', hNet);
  for i = 1:numel(params)
    assert(all(kessra_('blob_get_diff', params(i))(:) == 0));
  end
end
