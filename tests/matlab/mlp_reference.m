function [loss, scores, accuracy] = mlp_reference(hNet)
  % What the net of mlp_description computes from the values its input
  % blobs and parameters hold now, computed here in double precision.
  data = double(kessra_('blob_get_data', net_blob(hNet, 'data')));
  label = double(kessra_('blob_get_data', net_blob(hNet, 'label')));
  ip1 = kessra_('layer_get_attr', net_layer(hNet, 'ip1'));
  ip2 = kessra_('layer_get_attr', net_layer(hNet, 'ip2'));
  % A (batch, 3, 2, 2) blob arrives as 2x2x3xbatch: one column per sample
  % after reshaping. A weight blob (outputs, inputs) arrives transposed.
  batch = size(data, 4);
  x = reshape(data, [], batch);
  w1 = double(kessra_('blob_get_data', ip1.hBlob_blobs(1)));
  b1 = double(kessra_('blob_get_data', ip1.hBlob_blobs(2)));
  w2 = double(kessra_('blob_get_data', ip2.hBlob_blobs(1)));
  b2 = double(kessra_('blob_get_data', ip2.hBlob_blobs(2)));
  hidden = max(0, w1' * x + b1);
  scores = w2' * hidden + b2;
  shifted = scores - max(scores, [], 1);
  log_prob = shifted - log(sum(exp(shifted), 1));
  picked = log_prob(sub2ind(size(log_prob), label(:)' + 1, 1:batch));
  loss = -mean(picked);
  [~, predicted] = max(scores, [], 1);
  accuracy = mean(predicted - 1 == label(:)');
end
