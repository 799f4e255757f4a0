function data_file_safety_test()
  % Data layers whose files could cost the session: a record of a few bytes
  % declaring a shape of gigabytes, and list sources or listed files that are
  % devices or FIFOs, which would be read until memory runs out or block
  % get_net for ever. Each get_net is refused with a message naming what is
  % wrong, in CPU and in GPU mode; the session goes on, and a good net over
  % a good dataset still builds and runs after each refusal.
  kessra_('reset');
  kessra_('set_mode_cpu');
  [dir, cleanup] = fixture_dir();
  writer = getenv('KESSRA_WRITE_DATUM_LMDB');
  assert(~isempty(writer), 'KESSRA_WRITE_DATUM_LMDB names no tool');
  good_db = write_lmdb(writer, fullfile(dir, 'good_lmdb'), [1 2 2], 4);
  % A record of a few bytes that declares 1 x 30000 x 30000 values and holds none.
  huge_db = write_lmdb(writer, fullfile(dir, 'huge_lmdb'), [1 30000 30000], 0);
  short_db = write_lmdb(writer, fullfile(dir, 'short_lmdb'), [2 3 4], 23);

  fifo = fullfile(dir, 'fifo');
  [status, text] = mkfifo(fifo, 600);
  assert(status == 0, text);
  image_lists = struct();
  hdf5_lists = struct();
  for device = {'/dev/zero', fifo}
    name = device{1};
    image_lists.(key_of(name)) = write_file(fullfile(dir, [key_of(name) '_images.txt']), ...
        sprintf('%s 1\n', name));
    hdf5_lists.(key_of(name)) = write_file(fullfile(dir, [key_of(name) '_h5.txt']), ...
        sprintf('%s\n', name));
  end

  not_regular = @(name) ['^Check failed: is_regular_file ' ...
                         regexptranslate('escape', name) ' is not a regular file$'];
  not_held = @(shape, db, values) sprintf( ...
      '^Check failed: datum_values == datum_size \\(%s\\) A %s record of %s must hold channels x height x width values$', ...
      values, shape, regexptranslate('escape', db));
  % (what goes wrong, the net's description, the pattern its message must match)
  cases = {
    'record declaring 1 x 30000 x 30000 values and holding none', ...
        data_net(huge_db), not_held('1 x 30000 x 30000', huge_db, '0 vs\. 900000000')
    'record one byte short', data_net(short_db), not_held('2 x 3 x 4', short_db, '23 vs\. 24')
    'device as image list', image_net('/dev/zero'), not_regular('/dev/zero')
    'FIFO as image list', image_net(fifo), not_regular(fifo)
    'device as listed image', image_net(image_lists.(key_of('/dev/zero'))), not_regular('/dev/zero')
    'FIFO as listed image', image_net(image_lists.(key_of(fifo))), not_regular(fifo)
    'device as HDF5 list', hdf5_net('/dev/zero'), not_regular('/dev/zero')
    'FIFO as HDF5 list', hdf5_net(fifo), not_regular(fifo)
    'device as listed HDF5 file', hdf5_net(hdf5_lists.(key_of('/dev/zero'))), not_regular('/dev/zero')
    'FIFO as listed HDF5 file', hdf5_net(hdf5_lists.(key_of(fifo))), not_regular(fifo)
  };
  good = write_file(fullfile(dir, 'good.prototxt'), data_net(good_db));
  built = 0;
  for mode = {'set_mode_cpu', 'set_mode_gpu'}
    kessra_(mode{1});
    for i = 1:size(cases, 1)
      [what, description, pattern] = cases{i, :};
      what = [what ' (' mode{1} ')'];
      model = write_file(fullfile(dir, sprintf('case%d.prototxt', i)), description);
      try
        expect_error_like(@() kessra_('get_net', model, 'test'), pattern);
      catch err
        error('%s: %s', what, err.message);
      end
      % A good net over a good dataset still builds, and each pass brings
      % its one record.
      hNet = kessra_('get_net', good, 'test');
      built = built + 1;
      for pass = 1:2
        kessra_('net_forward', hNet);
        values = kessra_('blob_get_data', net_blob(hNet, 'data'));
        assert(isequal(size(values), [2 2]), what);
        assert(isequal(sort(values(:))', single(0:3)), what);
        assert(kessra_('blob_get_data', net_blob(hNet, 'label')) == 0, what);
      end
    end
  end
  kessra_('set_mode_cpu');

  % The refused constructions kept nothing.
  printed = evalc('kessra_(''reset'')');
  assert(strcmp(printed, sprintf('Cleared 0 solvers and %d stand-alone nets\n', built)), printed);
  printf('data_file_safety_test passed\n');
end

function db = write_lmdb(writer, db, shape, values)
  [status, output] = system(sprintf('"%s" "%s" %d %d %d %d', writer, db, shape, values));
  assert(status == 0, output);
end

function key = key_of(name)
  key = regexprep(name, '[^A-Za-z0-9]', '_');
  key = ['k' key];
end

function text = data_net(db)
  text = sprintf([ ...
    'name: "records"\n' ...
    'layer {\n' ...
    '  name: "data" type: "Data" top: "data" top: "label"\n' ...
    '  data_param { source: "%s" backend: LMDB batch_size: 1 }\n' ...
    '}\n'], db);
end

function text = image_net(list)
  text = sprintf([ ...
    'name: "images"\n' ...
    'layer {\n' ...
    '  name: "images" type: "ImageData" top: "data" top: "label"\n' ...
    '  image_data_param { source: "%s" batch_size: 1 }\n' ...
    '}\n'], list);
end

function text = hdf5_net(list)
  text = sprintf([ ...
    'name: "rows"\n' ...
    'layer {\n' ...
    '  name: "rows" type: "HDF5Data" top: "data" top: "label"\n' ...
    '  hdf5_data_param { source: "%s" batch_size: 1 }\n' ...
    '}\n'], list);
end
