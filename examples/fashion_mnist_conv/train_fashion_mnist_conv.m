function accuracy = train_fashion_mnist_conv(run_dir, varargin)
  % Trains the convolutional net of fashion_mnist_conv.prototxt with the
  % solver of fashion_mnist_conv_solver.prototxt through kessra_, in run_dir,
  % which holds the LMDBs train_lmdb and test_lmdb of convert_fashion_mnist.
  % Both descriptions are copied into run_dir first, so that the paths in
  % them are relative to it. The solver runs in chunks of iterations with a
  % progress line each; after every test interval (one epoch) the test net
  % scores the test images. At the end the trained weights are in
  % run_dir/fashion_mnist_conv.kessramodel and the curves of training loss
  % and test accuracy in run_dir/training.png. Returns the last test
  % accuracy.
  %
  %   train_fashion_mnist_conv(run_dir)
  %   train_fashion_mnist_conv(run_dir, 'mode', 'gpu')     % GPU mode, device 0
  %   train_fashion_mnist_conv(run_dir, 'max_iter', 20, 'test_interval', 10, ...
  %                            'test_iter', 2, 'chunk', 5) % a short run
  %
  % 'max_iter', 'test_interval' and 'test_iter' replace the solver
  % description's values; 'chunk' (default 100) is the number of iterations
  % per call of solver_step.
  opts = struct('mode', 'cpu', 'chunk', 100, 'max_iter', [], 'test_interval', [], ...
                'test_iter', []);
  opts = parse_options(opts, varargin);
  % The run changes into run_dir: the paths it prints and writes must not
  % depend on that.
  run_dir = make_absolute_filename(run_dir);
  here = fileparts(mfilename('fullpath'));
  for db = {'train_lmdb', 'test_lmdb'}
    if ~exist(fullfile(run_dir, db{1}, 'data.mdb'), 'file')
      error('train_fashion_mnist_conv: %s holds no %s; convert_fashion_mnist writes it', ...
            run_dir, db{1});
    end
  end

  net_text = fileread(fullfile(here, 'fashion_mnist_conv.prototxt'));
  solver_text = fileread(fullfile(here, 'fashion_mnist_conv_solver.prototxt'));
  for field = {'max_iter', 'test_interval', 'test_iter'}
    if ~isempty(opts.(field{1}))
      solver_text = set_field(solver_text, field{1}, opts.(field{1}));
    end
  end
  write_text(fullfile(run_dir, 'fashion_mnist_conv.prototxt'), net_text);
  write_text(fullfile(run_dir, 'fashion_mnist_conv_solver.prototxt'), solver_text);
  max_iter = get_field(solver_text, 'max_iter');
  test_interval = get_field(solver_text, 'test_interval');
  test_iter = get_field(solver_text, 'test_iter');
  weights_file = fullfile(run_dir, 'fashion_mnist_conv.kessramodel');
  picture_file = fullfile(run_dir, 'training.png');

  % The Data layers open their sources relative to the working folder.
  previous_dir = cd(run_dir);
  restore_dir = onCleanup(@() cd(previous_dir));

  kessra_('reset');
  if strcmp(opts.mode, 'gpu')
    kessra_('set_device', 0);
    kessra_('set_mode_gpu');
  else
    kessra_('set_mode_cpu');
  end
  hSolver = kessra_('get_solver', 'fashion_mnist_conv_solver.prototxt');
  attr = kessra_('solver_get_attr', hSolver);
  train = named_blobs(attr.hNet_net, {'data', 'loss'});
  hTest = attr.hNet_test_nets(1);
  test = named_blobs(hTest, {'loss', 'accuracy'});
  data_shape = kessra_('blob_get_shape', train.data);
  batch = data_shape(end);

  printf('Training %d iterations of %d images (%s mode), testing every %d\n', max_iter, ...
         batch, upper(opts.mode), test_interval);
  loss_iters = zeros(0, 1);
  losses = zeros(0, 1);
  test_iters = zeros(0, 1);
  accuracies = zeros(0, 1);
  accuracy = NaN;
  started = tic();
  iter = kessra_('solver_get_iter', hSolver);
  while iter < max_iter
    next_test = (floor(iter / test_interval) + 1) * test_interval;
    n = min([opts.chunk, next_test - iter, max_iter - iter]);
    chunk_started = tic();
    kessra_('solver_step', hSolver, n);
    chunk_time = toc(chunk_started);
    iter = kessra_('solver_get_iter', hSolver);
    % The loss of the chunk's last iteration.
    loss = double(kessra_('blob_get_data', train.loss));
    loss_iters(end + 1, 1) = iter;
    losses(end + 1, 1) = loss;
    elapsed = toc(started);
    printf('iteration %5d / %d  loss %.4f  %6.0f images/s  %s left\n', iter, max_iter, ...
           loss, n * batch / max(chunk_time, eps), clock_text(elapsed / iter * (max_iter - iter)));
    if mod(iter, test_interval) == 0 || iter == max_iter
      % The test net has weights of its own until the solver first tests:
      % it takes the trained ones from the file the training net writes.
      kessra_('net_save', attr.hNet_net, weights_file);
      kessra_('net_copy_from', hTest, weights_file);
      [accuracy, test_loss] = score(hTest, test, test_iter);
      test_iters(end + 1, 1) = iter;
      accuracies(end + 1, 1) = accuracy;
      printf('epoch %g  test accuracy %.4f  test loss %.4f  (%s)\n', iter / test_interval, ...
             accuracy, test_loss, clock_text(toc(started)));
    end
  end
  printf('Final test accuracy %.4f after %d iterations in %s\n', accuracy, iter, ...
         clock_text(toc(started)));
  printf('Trained weights written to %s\n', weights_file);
  plot_training(picture_file, loss_iters, losses, test_iters, accuracies);
  printf('Training curves written to %s\n', picture_file);
end

function opts = parse_options(opts, args)
  if mod(numel(args), 2) ~= 0
    error('train_fashion_mnist_conv: options come as name, value pairs');
  end
  for i = 1:2:numel(args)
    if ~ischar(args{i}) || ~isfield(opts, args{i})
      error('train_fashion_mnist_conv: option %d is no option name', i);
    end
    opts.(args{i}) = args{i + 1};
  end
  if ~ischar(opts.mode) || ~any(strcmp(opts.mode, {'cpu', 'gpu'}))
    error('train_fashion_mnist_conv: mode must be ''cpu'' or ''gpu''');
  end
  for name = {'chunk', 'max_iter', 'test_interval', 'test_iter'}
    value = opts.(name{1});
    if ~isempty(value) && ~(isscalar(value) && isnumeric(value) && value >= 1 && ...
                            value == round(value))
      error('train_fashion_mnist_conv: %s must be a positive whole number', name{1});
    end
  end
end

% The value of a top-level numeric field of a description's text.
function value = get_field(text, name)
  token = regexp(text, ['(?m)^[ \t]*' name '[ \t]*:[ \t]*([0-9.eE+-]+)'], 'tokens', 'once');
  if isempty(token)
    error('train_fashion_mnist_conv: the solver description has no %s', name);
  end
  value = str2double(token{1});
end

% The text with a top-level field set to value, in place or appended.
function text = set_field(text, name, value)
  line = sprintf('%s: %d', name, value);
  pattern = ['(?m)^[ \t]*' name '[ \t]*:[^\n]*$'];
  if isempty(regexp(text, pattern, 'once'))
    text = sprintf('%s\n%s\n', text, line);
  else
    text = regexprep(text, pattern, line, 'once');
  end
end

function blobs = named_blobs(hNet, names)
  attr = kessra_('net_get_attr', hNet);
  for i = 1:numel(names)
    blobs.(names{i}) = attr.hBlob_blobs(strcmp(attr.blob_names, names{i}));
  end
end

% The test net's outputs averaged over test_iter batches of its Data layer.
function [accuracy, loss] = score(hNet, blobs, test_iter)
  accuracy = 0;
  loss = 0;
  for b = 1:test_iter
    kessra_('net_forward', hNet);
    accuracy = accuracy + double(kessra_('blob_get_data', blobs.accuracy));
    loss = loss + double(kessra_('blob_get_data', blobs.loss));
  end
  accuracy = accuracy / test_iter;
  loss = loss / test_iter;
end

function text = clock_text(seconds)
  seconds = round(seconds);
  text = sprintf('%d:%02d', floor(seconds / 60), mod(seconds, 60));
end

% Training loss above, test accuracy below, over the iterations. The
% gnuplot toolkit draws without a display; pngcairo needs no Ghostscript.
function plot_training(file, loss_iters, losses, test_iters, accuracies)
  warning('off', 'Octave:gnuplot-graphics', 'local');
  warning('off', 'print:nogs', 'local');
  graphics_toolkit('gnuplot');
  h = figure('visible', 'off');
  close_figure = onCleanup(@() close(h));
  x_range = [0, max([loss_iters; test_iters; 1])];
  subplot(2, 1, 1);
  plot(loss_iters, losses, '-', 'linewidth', 1.5);
  % The toolkit's pngcairo text comes out about twice the size asked for.
  set(gca, 'fontsize', 6, 'xlim', x_range);
  grid on;
  ylabel('training loss');
  title('Fashion-MNIST, convolutional net');
  subplot(2, 1, 2);
  plot(test_iters, accuracies, 'o-', 'linewidth', 1.5);
  set(gca, 'fontsize', 6, 'xlim', x_range);
  grid on;
  xlabel('iteration');
  ylabel('test accuracy');
  print(h, file, '-dpngcairo', '-S1000,750');
end

function write_text(file, text)
  fid = fopen(file, 'w');
  if fid < 0
    error('train_fashion_mnist_conv: cannot write %s', file);
  end
  fwrite(fid, text);
  fclose(fid);
end
