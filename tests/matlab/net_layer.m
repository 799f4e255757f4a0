function hLayer = net_layer(hNet, name)
  % The handle of the net's layer called `name`.
  attr = kessra_('net_get_attr', hNet);
  index = find(strcmp(attr.layer_names, name));
  assert(numel(index) == 1, 'the net has no layer %s', name);
  hLayer = attr.hLayer_layers(index);
end
