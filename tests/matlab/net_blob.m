function hBlob = net_blob(hNet, name)
  % The handle of the net's blob called `name`.
  attr = kessra_('net_get_attr', hNet);
  index = find(strcmp(attr.blob_names, name));
  assert(numel(index) == 1, 'the net has no blob %s', name);
  hBlob = attr.hBlob_blobs(index);
end
