function dispatch_test()
  % The entry point: command names, the key, reset, mode and device.
  kessra_('reset');

  top_usage = 'Usage: kessra_(api_command, arg1, arg2, ...)';
  expect_error(@() kessra_(), top_usage);
  % A command name that is not text is refused before any lookup.
  not_text = {5, single(1), struct('a', 1), {'reset'}, int8([114 101])};
  for i = 1:numel(not_text)
    expect_error(@() kessra_(not_text{i}), top_usage);
  end

  % Names compare whole, byte for byte and case-sensitively; the end marker
  % of the table is no command.
  unknown = {'Reset', 'END', 'reset ', 'rese', 'get_net2', ''};
  for i = 1:numel(unknown)
    expect_error(@() kessra_(unknown{i}), ['Unknown command ''' unknown{i} '''']);
  end

  % A result asked for by no output variable lands in ans.
  key = kessra_('get_init_key');
  kessra_('get_init_key');
  assert(isequal(ans, key));
  assert(isa(key, 'double') && isequal(size(key), [1 1]));
  assert(key == fix(key) && key >= 0 && key <= 4294967295);

  % reset reports what it releases, with nothing made: zeros, twice in a row,
  % and a new key each time.
  keys = key;
  for i = 1:2
    printed = evalc('kessra_(''reset'')');
    assert(strcmp(printed, sprintf('Cleared 0 solvers and 0 stand-alone nets\n')), printed);
    keys(end + 1) = kessra_('get_init_key');
  end
  assert(numel(unique(keys)) == numel(keys));

  % The mode commands take no arguments and keep the key.
  kessra_('set_mode_gpu');
  kessra_('set_mode_cpu');
  assert(kessra_('get_init_key') == keys(end));

  % Device numbers truncate toward zero: 0.9 and -0.9 both select device 0,
  % the one device of this machine.
  for id = [0 0.9 -0.9]
    kessra_('set_device', id);
  end
  printf('dispatch_test passed\n');
end
