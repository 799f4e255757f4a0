function fashion_mnist_conv_test()
  % The convolutional demo on a slice of Debian's Fashion-MNIST: the
  % converter writes the slice's LMDBs, the solver of the example's
  % descriptions trains from them in chunks with a test after every
  % interval, and the weights and the picture of the curves are written.
  % The solver stays alive when the test ends: Octave must then exit
  % cleanly with its Data layers' readers still open.
  converter = getenv('KESSRA_CONVERT_FASHION_MNIST');
  assert(~isempty(converter), 'KESSRA_CONVERT_FASHION_MNIST names no converter');
  [dir, cleanup] = fixture_dir();
  images = '/usr/share/datasets/fashion-mnist';
  % Under the sanitizers Octave runs with their runtime preloaded, which its
  % children inherit. gnuplot is no program of the project: with the leak
  % checker in it, it reports what it holds at exit, and Octave takes the
  % failed exit for a missing gnuplot. The converter links the runtime itself.
  unsetenv('LD_PRELOAD');

  [status, output] = system(sprintf('"%s" "%s" "%s" 320', converter, images, dir));
  assert(status == 0, output);
  assert(~isempty(strfind(output, 'train_lmdb: 320 records written')), output);
  assert(~isempty(strfind(output, 'test_lmdb: 320 records written')), output);

  % 7 iterations in chunks of at most 2, testing every 3: the chunks end at
  % 2, 3, 5, 6 and 7, the tests come after 3, 6 and the last iteration.
  out = evalc(['accuracy = train_fashion_mnist_conv(dir, ''max_iter'', 7, ' ...
               '''test_interval'', 3, ''test_iter'', 3, ''chunk'', 2);']);
  progress = regexp(out, 'iteration +(\d+) / 7  loss [0-9.]+ +\d+ images/s  \d+:\d\d left', ...
                    'tokens');
  assert(isequal(cellfun(@(t) str2double(t{1}), progress), [2 3 5 6 7]), out);
  tests = regexp(out, 'epoch ([0-9.]+)  test accuracy ([0-9.]+)  test loss ([0-9.]+)', 'tokens');
  assert(numel(tests) == 3, out);
  assert(abs(str2double(tests{3}{1}) - 7 / 3) < 1e-3, out);
  assert(accuracy >= 0 && accuracy <= 1 && abs(accuracy - str2double(tests{3}{2})) < 1e-4, out);

  % The run's descriptions carry the replaced values, the user's file its own.
  solver = fileread(fullfile(dir, 'fashion_mnist_conv_solver.prototxt'));
  assert(~isempty(regexp(solver, '(?m)^max_iter: 7$', 'once')), solver);
  assert(~isempty(regexp(solver, '(?m)^test_iter: 3$', 'once')), solver);
  assert(isempty(regexp(solver, '(?m)^max_iter: 4685$', 'once')), solver);

  % The weights fit the test-phase net of the description and replace the
  % filler's values.
  weights = fullfile(dir, 'fashion_mnist_conv.kessramodel');
  previous = cd(dir);
  back = onCleanup(@() cd(previous));
  hNet = kessra_('get_net', 'fashion_mnist_conv.prototxt', 'test');
  filled = kessra_('layer_get_attr', net_layer(hNet, 'ip2'));
  filled = kessra_('blob_get_data', filled.hBlob_blobs(1));
  kessra_('net_copy_from', hNet, weights);
  trained = kessra_('layer_get_attr', net_layer(hNet, 'ip2'));
  trained = kessra_('blob_get_data', trained.hBlob_blobs(1));
  assert(isequal(size(trained), size(filled)) && ~isequal(trained, filled));

  % Options that would not run are refused before anything is written.
  bad = {
    {'chunk', 0}, 'chunk must be a positive whole number'
    {'max_iter', 2.5}, 'max_iter must be a positive whole number'
    {'test_iter', [1 2]}, 'test_iter must be a positive whole number'
    {'mode', 'tpu'}, 'mode must be ''cpu'' or ''gpu'''
    {'chunk'}, 'options come as name, value pairs'
    {'speed', 1}, 'option 1 is no option name'
  };
  for i = 1:size(bad, 1)
    expect_error(@() train_fashion_mnist_conv(dir, bad{i, 1}{:}), ...
                 ['train_fashion_mnist_conv: ' bad{i, 2}]);
  end
  expect_error(@() train_fashion_mnist_conv(fullfile(dir, 'none')), ...
               ['train_fashion_mnist_conv: ' fullfile(dir, 'none') ...
                ' holds no train_lmdb; convert_fashion_mnist writes it']);

  % A PNG of the size asked for.
  fid = fopen(fullfile(dir, 'training.png'), 'r', 'ieee-be');
  assert(fid >= 0, 'no training.png');
  signature = fread(fid, 8, 'uint8')';
  chunk_length = fread(fid, 1, 'uint32');
  chunk_type = char(fread(fid, 4, 'uint8')');
  size_px = fread(fid, 2, 'uint32')';
  fclose(fid);
  assert(isequal(signature, [137 80 78 71 13 10 26 10]));
  assert(chunk_length == 13 && strcmp(chunk_type, 'IHDR'));
  assert(isequal(size_px, [1000 750]), mat2str(size_px));
end
