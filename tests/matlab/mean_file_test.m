function mean_file_test()
  % Mean files written from single arrays and read back.
  kessra_('reset');
  [dir, cleanup] = fixture_dir();

  % Round trips as (array size); a mean is stored as (1, channels, height,
  % width), and MATLAB drops the trailing dims of 1 on the way back.
  sizes = {[256 256 3], [4 5 3], [4 5], [4 5 1], [1 1], [3 1 2]};
  for i = 1:numel(sizes)
    mean_data = single(rand(sizes{i}) * 255);
    file = fullfile(dir, sprintf('mean%d.binaryproto', i));
    kessra_('write_mean', mean_data, file);
    back = kessra_('read_mean', file);
    assert(isa(back, 'single'));
    assert(isequal(back, mean_data), 'round trip of size %s', mat2str(sizes{i}));
  end
  % The same round trip in GPU mode.
  kessra_('set_mode_gpu');
  mean_data = single(rand(6, 7, 3));
  file = fullfile(dir, 'gpu.binaryproto');
  kessra_('write_mean', mean_data, file);
  assert(isequal(kessra_('read_mean', file), mean_data));
  kessra_('set_mode_cpu');

  expect_error(@() kessra_('write_mean', single(rand(2, 2, 2, 2)), fullfile(dir, 'x')), ...
               'mean_data must have at 2 or 3 dimensions');
  expect_error(@() kessra_('write_mean', rand(4, 5), fullfile(dir, 'x')), ...
               'Usage: kessra_(''write_mean'', mean_data, mean_proto_file)');
  expect_error(@() kessra_('write_mean', single(rand(4, 5)), 7), ...
               'Usage: kessra_(''write_mean'', mean_data, mean_proto_file)');

  missing = fullfile(dir, 'missing.binaryproto');
  expect_error(@() kessra_('read_mean', missing), ['Could not open file ' missing]);
  garbage = write_file(fullfile(dir, 'garbage.binaryproto'), char([255 255 255 255 7 1 2]));
  expect_error(@() kessra_('read_mean', garbage), 'Could not read your mean file');
  printf('mean_file_test passed\n');
end
