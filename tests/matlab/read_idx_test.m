function read_idx_test()
  % The demo's reader of IDX files, plain and gzip-compressed.
  [dir, cleanup] = fixture_dir();
  % Three images of 2 rows by 4 columns: byte k of the file is pixel
  % (row, column) = (floor(k / 4) mod 2, k mod 4) of image floor(k / 8).
  pixels = uint8(0:23);
  images = write_idx(fullfile(dir, 'images-idx3-ubyte'), [3 2 4], pixels);
  labels = write_idx(fullfile(dir, 'labels-idx1-ubyte'), 5, uint8([9 0 3 3 7]));
  gzip(images, dir);
  gzip(labels, dir);

  for suffix = {'', '.gz'}
    got = read_idx([images suffix{1}]);
    % x (column) first, then y (row), then the image.
    assert(isa(got, 'uint8') && isequal(size(got), [4 2 3]));
    assert(got(1, 1, 1) == 0 && got(4, 1, 1) == 3 && got(1, 2, 1) == 4);
    assert(got(2, 2, 3) == 21 && isequal(got(:)', pixels));
    got = read_idx([labels suffix{1}]);
    assert(isequal(got, uint8([9; 0; 3; 3; 7])));
  end

  % Files that are no IDX of bytes, or that end early.
  bad = {
    write_file(fullfile(dir, 'text'), 'hello world'), 'is not an IDX file'
    write_idx(fullfile(dir, 'floats'), 2, uint8(1:8), 13), 'does not hold unsigned bytes'
    write_idx(fullfile(dir, 'short'), [2 3], uint8(1:5)), 'holds 5 of its 6 values'
    write_idx(fullfile(dir, 'header'), [], uint8([]), 8, 2), 'ends inside its header'
  };
  for i = 1:size(bad, 1)
    try
      read_idx(bad{i, 1});
      error('read_idx_test:none', 'reading %s succeeded', bad{i, 1});
    catch err
      assert(~isempty(strfind(err.message, bad{i, 2})), err.message);
    end
  end
  printf('read_idx_test passed\n');
end

function file = write_idx(file, dims, values, type, num_dims)
  % An IDX file: two zero bytes, the type, the number of dims, each dim as a
  % big-endian uint32, then the values.
  if nargin < 4
    type = 8;
  end
  if nargin < 5
    num_dims = numel(dims);
  end
  fid = fopen(file, 'w', 'ieee-be');
  fwrite(fid, [0 0 type num_dims], 'uint8');
  fwrite(fid, dims, 'uint32');
  fwrite(fid, values, 'uint8');
  fclose(fid);
end
