// Writes the fuzz targets' seed corpus under the folder it is given, one
// folder per target: small valid files as the library itself writes them,
// and a few truncated and corrupted copies of each, so that replaying the
// corpus walks the readers' success paths and their early refusals alike.
#include <glog/logging.h>
#include <google/protobuf/text_format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "kessra/blob.hpp"
#include "kessra/net.hpp"
#include "kessra/solver.hpp"
#include "kessra/solver_factory.hpp"
#include "kessra/util/io.hpp"

namespace fs = std::filesystem;
using namespace kessra;

namespace {

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  CHECK(out.good()) << "Could not write " << path;
}

// The file itself, then copies cut short and copies with bytes flipped at
// fixed places spread over it.
void WriteWithVariants(const fs::path& dir, const std::string& name,
                       const std::string& bytes) {
  Write(dir / name, bytes);
  const size_t cuts[] = {0, 1, 8, bytes.size() / 3, bytes.size() / 2, bytes.size() - 1};
  for (size_t cut : cuts) {
    if (cut < bytes.size()) {
      Write(dir / (name + ".cut" + std::to_string(cut)), bytes.substr(0, cut));
    }
  }
  for (int k = 1; k <= 6 && !bytes.empty(); ++k) {
    std::string flipped = bytes;
    const size_t at = bytes.size() * k / 7;
    flipped[at] = static_cast<char>(flipped[at] ^ (0x5a + k));
    Write(dir / (name + ".flip" + std::to_string(k)), flipped);
  }
}

std::string Text(const google::protobuf::Message& message) {
  std::string text;
  CHECK(google::protobuf::TextFormat::PrintToString(message, &text));
  return text;
}

std::string Binary(const google::protobuf::Message& message) {
  std::string bytes;
  CHECK(message.SerializeToString(&bytes));
  return bytes;
}

void NetDescriptions(const fs::path& dir) {
  WriteWithVariants(dir, "small.prototxt", Text(fuzz::SmallNet()));
  Write(dir / "every_type.prototxt",
        "name: 'every_type' "
        "layer { name: 'data' type: 'DummyData' top: 'data' top: 'label' "
        "  dummy_data_param { shape { dim: 3 dim: 5 } shape { dim: 3 } } } "
        "layer { name: 'ip' type: 'InnerProduct' bottom: 'data' top: 'ip' "
        "  inner_product_param { num_output: 4 } } "
        "layer { name: 'sig' type: 'Sigmoid' bottom: 'ip' top: 'sig' } "
        "layer { name: 'tanh' type: 'TanH' bottom: 'sig' top: 'tanh' } "
        "layer { name: 'prob' type: 'Softmax' bottom: 'tanh' top: 'prob' } "
        "layer { name: 'acc' type: 'Accuracy' bottom: 'ip' bottom: 'label' top: 'acc' "
        "  include { phase: TRAIN } } "
        "layer { name: 'loss' type: 'SoftmaxWithLoss' bottom: 'ip' bottom: 'label' "
        "  top: 'loss' loss_weight: 2 }");
  Write(dir / "unknown_type.prototxt", "layer { name: 'x' type: 'NoSuchType' top: 'x' }");
  Write(dir / "missing_bottom.prototxt",
        "layer { name: 'ip' type: 'InnerProduct' bottom: 'nothing' top: 'ip' "
        "  inner_product_param { num_output: 1 } }");
  Write(dir / "empty_batch.prototxt",
        "layer { name: 'data' type: 'DummyData' top: 'data' top: 'label' "
        "  dummy_data_param { shape { dim: 0 dim: 4 } shape { dim: 0 } } } "
        "layer { name: 'ip' type: 'InnerProduct' bottom: 'data' top: 'ip' "
        "  inner_product_param { num_output: 2 } } "
        "layer { name: 'loss' type: 'SoftmaxWithLoss' bottom: 'ip' bottom: 'label' "
        "  top: 'loss' }");
  Write(dir / "legacy.prototxt",
        "name: 'legacy' layers { name: 'data' type: DUMMY_DATA top: 'data' "
        "  dummy_data_param { num: 2 channels: 3 height: 1 width: 1 } } "
        "layers { name: 'relu' type: RELU bottom: 'data' top: 'data' }");
}

void SolverDescriptions(const fs::path& dir) {
  SolverParameter param =
      fuzz::SmallSolver(SolverParameter_SnapshotFormat_BINARYPROTO, "unused");
  WriteWithVariants(dir, "small.prototxt", Text(param));
  *param.add_test_net_param() = fuzz::SmallNet();
  param.add_test_iter(2);
  param.set_test_interval(1);
  param.set_lr_policy("multistep");
  param.add_stepvalue(1);
  Write(dir / "with_test_net.prototxt", Text(param));
  Write(dir / "unknown_type.prototxt", "type: 'NoSuchSolver' base_lr: 0.1");
  Write(dir / "legacy_type.prototxt", "solver_type: NESTEROV base_lr: 0.1");
}

void Weights(const fs::path& binary_dir, const fs::path& hdf5_dir) {
  Net<float> net(fuzz::SmallNet());
  NetParameter stored;
  net.ToProto(&stored, false);
  WriteWithVariants(binary_dir, "small.kessramodel", Binary(stored));
  NetParameter reshaped = stored;
  for (LayerParameter& layer : *reshaped.mutable_layer()) {
    if (layer.blobs_size() > 0) layer.mutable_blobs(0)->mutable_shape()->set_dim(0, 7);
  }
  Write(binary_dir / "other_shape.kessramodel", Binary(reshaped));

  const fs::path h5 = hdf5_dir / "small.kessramodel.h5";
  net.ToHDF5(h5.string(), true);
  WriteWithVariants(hdf5_dir, h5.filename().string(), Read(h5));
}

// The weights a state names live beside it, so the corpus names files that
// exist wherever it was generated.
void SolverStates(const fs::path& dir, SolverParameter_SnapshotFormat format,
                  const std::string& state_suffix) {
  std::unique_ptr<Solver<float>> solver(
      SolverRegistry<float>::CreateSolver(fuzz::SmallSolver(format, (dir / "small").string())));
  solver->Step(2);
  solver->Snapshot();
  const fs::path state = dir / ("small_iter_2" + state_suffix);
  WriteWithVariants(dir, state.filename().string(), Read(state));
  if (format == SolverParameter_SnapshotFormat_BINARYPROTO) {
    SolverState parsed;
    CHECK(ReadProtoFromBinaryFile(state.string(), &parsed));
    parsed.clear_learned_net();
    Write(dir / "no_weights.solverstate", Binary(parsed));
    parsed.mutable_history()->RemoveLast();
    Write(dir / "short_history.solverstate", Binary(parsed));
  }
}

void MeanFiles(const fs::path& dir) {
  Blob<float> mean(std::vector<int>{1, 3, 2, 2});
  for (int i = 0; i < mean.count(); ++i) mean.mutable_cpu_data()[i] = 0.25f * i;
  BlobProto proto;
  mean.ToProto(&proto);
  WriteWithVariants(dir, "mean.binaryproto", Binary(proto));
  BlobProto legacy;
  legacy.set_num(1);
  legacy.set_channels(2);
  legacy.set_height(1);
  legacy.set_width(2);
  for (int i = 0; i < 4; ++i) legacy.add_data(i);
  Write(dir / "legacy.binaryproto", Binary(legacy));
  BlobProto doubles;
  doubles.mutable_shape()->add_dim(3);
  for (int i = 0; i < 3; ++i) doubles.add_double_data(i);
  Write(dir / "double.binaryproto", Binary(doubles));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: %s corpus_dir\n", argv[0]);
    return 1;
  }
  google::InitGoogleLogging(argv[0]);
  FLAGS_minloglevel = google::GLOG_WARNING;
  Kessra::set_mode(Kessra::CPU);
  const fs::path root(argv[1]);
  fs::remove_all(root);
  const char* targets[] = {"net_description", "solver_description", "weights_binary",
                           "weights_hdf5", "solver_state_binary", "solver_state_hdf5",
                           "mean_file"};
  for (const char* target : targets) fs::create_directories(root / target);
  NetDescriptions(root / "net_description");
  SolverDescriptions(root / "solver_description");
  Weights(root / "weights_binary", root / "weights_hdf5");
  SolverStates(root / "solver_state_binary", SolverParameter_SnapshotFormat_BINARYPROTO,
               ".solverstate");
  SolverStates(root / "solver_state_hdf5", SolverParameter_SnapshotFormat_HDF5,
               ".solverstate.h5");
  MeanFiles(root / "mean_file");
  std::printf("Seed corpus written under %s\n", root.c_str());
  return 0;
}
