/*
 * Pools the input at several grid sizes and joins the results, level i using 2^i bins along each
 * axis. It builds a small net of its own: a split feeds one pooling layer per level, each result
 * is flattened, and a concat writes the top. LayerSetUp creates the layers and the blobs between
 * them, Reshape replaces the pooling layers when the input shape changes, and the passes run the
 * chain forwards or in reverse. A pyramid of height 1 bypasses all this with a single pooling
 * layer between bottom and top.
 */
#include "kessra/layers/spp_layer.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/param_range.hpp"

namespace kessra {

// Derives kernel, stride and padding from the input size, so the result holds for that size alone.
// A height of 13 at level 2 has 4 bins: the kernel is ceil(13 / 4) = 4, the overhang 4 * 4 - 13 =
// 3 and the padding (3 + 1) / 2 = 2.
template <typename Dtype>
LayerParameter SPPLayer<Dtype>::GetPoolingParam(const int pyramid_level,
                                                const int bottom_h,
                                                const int bottom_w,
                                                const SPPParameter spp_param) {
  LayerParameter pooling_param;
  const int num_bins = static_cast<int>(std::pow(2.0, pyramid_level));
  // Rounded up so that the bins together cover the whole input; the division is done in double
  // because an int division would drop the fraction.
  const int kernel_h =
      static_cast<int>(std::ceil(bottom_h / static_cast<double>(num_bins)));
  const int kernel_w =
      static_cast<int>(std::ceil(bottom_w / static_cast<double>(num_bins)));
  // Half the overhang on each side, rounded up: the bins then centre on the
  // input.
  const int remainder_h =
      static_cast<int>(int64_t{kernel_h} * num_bins - bottom_h);
  const int remainder_w =
      static_cast<int>(int64_t{kernel_w} * num_bins - bottom_w);
  const int pad_h = (remainder_h + 1) / 2;
  const int pad_w = (remainder_w + 1) / 2;
  PoolingParameter* pool = pooling_param.mutable_pooling_param();
  pool->set_pad_h(static_cast<unsigned>(pad_h));
  pool->set_pad_w(static_cast<unsigned>(pad_w));
  pool->set_kernel_h(static_cast<unsigned>(kernel_h));
  pool->set_kernel_w(static_cast<unsigned>(kernel_w));
  // A stride equal to the kernel sets the windows side by side, with no overlap and no gap.
  pool->set_stride_h(static_cast<unsigned>(kernel_h));
  pool->set_stride_w(static_cast<unsigned>(kernel_w));
  // The two parameter messages have separate enum types, so the method is translated by name
  // instead of being cast.
  switch (spp_param.pool()) {
    case SPPParameter_PoolMethod_MAX:
      pool->set_pool(PoolingParameter_PoolMethod_MAX);
      break;
    case SPPParameter_PoolMethod_AVE:
      pool->set_pool(PoolingParameter_PoolMethod_AVE);
      break;
    case SPPParameter_PoolMethod_STOCHASTIC:
      pool->set_pool(PoolingParameter_PoolMethod_STOCHASTIC);
      break;
    default: LOG(FATAL) << "Unknown pooling method.";
  }
  return pooling_param;
}

// Reads bottom_h_ and bottom_w_, so callers must store the current input size before calling it.
template <typename Dtype>
std::shared_ptr<PoolingLayer<Dtype>> SPPLayer<Dtype>::MakePoolingLayer(
    int level) {
  LayerParameter pooling_param = GetPoolingParam(
      level, bottom_h_, bottom_w_, this->layer_param_.spp_param());
  // The parameter is built from nothing and does not carry the phase, so it is passed on from this
  // layer.
  pooling_param.set_phase(this->phase_);
  return std::make_shared<PoolingLayer<Dtype>>(pooling_param);
}

template <typename Dtype>
void SPPLayer<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                                 const std::vector<Blob<Dtype>*>& top) {
  bottom_num_ = bottom[0]->num();
  bottom_channels_ = bottom[0]->channels();
  bottom_h_ = bottom[0]->height();
  bottom_w_ = bottom[0]->width();
  // Makes the first Reshape after setup run in full even though the shape is the one just stored.
  reshaped_since_setup_ = false;
  CHECK_GT(bottom_h_, 0) << "Input dimensions cannot be zero.";
  CHECK_GT(bottom_w_, 0) << "Input dimensions cannot be zero.";
  pyramid_height_ =
      SettingAsInt(this->layer_param_.spp_param().pyramid_height(),
                   "spp_param.pyramid_height");
  // The last level has 2^(pyramid_height - 1) bins along each axis, an int.
  CHECK_LE(pyramid_height_, 31)
      << "spp_param.pyramid_height must not exceed 31";

  // A repeated setup must start empty, since everything below is appended. The lists hold raw
  // pointers into the owned blobs, so lists and blobs are dropped together.
  level_split_.reset();
  split_top_blobs_.clear();
  split_tops_.clear();
  pool_bottom_lists_.clear();
  pool_layers_.clear();
  pool_top_lists_.clear();
  pooled_.clear();
  flatten_layers_.clear();
  flat_top_lists_.clear();
  flat_.clear();
  concat_bottoms_.clear();
  concat_layer_.reset();

  // With one level there is nothing to split or join, so the top keeps the pooling layer's own
  // output shape and is not flattened.
  if (pyramid_height_ == 1) {
    pool_layers_.push_back(MakePoolingLayer(0));
    pool_layers_[0]->SetUp(bottom, top);
    return;
  }
  // A pyramid of no levels (or a height that reads as negative) is refused
  // by the split's count of tops.
  for (int i = 0; i < pyramid_height_; ++i) {
    // The blob is allocated on its own, so the raw pointer in split_tops_ stays valid when the
    // owning vector grows.
    split_top_blobs_.emplace_back(new Blob<Dtype>());
    split_tops_.push_back(split_top_blobs_.back().get());
  }
  level_split_ = std::make_shared<SplitLayer<Dtype>>(LayerParameter());
  level_split_->SetUp(bottom, split_tops_);
  // Within a level the order matters: each SetUp shapes its top, and the next layer reads that
  // shape as its bottom.
  for (int i = 0; i < pyramid_height_; ++i) {
    pool_bottom_lists_.push_back({split_tops_[i]});
    pooled_.emplace_back(new Blob<Dtype>());
    pool_top_lists_.push_back({pooled_[i].get()});
    pool_layers_.push_back(MakePoolingLayer(i));
    pool_layers_[i]->SetUp(pool_bottom_lists_[i], pool_top_lists_[i]);
    flat_.emplace_back(new Blob<Dtype>());
    flat_top_lists_.push_back({flat_[i].get()});
    flatten_layers_.emplace_back(new FlattenLayer<Dtype>(LayerParameter()));
    flatten_layers_[i]->SetUp(pool_top_lists_[i], flat_top_lists_[i]);
    concat_bottoms_.push_back(flat_[i].get());
  }
  concat_layer_ = std::make_shared<ConcatLayer<Dtype>>(LayerParameter());
  // Comes after the loop because it needs the shapes of all flattened levels. Levels 0, 1 and 2
  // have 1, 4 and 16 bins, so 256 channels give 256 * 21 = 5376 values per item.
  concat_layer_->SetUp(concat_bottoms_, top);
}

template <typename Dtype>
void SPPLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                              const std::vector<Blob<Dtype>*>& top) {
  CHECK_EQ(4, bottom[0]->num_axes())
      << "Input must have 4 axes, "
      << "corresponding to (num, channels, height, width)";
  // Building the levels again costs new layers; an unchanged shape keeps
  // them.
  if (bottom[0]->num() == bottom_num_ &&
      bottom[0]->channels() == bottom_channels_ &&
      bottom[0]->height() == bottom_h_ && bottom[0]->width() == bottom_w_ &&
      reshaped_since_setup_) {
    return;
  }
  // Stored before the pooling layers are made, since their kernels are computed from these fields.
  bottom_num_ = bottom[0]->num();
  bottom_channels_ = bottom[0]->channels();
  bottom_h_ = bottom[0]->height();
  bottom_w_ = bottom[0]->width();
  reshaped_since_setup_ = true;
  if (pyramid_height_ == 1) {
    pool_layers_[0] = MakePoolingLayer(0);
    pool_layers_[0]->SetUp(bottom, top);
    pool_layers_[0]->Reshape(bottom, top);
    return;
  }
  level_split_->Reshape(bottom, split_tops_);
  for (int i = 0; i < pyramid_height_; ++i) {
    // Kernel and padding are fixed when a pooling layer is built, so a new size needs a new layer.
    // The split, flatten and concat layers have no size-dependent settings and are only reshaped.
    pool_layers_[i] = MakePoolingLayer(i);
    pool_layers_[i]->SetUp(pool_bottom_lists_[i], pool_top_lists_[i]);
    pool_layers_[i]->Reshape(pool_bottom_lists_[i], pool_top_lists_[i]);
    flatten_layers_[i]->Reshape(pool_top_lists_[i], flat_top_lists_[i]);
  }
  concat_layer_->Reshape(concat_bottoms_, top);
}

template <typename Dtype>
void SPPLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                  const std::vector<Blob<Dtype>*>& top) {
  if (pyramid_height_ == 1) {
    pool_layers_[0]->Forward(bottom, top);
    return;
  }
  // The split comes first so that its tops share the bottom's data before any level reads them,
  // and the concat last, once every level is ready.
  level_split_->Forward(bottom, split_tops_);
  for (int i = 0; i < pyramid_height_; ++i) {
    pool_layers_[i]->Forward(pool_bottom_lists_[i], pool_top_lists_[i]);
    flatten_layers_[i]->Forward(pool_top_lists_[i], flat_top_lists_[i]);
  }
  concat_layer_->Forward(concat_bottoms_, top);
}

template <typename Dtype>
void SPPLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                   const std::vector<bool>& propagate_down,
                                   const std::vector<Blob<Dtype>*>& bottom) {
  if (!propagate_down[0]) return;
  if (pyramid_height_ == 1) {
    pool_layers_[0]->Backward(top, propagate_down, bottom);
    return;
  }
  // The concat has one bottom per level, while propagate_down describes this layer's bottoms, so
  // it needs a list of its own. All entries are true because each level contributes to the
  // gradient.
  const std::vector<bool> concat_propagate_down(pyramid_height_, true);
  concat_layer_->Backward(top, concat_propagate_down, concat_bottoms_);
  for (int i = 0; i < pyramid_height_; ++i) {
    // Flatten runs before pooling here, the reverse of the forward order, since it supplies the
    // diff that pooling reads. Both have a single bottom, so this layer's own flag serves them.
    flatten_layers_[i]->Backward(flat_top_lists_[i], propagate_down,
                                 pool_top_lists_[i]);
    pool_layers_[i]->Backward(pool_top_lists_[i], propagate_down,
                              pool_bottom_lists_[i]);
  }
  // The split adds up the diffs of its tops, so it may run only after every level has written its
  // share.
  level_split_->Backward(split_tops_, propagate_down, bottom);
}

INSTANTIATE_CLASS(SPPLayer);
REGISTER_LAYER_CLASS(SPP);

}  // namespace kessra
