/*
 * Fills its tops from configured fillers and takes nothing from a bottom. Set-up picks the
 * fillers, shapes the tops and runs one forward pass that writes the constant tops; it then
 * inverts refill_, so later passes rewrite just the tops with other fillers. fillers_ and refill_
 * run in parallel and hold either one entry shared by the tops or one entry per top.
 */
#include "kessra/layers/dummy_data_layer.hpp"

#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/param_range.hpp"

namespace kessra {

template <typename Dtype>
void DummyDataLayer<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                                       const std::vector<Blob<Dtype>*>& top) {
  const int num_top = static_cast<int>(top.size());
  const DummyDataParameter& param = this->layer_param_.dummy_data_param();
  const int num_data_filler = param.data_filler_size();
  CHECK(num_data_filler == 0 || num_data_filler == 1 ||
        num_data_filler == num_top)
      << "Number of data fillers must be 0, 1 or equal to the number of tops: "
      << num_top << "; you specified " << num_data_filler << " data fillers.";

  // One legacy field is enough to choose the legacy form, and the checks below then want the other
  // three as well: 'num' alone stops at 'channels', whose count is 0.
  const bool legacy_dims = param.num_size() || param.channels_size() ||
                           param.height_size() || param.width_size();
  if (legacy_dims) {
    CHECK_EQ(0, param.shape_size())
        << "Both shape and legacy fields were specified";
    // All four legacy fields are required, each once or once per top.
    CHECK(param.num_size() == 1 || param.num_size() == num_top)
        << "Must specify 'num' once, or once per top blob "
        << "(" << num_top << "); specified " << param.num_size() << ".";
    CHECK(param.channels_size() == 1 || param.channels_size() == num_top)
        << "Must specify 'channels' once, or once per top blob "
        << "(" << num_top << "); specified " << param.channels_size() << ".";
    CHECK(param.height_size() == 1 || param.height_size() == num_top)
        << "Must specify 'height' once, or once per top blob "
        << "(" << num_top << "); specified " << param.height_size() << ".";
    CHECK(param.width_size() == 1 || param.width_size() == num_top)
        << "Must specify 'width' once, or once per top blob "
        << "(" << num_top << "); specified " << param.width_size() << ".";
  } else {
    // A description with neither form of dimensions ends up here and fails for a layer with tops,
    // since its shape count is 0.
    CHECK(param.shape_size() == 1 || param.shape_size() == num_top)
        << "Must specify 'shape' once, or once per top blob "
        << "(" << num_top << "); specified " << param.shape_size() << ".";
  }

  // Until the end of the set-up the flags mark the constant fillers, so that
  // the one forward pass below writes exactly the constant tops.
  refill_.clear();
  fillers_.clear();
  // Without a filler the tops are filled with the constant 0. One filler, given or implied, is
  // stored once and serves each top.
  if (num_data_filler <= 1) {
    FillerParameter filler_param;
    if (num_data_filler == 0) {
      filler_param.set_type("constant");
      filler_param.set_value(0);
    } else {
      filler_param.CopyFrom(param.data_filler(0));
    }
    refill_.push_back(filler_param.type() == "constant");
    fillers_.push_back(
        shared_ptr<Filler<Dtype> >(GetFiller<Dtype>(filler_param)));
  } else {
    for (int i = 0; i < num_top; ++i) {
      fillers_.push_back(
          shared_ptr<Filler<Dtype> >(GetFiller<Dtype>(param.data_filler(i))));
      refill_.push_back(param.data_filler(i).type() == "constant");
    }
  }

  for (int i = 0; i < num_top; ++i) {
    if (legacy_dims) {
      const int num =
          SettingAsInt((param.num_size() == 1) ? param.num(0) : param.num(i),
                       "dummy_data_param.num");
      const int channels = SettingAsInt(
          (param.channels_size() == 1) ? param.channels(0) : param.channels(i),
          "dummy_data_param.channels");
      const int height = SettingAsInt(
          (param.height_size() == 1) ? param.height(0) : param.height(i),
          "dummy_data_param.height");
      const int width = SettingAsInt(
          (param.width_size() == 1) ? param.width(0) : param.width(i),
          "dummy_data_param.width");
      top[i]->Reshape(num, channels, height, width);
    } else {
      // A single shape is repeated for each top; otherwise shape i belongs to top i.
      const int shape_index = (param.shape_size() == 1) ? 0 : i;
      top[i]->Reshape(param.shape(shape_index));
    }
  }
  // The tops must have their shapes before this pass and the flags must be inverted after it. With
  // a constant filler for top 0 and a gaussian one for top 1 the flags are {true, false}, so this
  // pass writes top 0; inverted to {false, true}, they make later passes write top 1 and leave top
  // 0 as it is.
  this->Forward(bottom, top);
  for (size_t i = 0; i < refill_.size(); ++i) {
    refill_[i] = !refill_[i];
  }
}

template <typename Dtype>
void DummyDataLayer<Dtype>::Forward_cpu(
    const std::vector<Blob<Dtype>*>& /*bottom*/,
    const std::vector<Blob<Dtype>*>& top) {
  for (size_t i = 0; i < top.size(); ++i) {
    // More than one filler means exactly one per top, by the check in set-up, so i stays in range.
    const size_t filler_id = (fillers_.size() > 1) ? i : 0;
    if (refill_[filler_id]) {
      fillers_[filler_id]->Fill(top[i]);
    }
  }
}

// The filled values depend on no input, so there is no gradient to hand on.
template <typename Dtype>
void DummyDataLayer<Dtype>::Backward_cpu(
    const std::vector<Blob<Dtype>*>& /*top*/,
    const std::vector<bool>& /*propagate_down*/,
    const std::vector<Blob<Dtype>*>& /*bottom*/) {}

INSTANTIATE_CLASS(DummyDataLayer);
REGISTER_LAYER_CLASS(DummyData);

}  // namespace kessra
