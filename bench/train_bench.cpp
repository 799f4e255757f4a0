// Training throughput of two reference networks through the SGD solver in
// CPU mode, in images per second, in the form the comparison script reads:
//   TRAIN net=conv threads=1 images/s 1878
// after a line that names the libraries the products ran on and the
// instruction sets they picked.
//
//   train_bench [--net conv|mlp|all] [--threads 1] [--iters 100] [--reps 5]
//               [--profile]
//
// --profile also prints each layer's forward and backward time per step.
//
// Without --threads the run uses the framework's defaults on every core the
// process may use; --threads 1 runs the workers and BLAS on one thread. The
// batches are random pixels scaled by 1/256 held in memory and copied into
// the input blobs before each step, so that no file is read while timing.
#include <google/protobuf/text_format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/layer_factory.hpp"
#include "kessra/net.hpp"
#include "kessra/sgd_solvers.hpp"
#include "kessra/solver_factory.hpp"
#include "kessra/util/cpu_workers.hpp"
#include "kessra/util/gemm_route.hpp"
#include "kessra/util/math_functions.hpp"

namespace {

const char* const kSolver =
    "type: 'SGD' base_lr: 0.01 momentum: 0.9 weight_decay: 0.0005 "
    "lr_policy: 'fixed' max_iter: 1000000000 display: 0 ";

// Weights uniform in +-sqrt(3 / fan_in), biases 0.
std::string Fillers() {
  return "weight_filler { type: 'xavier' } "
         "bias_filler { type: 'constant' value: 0 }";
}

std::string InnerProduct(const std::string& name, const std::string& bottom,
                         int outputs) {
  return "layer { name: '" + name + "' type: 'InnerProduct' bottom: '" +
         bottom + "' top: '" + name +
         "' inner_product_param { num_output: " + std::to_string(outputs) +
         " " + Fillers() + " } } ";
}

std::string Relu(const std::string& blob) {
  return "layer { name: 'relu_" + blob + "' type: 'ReLU' bottom: '" + blob +
         "' top: '" + blob + "' } ";
}

std::string Inputs(int batch) {
  return "input: 'data' input_shape { dim: " + std::to_string(batch) +
         " dim: 1 dim: 28 dim: 28 } input: 'label' input_shape { dim: " +
         std::to_string(batch) + " } ";
}

std::string Loss(const std::string& bottom) {
  return "layer { name: 'loss' type: 'SoftmaxWithLoss' bottom: '" + bottom +
         "' bottom: 'label' top: 'loss' } ";
}

// input 784 -> InnerProduct 512 -> ReLU -> InnerProduct 256 -> ReLU
// -> InnerProduct 10 -> SoftmaxWithLoss.
std::string MlpNet(int batch) {
  return Inputs(batch) + InnerProduct("ip1", "data", 512) + Relu("ip1") +
         InnerProduct("ip2", "ip1", 256) + Relu("ip2") +
         InnerProduct("ip3", "ip2", 10) + Loss("ip3");
}

std::string Convolution(const std::string& name, const std::string& bottom,
                        int outputs) {
  return "layer { name: '" + name + "' type: 'Convolution' bottom: '" + bottom +
         "' top: '" + name +
         "' convolution_param { num_output: " + std::to_string(outputs) +
         " kernel_size: 5 stride: 1 " + Fillers() + " } } ";
}

std::string MaxPool(const std::string& name, const std::string& bottom) {
  return "layer { name: '" + name + "' type: 'Pooling' bottom: '" + bottom +
         "' top: '" + name +
         "' pooling_param { pool: MAX kernel_size: 2 stride: 2 } } ";
}

// input 1x28x28 -> Convolution 20 5x5 -> MAX pool 2x2/2 -> Convolution 50 5x5
// -> MAX pool 2x2/2 -> InnerProduct 500 -> ReLU -> InnerProduct 10
// -> SoftmaxWithLoss.
std::string ConvNet(int batch) {
  return Inputs(batch) + Convolution("conv1", "data", 20) +
         MaxPool("pool1", "conv1") + Convolution("conv2", "pool1", 50) +
         MaxPool("pool2", "conv2") + InnerProduct("ip1", "pool2", 500) +
         Relu("ip1") + InnerProduct("ip2", "ip1", 10) + Loss("ip2");
}

bool Registered(const char* type) {
  return kessra::LayerRegistry<float>::Registry().count(type) != 0;
}

const char* Arg(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

long PeakResidentKb() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Trains `kind` for a warm-up of 20 steps and then `reps` timed runs of
// `iters` steps; prints the median rate.
void Train(const std::string& kind, int threads, int iters, int reps,
           bool profile) {
  const int batch = kind == "conv" ? 64 : 100;
  kessra::SolverParameter param;
  const std::string text = std::string(kSolver) + "net_param { " +
                           (kind == "conv" ? ConvNet(batch) : MlpNet(batch)) +
                           "}";
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &param));
  kessra::Kessra::set_random_seed(1);
  std::unique_ptr<kessra::Solver<float>> solver(
      kessra::SolverRegistry<float>::CreateSolver(param));
  kessra::Net<float>* net = solver->net().get();
  kessra::Blob<float>* data = net->blob_by_name("data").get();
  kessra::Blob<float>* label = net->blob_by_name("label").get();

  const int pixels = 28 * 28;
  const int images = 12000;
  std::mt19937 gen(1);
  std::uniform_int_distribution<int> pixel(0, 255), digit(0, 9);
  std::vector<float> all_pixels(static_cast<size_t>(images) * pixels);
  std::vector<float> all_labels(images);
  for (float& v : all_pixels) v = static_cast<float>(pixel(gen)) / 256.0f;
  for (float& v : all_labels) v = static_cast<float>(digit(gen));

  int pos = 0;
  auto step = [&] {
    kessra::kessra_copy(batch * pixels,
                        &all_pixels[static_cast<size_t>(pos) * pixels],
                        data->mutable_cpu_data());
    kessra::kessra_copy(batch, &all_labels[pos], label->mutable_cpu_data());
    solver->Step(1);
    pos = (pos + batch) % (images - batch);
  };
  for (int i = 0; i < 20; ++i) step();
  std::vector<double> rates;
  for (int r = 0; r < reps; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < iters; ++i) step();
    const std::chrono::duration<double> took =
        std::chrono::steady_clock::now() - start;
    rates.push_back(iters * batch / took.count());
  }
  if (profile) {
    // Where a step's time goes: each layer's forward and backward, and the
    // rest of the solver's step (clearing the gradients, the update).
    const auto& layers = net->layers();
    const int n = static_cast<int>(layers.size());
    std::vector<double> forward(n), backward(n);
    double whole = 0;
    typedef std::chrono::steady_clock Clock;
    for (int i = 0; i < iters; ++i) {
      const auto start = Clock::now();
      step();
      whole += std::chrono::duration<double>(Clock::now() - start).count();
      for (int l = 0; l < n; ++l) {
        const auto t0 = Clock::now();
        net->ForwardFromTo(l, l);
        forward[l] += std::chrono::duration<double>(Clock::now() - t0).count();
      }
      for (int l = n - 1; l >= 0; --l) {
        const auto t0 = Clock::now();
        net->BackwardFromTo(l, l);
        backward[l] += std::chrono::duration<double>(Clock::now() - t0).count();
      }
    }
    double layer_sum = 0;
    for (int l = 0; l < n; ++l) {
      std::printf("LAYER net=%s %-10s forward_us %8.1f backward_us %8.1f\n",
                  kind.c_str(), layers[l]->layer_param().name().c_str(),
                  1e6 * forward[l] / iters, 1e6 * backward[l] / iters);
      layer_sum += forward[l] + backward[l];
    }
    std::printf("STEP net=%s step_us %8.1f layers_us %8.1f\n", kind.c_str(),
                1e6 * whole / iters, 1e6 * layer_sum / iters);
  }
  std::sort(rates.begin(), rates.end());
  std::printf("TRAIN net=%s threads=%d images/s %.0f\n", kind.c_str(), threads,
              rates[rates.size() / 2]);
  std::printf("PEAK net=%s threads=%d resident_kb %ld\n", kind.c_str(), threads,
              PeakResidentKb());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = Arg(argc, argv, "--net", "all");
  const int iters = std::max(1, std::atoi(Arg(argc, argv, "--iters", "100")));
  const int reps = std::max(1, std::atoi(Arg(argc, argv, "--reps", "5")));
  const char* threads_arg = Arg(argc, argv, "--threads", nullptr);
  bool profile = false;
  for (int i = 1; i < argc; ++i)
    profile |= std::strcmp(argv[i], "--profile") == 0;
  if (threads_arg != nullptr) {
    // The worker count reads OMP_NUM_THREADS at every pass; BLAS read its
    // own setting when the library loaded, so it is set here as well.
    setenv("OMP_NUM_THREADS", threads_arg, 1);
    openblas_set_num_threads(std::max(1, std::atoi(threads_arg)));
  }
  const int threads = kessra::CpuWorkerCount();
  kessra::Kessra::set_mode(kessra::Kessra::CPU);
  std::printf("LIBRARIES %s\n", kessra::GemmLibraries().c_str());
  if (which == "conv" || which == "all") {
    if (Registered("Pooling") && Registered("Convolution")) {
      Train("conv", threads, iters, reps, profile);
    } else {
      std::printf("SKIP net=conv: layer type Pooling is not registered\n");
    }
  }
  if (which == "mlp" || which == "all")
    Train("mlp", threads, iters, reps, profile);
  return 0;
}
