function values = read_idx(file)
  % Reads an IDX file (gzip-compressed when its name ends in ".gz") of
  % unsigned bytes. The dims (n, d1, ..., dk) come back reversed, as
  % dk x ... x d1 x n, so that the file's row-major bytes keep their linear
  % order: each image of 28 x 28 pixels is then a 28 x 28 slice with the x
  % coordinate first, and a file of labels is an n x 1 column.
  if numel(file) > 3 && strcmp(file(end-2:end), '.gz')
    scratch = tempname();
    mkdir(scratch);
    cleanup = onCleanup(@() remove_dir(scratch));
    unpacked = gunzip(file, scratch);
    values = read_idx(unpacked{1});
    return;
  end
  fid = fopen(file, 'r', 'ieee-be');
  if fid < 0
    error('read_idx: cannot open %s', file);
  end
  closer = onCleanup(@() fclose(fid));
  magic = fread(fid, 4, 'uint8=>double');
  if numel(magic) ~= 4 || magic(1) ~= 0 || magic(2) ~= 0
    error('read_idx: %s is not an IDX file', file);
  end
  if magic(3) ~= 8
    error('read_idx: %s does not hold unsigned bytes (type 0x%02x)', file, magic(3));
  end
  num_dims = magic(4);
  dims = fread(fid, num_dims, 'uint32=>double')';
  if numel(dims) ~= num_dims
    error('read_idx: %s ends inside its header', file);
  end
  count = prod(dims);
  values = fread(fid, count, 'uint8=>uint8');
  if numel(values) ~= count
    error('read_idx: %s holds %d of its %d values', file, numel(values), count);
  end
  values = reshape(values, [fliplr(dims) 1]);
end

function remove_dir(dir)
  confirm_recursive_rmdir(false, 'local');
  rmdir(dir, 's');
end
