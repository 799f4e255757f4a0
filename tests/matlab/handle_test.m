function handle_test()
  % Handles: stale after reset, keys that never repeat, and handles that name
  % no live object of the expected kind.
  kessra_('reset');
  kessra_('set_mode_cpu');
  [dir, cleanup] = fixture_dir();
  model = write_file(fullfile(dir, 'mlp.prototxt'), mlp_description(2));
  seeded = write_file(fullfile(dir, 'seeded.prototxt'), solver_description( ...
      'net', model, fullfile(dir, 'seeded'), sprintf('random_seed: 1701\n')));
  invalid_key = ['Could not convert handle to pointer due to invalid init_key. ' ...
                 'The object might have been cleared.'];

  check_stale_handles(model, seeded, dir, invalid_key);
  check_keys_never_repeat(model, seeded, invalid_key);
  check_forged_and_wrong_kind(model, seeded);
  check_malformed_handles(model, invalid_key);
  check_integer_arguments(model, seeded);
  printf('handle_test passed\n');
end

function h = handles_of_every_kind(model, solver_file)
  h.solver = kessra_('get_solver', solver_file);
  h.net = kessra_('get_net', model, 'train');
  h.solver_net = kessra_('solver_get_attr', h.solver).hNet_net;
  h.layer = net_layer(h.net, 'ip1');
  h.blob = net_blob(h.net, 'data');
  h.param = kessra_('layer_get_attr', h.layer).hBlob_blobs(1);
end

% Every command that takes a handle, with valid other arguments, as
% (command, kind of handle, other arguments).
function calls = handle_commands(dir)
  calls = {
    'solver_get_attr', 'solver', {}
    'solver_get_iter', 'solver', {}
    'solver_restore',  'solver', {fullfile(dir, 'mlp.prototxt')}
    'solver_solve',    'solver', {}
    'solver_step',     'solver', {1}
    'net_get_attr',    'net',    {}
    'net_forward',     'net',    {}
    'net_backward',    'net',    {}
    'net_copy_from',   'net',    {fullfile(dir, 'mlp.prototxt')}
    'net_reshape',     'net',    {}
    'net_save',        'net',    {fullfile(dir, 'out.kessramodel')}
    'layer_get_attr',  'layer',  {}
    'layer_get_type',  'layer',  {}
    'blob_get_shape',  'blob',   {}
    'blob_reshape',    'blob',   {[2 2 3 2]}
    'blob_get_data',   'blob',   {}
    'blob_set_data',   'blob',   {single(zeros(2, 2, 3, 2))}
    'blob_get_diff',   'blob',   {}
    'blob_set_diff',   'blob',   {single(zeros(2, 2, 3, 2))}
  };
end

function check_stale_handles(model, seeded, dir, invalid_key)
  old = handles_of_every_kind(model, seeded);
  kessra_('reset');
  new = handles_of_every_kind(model, seeded);
  calls = handle_commands(dir);
  for i = 1:size(calls, 1)
    [command, kind, args] = calls{i, :};
    % A handle from before the reset fails in every command ...
    expect_error(@() kessra_(command, old.(kind), args{:}), invalid_key);
    if strcmp(kind, 'net')
      expect_error(@() kessra_(command, old.solver_net, args{:}), invalid_key);
    elseif strcmp(kind, 'blob')
      expect_error(@() kessra_(command, old.param, args{:}), invalid_key);
    end
    % ... while one made after it is accepted (solver_solve would train
    % for 20 iterations; it is exercised by the solver tests).
    if ~strcmp(command, 'solver_solve') && ~strcmp(command, 'solver_restore') && ...
       ~strcmp(command, 'net_copy_from')
      kessra_(command, new.(kind), args{:});
    end
  end
  kessra_('reset');
end

function check_keys_never_repeat(model, seeded, invalid_key)
  % A solver reseeds the framework's generator from its random_seed. The key
  % does not come from that generator: building the same seeded solver
  % before each reset still gives a new key every time, so a handle from
  % any earlier round never validates again.
  kessra_('reset');
  keys = zeros(1, 0);
  old_nets = {};
  for round = 1:4
    hSolver = kessra_('get_solver', seeded);
    before = kessra_('get_init_key');
    old_nets{end + 1} = kessra_('solver_get_attr', hSolver).hNet_net;
    % Creating and using a seeded solver leaves the key as it was.
    kessra_('solver_step', hSolver, 2);
    assert(kessra_('get_init_key') == before);
    kessra_('reset');
    keys(end + 1) = kessra_('get_init_key');
    for j = 1:numel(old_nets)
      expect_error(@() kessra_('net_forward', old_nets{j}), invalid_key);
      expect_error(@() kessra_('net_get_attr', old_nets{j}), invalid_key);
    end
  end
  assert(numel(unique(keys)) == numel(keys), 'keys repeat: %s', mat2str(keys));
end

function check_forged_and_wrong_kind(model, seeded)
  kessra_('reset');
  h = handles_of_every_kind(model, seeded);
  key = kessra_('get_init_key');
  % Addresses that name no object handed out, carrying the current key.
  for address = {uint64(0), uint64(8), h.blob.ptr + uint64(8), intmax('uint64')}
    forged = struct('ptr', address{1}, 'init_key', key);
    expect_error(@() kessra_('blob_get_data', forged), 'Handle does not refer to a live blob');
    expect_error(@() kessra_('net_forward', forged), 'Handle does not refer to a live net');
    expect_error(@() kessra_('layer_get_type', forged), 'Handle does not refer to a live layer');
    expect_error(@() kessra_('solver_get_iter', forged), 'Handle does not refer to a live solver');
  end
  % A live object of another kind than the command works on, as
  % (command, handle, the handle's kind, the kind expected, other arguments).
  wrong = {
    'net_forward',     h.blob,       'blob',   'net',    {}
    'net_get_attr',    h.layer,      'layer',  'net',    {}
    'net_reshape',     h.solver,     'solver', 'net',    {}
    'solver_step',     h.net,        'net',    'solver', {1}
    'solver_get_attr', h.solver_net, 'net',    'solver', {}
    'layer_get_type',  h.param,      'blob',   'layer',  {}
    'layer_get_attr',  h.net,        'net',    'layer',  {}
    'blob_get_data',   h.layer,      'layer',  'blob',   {}
    'blob_set_diff',   h.solver,     'solver', 'blob',   {single(1)}
    'blob_reshape',    h.net,        'net',    'blob',   {[1 2]}
  };
  for i = 1:size(wrong, 1)
    [command, handle, actual, expected, args] = wrong{i, :};
    expect_error(@() kessra_(command, handle, args{:}), ...
                 sprintf('Handle refers to a %s, not a %s', actual, expected));
  end
  % The right handles still work afterwards.
  assert(isequal(kessra_('blob_get_shape', h.blob), [2 2 3 2]));
  assert(strcmp(kessra_('layer_get_type', h.layer), 'InnerProduct'));
  kessra_('reset');
end

function check_malformed_handles(model, invalid_key)
  kessra_('reset');
  hNet = kessra_('get_net', model, 'train');
  key = kessra_('get_init_key');
  usage = 'Usage: kessra_(''net_forward'', hNet)';
  address = hNet.ptr;
  % Structs that lack the handle's fields, or whose fields are empty.
  malformed = {struct('a', 1), struct('ptr', address), struct('init_key', key), ...
               struct('ptr', uint64(zeros(1, 0)), 'init_key', key), ...
               struct('ptr', address, 'init_key', []), ...
               struct('ptr', address, 'init_key', {{key}}), ...
               repmat(hNet, 0, 1)};
  for i = 1:numel(malformed)
    expect_error(@() kessra_('net_forward', malformed{i}), usage);
  end
  % The address held in another class than uint64.
  for ptr = {double(address), int64(address), single(1)}
    expect_error(@() kessra_('net_forward', struct('ptr', ptr{1}, 'init_key', key)), ...
                 'pointer type must be uint64');
  end
  % Keys other than the current one, NaN among them.
  for other = {NaN, key + 1, key - 0.5, -key, Inf, 0}
    if other{1} == key
      continue;
    end
    expect_error(@() kessra_('net_forward', struct('ptr', address, 'init_key', other{1})), ...
                 invalid_key);
  end
  % Fields beyond the two, and later elements of a struct array, are
  % ignored; the key may come in any numeric class that holds it.
  extended = hNet;
  extended.note = 'kept';
  kessra_('net_forward', extended);
  kessra_('net_forward', [hNet; struct('ptr', uint64(0), 'init_key', 0)]);
  kessra_('net_forward', struct('init_key', uint32(key), 'ptr', address));
end

function check_integer_arguments(model, seeded)
  kessra_('reset');
  hSolver = kessra_('get_solver', seeded);
  hBlob = net_blob(kessra_('get_net', model, 'train'), 'data');
  % Values that are no finite number fitting a 32-bit int.
  bad = {NaN, Inf, -Inf, 2^31, -2^31 - 1, 1e10, []};
  for i = 1:numel(bad)
    expect_error(@() kessra_('solver_step', hSolver, bad{i}), ...
                 'Usage: kessra_(''solver_step'', hSolver, iters)');
    expect_error(@() kessra_('set_device', bad{i}), ...
                 'Usage: kessra_(''set_device'', device_id)');
    if ~isempty(bad{i})
      expect_error(@() kessra_('blob_reshape', hBlob, [2 bad{i} 3]), ...
                   'Usage: kessra_(''blob_reshape'', hBlob, new_shape)');
    end
  end
  % A sparse shape holds fewer stored values than elements; it is refused
  % rather than read as a full array.
  for shape = {sparse([2 0 3]), sparse([2 2 3 2]), sparse(zeros(1, 3))}
    expect_error(@() kessra_('blob_reshape', hBlob, shape{1}), ...
                 'Usage: kessra_(''blob_reshape'', hBlob, new_shape)');
  end
  % Nothing ran: the solver has not moved and the blob kept its shape.
  assert(kessra_('solver_get_iter', hSolver) == 0);
  assert(isequal(kessra_('blob_get_shape', hBlob), [2 2 3 2]));
  % The bounds themselves are whole numbers that fit, truncated.
  kessra_('solver_step', hSolver, 2.99);
  assert(kessra_('solver_get_iter', hSolver) == 2);
  % A count that fits an int but would carry the iteration past one.
  for iters = [2^31 - 2, 2^31 - 1]
    expect_error(@() kessra_('solver_step', hSolver, iters), ...
                 'Usage: kessra_(''solver_step'', hSolver, iters)');
  end
  assert(kessra_('solver_get_iter', hSolver) == 2);
  % A count below one runs nothing.
  kessra_('solver_step', hSolver, -5);
  kessra_('solver_step', hSolver, 0);
  assert(kessra_('solver_get_iter', hSolver) == 2);
  kessra_('blob_reshape', hBlob, [2 2 3 2.5]);
  assert(isequal(kessra_('blob_get_shape', hBlob), [2 2 3 2]));
end
