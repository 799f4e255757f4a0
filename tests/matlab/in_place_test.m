function in_place_test()
  % Layers named in place, as a user writes them: a type that would compute
  % something else in place is refused when the net is made, and the session
  % goes on; Flatten and Reshape in place after a layer that takes a
  % gradient train, in CPU and in GPU mode, while a blob reshaped from MATLAB
  % between forward and backward is still refused.
  for mode = {'cpu', 'gpu'}
    kessra_('reset');
    kessra_(['set_mode_' mode{1}]);
    [dir, cleanup] = fixture_dir();
    refused_types(mode{1}, dir);
    reshapes_in_place(mode{1}, dir);
    clear cleanup;
  end
  kessra_('reset');
  kessra_('set_mode_cpu');
  printf('in_place_test passed\n');
end

function refused_types(mode, dir)
  % (type, settings): each keeps the bottom's shape, so only the type's own
  % refusal stands between the net and a wrong result.
  cases = {
    'InnerProduct', 'inner_product_param { num_output: 4 axis: -1 }'
    'Pooling', 'pooling_param { kernel_size: 3 stride: 1 pad: 1 }'
    'Pooling', 'pooling_param { pool: AVE kernel_size: 1 }'
    'Im2col', 'convolution_param { kernel_size: 1 }'
    'Convolution', 'convolution_param { num_output: 3 kernel_size: 1 }'
  };
  for i = 1:size(cases, 1)
    [type, settings] = cases{i, :};
    model = write_file(fullfile(dir, 'refused.prototxt'), sprintf([ ...
      'name: "refused"\n' ...
      'input: "x" input_shape { dim: 2 dim: 3 dim: 4 dim: 4 }\n' ...
      'layer { name: "l" type: "%s" bottom: "x" top: "x" %s }\n'], ...
      type, settings));
    expect_error_like(@() kessra_('get_net', model, 'test'), ...
                      [type ' Layer does not allow in-place computation\.$']);
  end
  % The session goes on: the same description with a top of its own runs.
  model = write_file(fullfile(dir, 'kept.prototxt'), sprintf([ ...
    'name: "kept"\n' ...
    'input: "x" input_shape { dim: 2 dim: 3 dim: 4 dim: 4 }\n' ...
    'layer { name: "l" type: "Pooling" bottom: "x" top: "y" ' ...
    'pooling_param { kernel_size: 3 stride: 1 pad: 1 } }\n']));
  hNet = kessra_('get_net', model, 'test');
  kessra_('net_forward', hNet);
  assert(isequal(size(kessra_('blob_get_data', net_blob(hNet, 'y'))), ...
                 [4 4 3 2]), mode);
end

function reshapes_in_place(mode, dir)
  reshapes = {'type: "Flatten"', ...
              'type: "Reshape" reshape_param { shape { dim: 0 dim: -1 } }'};
  for r = 1:numel(reshapes)
    net = sprintf([ ...
      'name: "flat"\n' ...
      'layer { name: "data" type: "DummyData" top: "data" top: "label" ' ...
      '  dummy_data_param { shape { dim: 2 dim: 3 dim: 5 dim: 5 } ' ...
      '  shape { dim: 2 } data_filler { type: "gaussian" std: 1 } ' ...
      '  data_filler { type: "constant" value: 1 } } }\n' ...
      'layer { name: "conv1" type: "Convolution" bottom: "data" top: "conv1" ' ...
      '  convolution_param { num_output: 4 kernel_size: 3 ' ...
      '  weight_filler { type: "gaussian" std: 0.1 } } }\n' ...
      'layer { name: "reshape" %s bottom: "conv1" top: "conv1" }\n' ...
      'layer { name: "ip" type: "InnerProduct" bottom: "conv1" top: "ip" ' ...
      '  inner_product_param { num_output: 3 ' ...
      '  weight_filler { type: "gaussian" std: 0.1 } } }\n' ...
      'layer { name: "loss" type: "SoftmaxWithLoss" bottom: "ip" ' ...
      '  bottom: "label" top: "loss" }\n'], reshapes{r});
    model = write_file(fullfile(dir, 'flat.prototxt'), net);
    what = [mode ': ' reshapes{r}];

    % A solver over the net steps through its iterations.
    solver = write_file(fullfile(dir, 'solver.prototxt'), ...
                        solver_description('net', model, fullfile(dir, 'snap')));
    hSolver = kessra_('get_solver', solver);
    kessra_('solver_step', hSolver, 4);
    assert(kessra_('solver_get_iter', hSolver) == 4, what);

    % So do forward and backward passes from MATLAB, more than once.
    hNet = kessra_('get_net', model, 'train');
    hConv = net_blob(hNet, 'conv1');
    for pass = 1:2
      kessra_('net_forward', hNet);
      kessra_('net_backward', hNet);
    end
    assert(isequal(kessra_('blob_get_shape', hConv), [36 2]), what);
    % A reshape from MATLAB since the forward pass is refused.
    kessra_('blob_reshape', hConv, [9 4 2]);
    expect_error_like(@() kessra_('net_backward', hNet), ...
                      ['^Blob ''conv1'' changed shape from 2 36 \(72\) to ' ...
                       '2 4 9 \(72\) since the last forward pass']);
    kessra_('net_forward', hNet);
    kessra_('net_backward', hNet);
  end
end
