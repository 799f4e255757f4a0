function accuracy = train_fashion_mnist(output_dir, epochs, data_dir)
  % Trains the multilayer perceptron of fashion_mnist_mlp.prototxt on the
  % Fashion-MNIST training images through kessra_, scores the test images
  % through the solver's test net after every epoch, and writes the trained
  % weights to output_dir/fashion_mnist_mlp.kessramodel. Returns the final
  % test accuracy.
  %
  %   train_fashion_mnist                 % 8 epochs, output in ./fashion_mnist
  %   train_fashion_mnist(dir, epochs)
  %   train_fashion_mnist(dir, epochs, data_dir)
  if nargin < 1 || isempty(output_dir)
    output_dir = fullfile(pwd, 'fashion_mnist');
  end
  if nargin < 2 || isempty(epochs)
    epochs = 8;
  end
  if nargin < 3 || isempty(data_dir)
    data_dir = '/usr/share/datasets/fashion-mnist';
  end
  here = fileparts(mfilename('fullpath'));
  net_file = fullfile(here, 'fashion_mnist_mlp.prototxt');
  if ~exist(output_dir, 'dir')
    mkdir(output_dir);
  end
  batch = 100;   % the batch size of the net's input blobs

  printf('Reading Fashion-MNIST from %s\n', data_dir);
  [train_images, train_labels] = load_split(data_dir, 'train');
  [test_images, test_labels] = load_split(data_dir, 't10k');
  num_train = size(train_images, 4);
  num_test = size(test_images, 4);
  printf('%d training and %d test images of %dx%d pixels\n', num_train, num_test, ...
         size(train_images, 1), size(train_images, 2));
  iters_per_epoch = floor(num_train / batch);

  % The solver tests nothing by itself: the test net is scored here, on
  % the batches this script puts into it.
  solver_file = fullfile(output_dir, 'fashion_mnist_solver.prototxt');
  write_text(solver_file, sprintf([ ...
      'net: "%s"\n' ...
      'test_iter: %d\n' ...
      'test_interval: %d\n' ...
      'test_initialization: false\n' ...
      'base_lr: 0.02\n' ...
      'momentum: 0.9\n' ...
      'weight_decay: 0.0005\n' ...
      'lr_policy: "step"\n' ...
      'gamma: 0.5\n' ...
      'stepsize: %d\n' ...
      'max_iter: %d\n' ...
      'display: 0\n' ...
      'snapshot: 0\n' ...
      'random_seed: 1\n'], net_file, num_test / batch, 2^30, 3 * iters_per_epoch, ...
      epochs * iters_per_epoch));
  weights_file = fullfile(output_dir, 'fashion_mnist_mlp.kessramodel');

  kessra_('reset');
  kessra_('set_mode_cpu');
  hSolver = kessra_('get_solver', solver_file);
  attr = kessra_('solver_get_attr', hSolver);
  train = named_blobs(attr.hNet_net, {'data', 'label', 'loss'});
  test = named_blobs(attr.hNet_test_nets(1), {'data', 'label', 'loss', 'accuracy'});

  rand('state', 1);
  started = tic();
  for epoch = 1:epochs
    order = randperm(num_train);
    running_loss = 0;
    for b = 1:iters_per_epoch
      pick = order((b - 1) * batch + (1:batch));
      kessra_('blob_set_data', train.data, train_images(:, :, :, pick));
      kessra_('blob_set_data', train.label, train_labels(pick));
      kessra_('solver_step', hSolver, 1);
      running_loss = running_loss + kessra_('blob_get_data', train.loss);
      if mod(b, 100) == 0
        printf('epoch %d  iteration %5d  train loss %.4f  (%.1f s)\n', epoch, ...
               kessra_('solver_get_iter', hSolver), running_loss / 100, toc(started));
        running_loss = 0;
      end
    end
    % The test net has weights of its own: it takes the trained ones from
    % the file the training net writes.
    kessra_('net_save', attr.hNet_net, weights_file);
    kessra_('net_copy_from', attr.hNet_test_nets(1), weights_file);
    [accuracy, test_loss] = score(attr.hNet_test_nets(1), test, test_images, test_labels, batch);
    printf('epoch %d  test accuracy %.4f  test loss %.4f  (%.1f s)\n', epoch, accuracy, ...
           test_loss, toc(started));
  end
  printf('Final test accuracy: %.4f after %d epochs in %.1f s\n', accuracy, epochs, ...
         toc(started));
  printf('Trained weights written to %s\n', weights_file);
end

function [images, labels] = load_split(data_dir, split)
  % Pixels scaled to [0, 1] as 28 x 28 x 1 x n singles, labels as n x 1.
  images = read_idx(fullfile(data_dir, [split '-images-idx3-ubyte.gz']));
  images = reshape(single(images) / 255, size(images, 1), size(images, 2), 1, []);
  labels = single(read_idx(fullfile(data_dir, [split '-labels-idx1-ubyte.gz'])));
end

function blobs = named_blobs(hNet, names)
  attr = kessra_('net_get_attr', hNet);
  for i = 1:numel(names)
    blobs.(names{i}) = attr.hBlob_blobs(strcmp(attr.blob_names, names{i}));
  end
end

function [accuracy, loss] = score(hNet, blobs, images, labels, batch)
  num_batches = floor(size(images, 4) / batch);
  accuracy = 0;
  loss = 0;
  for b = 1:num_batches
    pick = (b - 1) * batch + (1:batch);
    kessra_('blob_set_data', blobs.data, images(:, :, :, pick));
    kessra_('blob_set_data', blobs.label, labels(pick));
    kessra_('net_forward', hNet);
    accuracy = accuracy + kessra_('blob_get_data', blobs.accuracy);
    loss = loss + kessra_('blob_get_data', blobs.loss);
  end
  accuracy = double(accuracy) / num_batches;
  loss = double(loss) / num_batches;
end

function write_text(file, text)
  fid = fopen(file, 'w');
  if fid < 0
    error('train_fashion_mnist: cannot write %s', file);
  end
  fwrite(fid, text);
  fclose(fid);
end
