function path = write_file(path, text)
  % Writes `text` to `path` (created or truncated) and returns the path.
  fid = fopen(path, 'w');
  assert(fid >= 0, 'cannot create %s', path);
  fwrite(fid, text);
  fclose(fid);
end
