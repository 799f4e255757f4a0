// Any registered layer type, built from a fuzzed description over small
// bottoms whose shapes and values come from the input (layer_input.hpp):
// set-up, forward and backward, then again after the bottoms change their
// batch size and the layer is reshaped, in CPU and in GPU mode. With
// kFlagNet the layer also runs inside a net of its bottoms as inputs, whose
// backward pass must refuse to run once an input has been reshaped since the
// forward pass. Types that read files or start loader threads are left to
// the targets of their readers. KESSRA_FUZZ_VERBOSE set prints each input's
// layer and bottoms.
#include <glog/logging.h>
#include <google/protobuf/text_format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/layer_factory.hpp"
#include "kessra/layers/detection_accuracy_layer.hpp"
#include "kessra/layers/memory_data_layer.hpp"
#include "kessra/net.hpp"
#include "kessra/util/check.hpp"
#include "layer_input.hpp"

namespace {

using namespace kessra;
using fuzz::LayerInput;

// Every top and learned blob together: more than this is a legitimate cost
// of the settings, and the passes are not run.
constexpr int64_t kMaxElements = int64_t{1} << 22;
// The largest bottom: with this cap and the settings' product capped by
// ModestLayerSettings, a weight made of a bottom's count times settings stays
// within 256 MB.
constexpr int64_t kMaxBottomCount = 1024;

bool ReadsFilesOrStartsThreads(const std::string& type) {
  static const std::set<std::string> types = {
      "Data",          "ImageData",    "ImageGtData",
      "ImageGt2Data",  "ImageGt3Data", "WindowData",
      "WindowPedData", "HDF5Data",     "HDF5Output"};
  if (types.count(type) > 0) return true;
  // A new data type most likely reads a source of its own.
  const bool data =
      type.size() > 4 && type.compare(type.size() - 4, 4, "Data") == 0;
  return data && type != "DummyData" && type != "MemoryData";
}

// The registered types this target builds, read from the registry so that a
// type added later is covered too.
const std::vector<std::string>& Types() {
  static const std::vector<std::string> types = [] {
    std::vector<std::string> list;
    for (const auto& entry : LayerRegistry<float>::Registry()) {
      if (!ReadsFilesOrStartsThreads(entry.first)) list.push_back(entry.first);
    }
    return list;
  }();
  return types;
}

// A type name the registry does not know (or that is left out) still picks
// a type, so that mutating the name moves between types.
void ChooseType(LayerParameter* param) {
  const std::vector<std::string>& types = Types();
  for (const std::string& type : types) {
    if (type == param->type()) return;
  }
  uint32_t hash = 2166136261u;
  for (unsigned char c : param->type()) hash = (hash ^ c) * 16777619u;
  param->set_type(types[hash % types.size()]);
}

// Values from the input's bytes and a generator seeded by them, so that a
// run follows from its input alone.
class ValueSource {
 public:
  ValueSource(const std::string& bytes, uint64_t seed)
      : bytes_(bytes), state_(seed | 1) {}

  float Gaussian() {
    // The sum of four uniform values: near enough for layer inputs.
    float sum = 0;
    for (int k = 0; k < 4; ++k) sum += Uniform() - 0.5f;
    return sum * 1.7f;
  }
  float Uniform() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<float>(state_ >> 40) / static_cast<float>(1 << 24);
  }
  // Bytes are taken from `pos` on.
  void Seek(size_t pos) { pos_ = pos; }
  uint8_t Byte() {
    if (bytes_.empty()) return 0;
    const uint8_t byte = static_cast<uint8_t>(bytes_[pos_ % bytes_.size()]);
    ++pos_;
    return byte;
  }
  float RawFloat() {
    uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) bits |= uint32_t{Byte()} << (8 * k);
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
  }

 private:
  const std::string& bytes_;
  size_t pos_ = 0;
  uint64_t state_;
};

void Fill(const fuzz::BottomSpec& spec, int num_classes, ValueSource* source,
          Blob<float>* blob) {
  // An empty blob holds no memory to write.
  if (blob->count() == 0) return;
  float* values = blob->mutable_cpu_data();
  for (int i = 0; i < blob->count(); ++i) {
    switch (spec.values) {
      case fuzz::kLabels:
        values[i] = static_cast<float>(
            static_cast<int>(source->Uniform() * num_classes));
        break;
      case fuzz::kSignedBytes:
        values[i] = static_cast<float>(static_cast<int8_t>(source->Byte()));
        break;
      case fuzz::kFractions: values[i] = source->Byte() / 100.0f; break;
      case fuzz::kRawFloats: values[i] = source->RawFloat(); break;
      default: values[i] = source->Gaussian(); break;
    }
  }
}

void FillDiffs(const std::vector<Blob<float>*>& blobs, ValueSource* source) {
  for (Blob<float>* blob : blobs) {
    if (blob->count() == 0) continue;
    float* diff = blob->mutable_cpu_diff();
    for (int i = 0; i < blob->count(); ++i) diff[i] = source->Gaussian();
  }
}

int NumClasses(const LayerInput& input) {
  const std::vector<int>& shape = input.bottoms[0].shape;
  return shape.size() > 1 && shape[1] > 0 ? shape[1] : 2;
}

// Where each bottom's values start among the input's value bytes, so that a
// pass over a smaller batch gives every bottom the rows it had.
std::vector<size_t> ValueOffsets(const LayerInput& input,
                                 const std::vector<std::vector<int>>& shapes) {
  std::vector<size_t> offsets;
  size_t offset = 0;
  for (size_t i = 0; i < shapes.size(); ++i) {
    offsets.push_back(offset);
    size_t count = 1;
    for (int extent : shapes[i]) count *= static_cast<size_t>(extent);
    switch (input.bottoms[i].values) {
      case fuzz::kSignedBytes:
      case fuzz::kFractions: offset += count; break;
      case fuzz::kRawFloats: offset += 4 * count; break;
      default: break;
    }
  }
  return offsets;
}

// The batch size another pass runs with, half the first one's (an empty
// batch after one item): every bottom whose first extent is the first
// bottom's changes it alike, so that data and labels still agree.
std::vector<std::vector<int>> Rebatched(
    const std::vector<std::vector<int>>& shapes) {
  std::vector<std::vector<int>> result = shapes;
  if (result.empty() || result[0].empty()) return result;
  const int batch = result[0][0];
  const int next = batch == 0 ? 1 : batch / 2;
  for (std::vector<int>& shape : result) {
    if (!shape.empty() && shape[0] == batch) shape[0] = next;
  }
  return result;
}

int64_t Elements(const std::vector<Blob<float>*>& blobs) {
  int64_t total = 0;
  for (const Blob<float>* blob : blobs) total += blob->count();
  return total;
}

bool Modest(Layer<float>* layer, const std::vector<Blob<float>*>& bottom,
            const std::vector<Blob<float>*>& top) {
  int64_t total = Elements(top);
  for (const auto& blob : layer->blobs()) total += blob->count();
  if (total > kMaxElements) return false;
  // A learned layer's multiply-adds: each top element takes about a weight
  // row (the weights over the top's channels). Far padding makes many
  // outputs of a tiny bottom, a legitimate cost the passes need not pay.
  if (!layer->blobs().empty() && !top.empty() && top[0]->num_axes() > 1) {
    const int64_t rows = std::max(1, top[0]->shape(1));
    const int64_t row = layer->blobs()[0]->count() / rows;
    if (Elements(top) * std::max<int64_t>(row, 1) > kMaxElements) return false;
  }
  // A region's bin may span the whole plane of its map (a small spatial
  // scale stretches the region past the map), so each top element may read
  // a plane: a legitimate cost too.
  if (std::string(layer->type()) == "ROIPooling" && !bottom.empty() &&
      bottom[0]->num_axes() == 4 && !top.empty()) {
    const int64_t plane = std::max(1, bottom[0]->count(2));
    if (Elements(top) * plane > kMaxElements) return false;
  }
  return true;
}

bool Verbose() {
  static const bool verbose = std::getenv("KESSRA_FUZZ_VERBOSE") != nullptr;
  return verbose;
}

// KESSRA_FUZZ_STALE_BACKWARD=skip leaves out the backward pass after a
// reshape, for fuzzing a library whose net does not refuse it yet.
bool SkipStaleBackward() {
  static const bool skip = [] {
    const char* value = std::getenv("KESSRA_FUZZ_STALE_BACKWARD");
    return value != nullptr && std::string(value) == "skip";
  }();
  return skip;
}

void RunLayer(const LayerInput& input,
              const std::vector<std::vector<int>>& shapes, uint64_t seed) {
  const LayerParameter& param = input.param;
  const int num_bottoms = static_cast<int>(shapes.size());
  ValueSource source(input.value_bytes, seed);
  const std::vector<size_t> offsets = ValueOffsets(input, shapes);
  std::vector<std::unique_ptr<Blob<float>>> owned;
  std::vector<Blob<float>*> bottom, top;
  for (int i = 0; i < num_bottoms; ++i) {
    owned.emplace_back(new Blob<float>(shapes[i]));
    bottom.push_back(owned.back().get());
    source.Seek(offsets[i]);
    Fill(input.bottoms[i], NumClasses(input), &source, bottom.back());
  }
  // A top named as a bottom is that bottom: the layer runs in place.
  for (int j = 0; j < param.top_size(); ++j) {
    Blob<float>* same = nullptr;
    for (int i = 0; i < num_bottoms && same == nullptr; ++i) {
      if (param.bottom(i) == param.top(j)) same = bottom[i];
    }
    if (same == nullptr) {
      owned.emplace_back(new Blob<float>());
      same = owned.back().get();
    }
    top.push_back(same);
  }
  std::vector<bool> propagate_down(static_cast<size_t>(num_bottoms));
  for (int i = 0; i < num_bottoms; ++i) {
    propagate_down[i] =
        ((input.flags >> (fuzz::kFlagNoPropagateShift + i)) & 1) == 0;
  }

  // A memory data layer reads the arrays it is handed: two batches.
  std::vector<float> memory_data, memory_labels;
  fuzz::RunAsSession([&] {
    shared_ptr<Layer<float>> layer = LayerRegistry<float>::CreateLayer(param);
    layer->SetUp(bottom, top);
    if (!Modest(layer.get(), bottom, top)) return;
    auto* memory = dynamic_cast<MemoryDataLayer<float>*>(layer.get());
    if (memory != nullptr && !top.empty()) {
      memory_data.resize(2 * static_cast<size_t>(top[0]->count()));
      for (float& value : memory_data) value = source.Gaussian();
      memory_labels.assign(2 * static_cast<size_t>(memory->batch_size()), 1.0f);
      memory->Reset(memory_data.data(), memory_labels.data(),
                    2 * memory->batch_size());
    }
    layer->Forward(bottom, top);
    FillDiffs(top, &source);
    layer->Backward(top, propagate_down, bottom);

    // A net reshapes every layer before a forward pass over another batch.
    const std::vector<std::vector<int>> next = Rebatched(shapes);
    for (int i = 0; i < num_bottoms; ++i) {
      bottom[i]->Reshape(next[i]);
      source.Seek(offsets[i]);
      Fill(input.bottoms[i], NumClasses(input), &source, bottom[i]);
    }
    layer->Reshape(bottom, top);
    if (!Modest(layer.get(), bottom, top)) return;
    layer->Forward(bottom, top);
    FillDiffs(top, &source);
    layer->Backward(top, propagate_down, bottom);
  });
}

bool ModestNet(const Net<float>& net) {
  int64_t total = 0;
  for (const auto& blob : net.blobs()) total += blob->count();
  for (const auto& blob : net.params()) total += blob->count();
  if (total > kMaxElements) return false;
  for (size_t i = 0; i < net.layers().size(); ++i) {
    if (!Modest(net.layers()[i].get(), net.bottom_vecs()[i],
                net.top_vecs()[i])) {
      return false;
    }
  }
  return true;
}

// The layer in a net whose inputs are its bottoms. The backward pass after an
// input changed shape since the forward pass must be refused: the layer's
// backward would read the forward's state over the new shape.
void RunNet(const LayerInput& input,
            const std::vector<std::vector<int>>& shapes, uint64_t seed) {
  NetParameter net_param;
  net_param.set_name("fuzzed");
  net_param.set_force_backward(true);
  net_param.mutable_state()->set_phase((input.flags & fuzz::kFlagTest) ? TEST
                                                                       : TRAIN);
  for (size_t i = 0; i < shapes.size(); ++i) {
    net_param.add_input(input.param.bottom(static_cast<int>(i)));
    BlobShape* shape = net_param.add_input_shape();
    for (int extent : shapes[i]) shape->add_dim(extent);
  }
  *net_param.add_layer() = input.param;
  ValueSource source(input.value_bytes, seed ^ 0x9e3779b97f4a7c15ull);
  const std::vector<size_t> offsets = ValueOffsets(input, shapes);

  fuzz::RunAsSession([&] {
    Net<float> net(net_param);
    if (!ModestNet(net)) return;
    auto fill_inputs = [&] {
      for (size_t i = 0; i < net.input_blobs().size(); ++i) {
        source.Seek(offsets[i]);
        Fill(input.bottoms[i], NumClasses(input), &source,
             net.input_blobs()[i]);
      }
    };
    fill_inputs();
    net.ForwardPrefilled();
    if (!net.input_blobs().empty() && !SkipStaleBackward()) {
      Blob<float>* first = net.input_blobs()[0];
      std::vector<int> other = first->shape();
      if (other.empty()) {
        other.push_back(2);
      } else {
        other[0] += 1;
      }
      first->Reshape(other);
      bool refused = false;
      try {
        net.Backward();
      } catch (const CheckError&) {
        refused = true;
      }
      const bool planned =
          !net.layer_need_backward().empty() && net.layer_need_backward()[0];
      if (!refused && planned) {
        std::fprintf(stderr,
                     "Net::Backward ran after input %s was reshaped since the "
                     "forward pass\n",
                     net.blob_names()[net.input_blob_indices()[0]].c_str());
        std::abort();
      }
    }
    net.Reshape();
    if (!ModestNet(net)) return;
    fill_inputs();
    net.ForwardPrefilled();
    net.Backward();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Nets log their construction, and failed checks are expected by the
  // thousand: their lines are noise. A detection accuracy layer that dumps
  // its predictions writes into the scratch folder, not the working one.
  static const bool ready = [] {
    FLAGS_minloglevel = google::GLOG_FATAL;
    SetDetectionDumpDirectory(fuzz::ScratchFolder());
    return true;
  }();
  (void)ready;
  LayerInput input;
  if (!fuzz::DecodeLayerInput(data, size, &input)) return 0;
  LayerParameter& param = input.param;
  const int num_bottoms = param.bottom_size();
  if (num_bottoms > fuzz::kMaxBottoms || param.top_size() > fuzz::kMaxBottoms)
    return 0;
  if (!fuzz::ModestLayerSettings(param)) return 0;
  ChooseType(&param);
  if (input.flags & fuzz::kFlagTest) param.set_phase(TEST);
  std::vector<std::vector<int>> shapes;
  for (int i = 0; i < num_bottoms; ++i) {
    const std::vector<int>& shape = input.bottoms[i].shape;
    int64_t count = 1;
    for (int extent : shape) count *= extent;
    if (count > kMaxBottomCount) return 0;
    shapes.push_back(shape);
  }
  if (Verbose()) {
    std::string text;
    google::protobuf::TextFormat::PrintToString(param, &text);
    std::fprintf(stderr, "flags %d, layer:\n%s", input.flags, text.c_str());
    for (int i = 0; i < num_bottoms; ++i) {
      std::fprintf(stderr, "bottom %d (values %d):", i,
                   input.bottoms[i].values);
      for (int extent : shapes[i]) std::fprintf(stderr, " %d", extent);
      std::fprintf(stderr, "\n");
    }
  }
  uint64_t seed = 1469598103934665603ull;
  for (size_t i = 0; i < size; ++i) seed = (seed ^ data[i]) * 1099511628211ull;

  const Kessra::Brew modes[] = {Kessra::CPU, Kessra::GPU};
  for (Kessra::Brew mode : modes) {
    Kessra::set_mode(mode);
    RunLayer(input, shapes, seed);
    if (input.flags & fuzz::kFlagNet) RunNet(input, shapes, seed);
  }
  Kessra::set_mode(Kessra::CPU);
  return 0;
}
