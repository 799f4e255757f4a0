function usage_test()
  % Every command checks the number and the classes of its arguments before
  % anything else, and raises its usage text otherwise.
  kessra_('reset');
  h = struct('ptr', uint64(0), 'init_key', 0);   % any struct passes the class test
  c = 'file';
  d = 1;
  s = single(1);
  table = {
    'get_solver',      {c},    'Usage: kessra_(''get_solver'', solver_file)'
    'solver_get_attr', {h},    'Usage: kessra_(''solver_get_attr'', hSolver)'
    'solver_get_iter', {h},    'Usage: kessra_(''solver_get_iter'', hSolver)'
    'solver_restore',  {h, c}, 'Usage: kessra_(''solver_restore'', hSolver, snapshot_file)'
    'solver_solve',    {h},    'Usage: kessra_(''solver_solve'', hSolver)'
    'solver_step',     {h, d}, 'Usage: kessra_(''solver_step'', hSolver, iters)'
    'get_net',         {c, c}, 'Usage: kessra_(''get_net'', model_file, phase_name)'
    'net_get_attr',    {h},    'Usage: kessra_(''net_get_attr'', hNet)'
    'net_forward',     {h},    'Usage: kessra_(''net_forward'', hNet)'
    'net_backward',    {h},    'Usage: kessra_(''net_backward'', hNet)'
    'net_copy_from',   {h, c}, 'Usage: kessra_(''net_copy_from'', hNet, weights_file)'
    'net_reshape',     {h},    'Usage: kessra_(''net_reshape'', hNet)'
    'net_save',        {h, c}, 'Usage: kessra_(''net_save'', hNet, save_file)'
    'layer_get_attr',  {h},    'Usage: kessra_(''layer_get_attr'', hLayer)'
    'layer_get_type',  {h},    'Usage: kessra_(''layer_get_type'', hLayer)'
    'blob_get_shape',  {h},    'Usage: kessra_(''blob_get_shape'', hBlob)'
    'blob_reshape',    {h, d}, 'Usage: kessra_(''blob_reshape'', hBlob, new_shape)'
    'blob_get_data',   {h},    'Usage: kessra_(''blob_get_data'', hBlob)'
    'blob_set_data',   {h, s}, 'Usage: kessra_(''blob_set_data'', hBlob, new_data)'
    'blob_get_diff',   {h},    'Usage: kessra_(''blob_get_diff'', hBlob)'
    'blob_set_diff',   {h, s}, 'Usage: kessra_(''blob_set_diff'', hBlob, new_diff)'
    'set_mode_cpu',    {},     'Usage: kessra_(''set_mode_cpu'')'
    'set_mode_gpu',    {},     'Usage: kessra_(''set_mode_gpu'')'
    'set_device',      {d},    'Usage: kessra_(''set_device'', device_id)'
    'get_init_key',    {},     'Usage: kessra_(''get_init_key'')'
    'reset',           {},     'Usage: kessra_(''reset'')'
    'read_mean',       {c},    'Usage: kessra_(''read_mean'', mean_proto_file)'
    'write_mean',      {s, c}, 'Usage: kessra_(''write_mean'', mean_data, mean_proto_file)'
  };
  assert(size(table, 1) == 28);
  key = kessra_('get_init_key');
  for row = 1:size(table, 1)
    [name, args, usage] = table{row, :};
    % One argument too many, even when the others would be valid.
    expect_error(@() kessra_(name, args{:}, d), usage);
    % One too few.
    if ~isempty(args)
      expect_error(@() kessra_(name, args{1:end-1}), usage);
    end
    % Each argument in turn of a class its row does not accept.
    for i = 1:numel(args)
      wrong = args;
      wrong{i} = wrong_class(args{i});
      expect_error(@() kessra_(name, wrong{:}), usage);
    end
  end
  % None of these calls changed the module's state.
  assert(kessra_('get_init_key') == key);
  printed = evalc('kessra_(''reset'')');
  assert(strcmp(printed, sprintf('Cleared 0 solvers and 0 stand-alone nets\n')), printed);
  printf('usage_test passed\n');
end

function value = wrong_class(value)
  % A value of a class the usage test rejects where `value` is expected.
  if isstruct(value)
    value = uint64(0);
  elseif ischar(value)
    value = 1;
  elseif isa(value, 'double')
    value = single(value);
  else
    value = double(value);
  end
end
