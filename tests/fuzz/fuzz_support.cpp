#include "fuzz_support.hpp"

#include <glog/logging.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <signal.h>
#include <stdlib.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "kessra/util/check.hpp"

namespace kessra {
namespace fuzz {
namespace {

// The scratch folder, made on first use and removed at exit.
class Scratch {
 public:
  Scratch() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kessra_fuzz_XXXXXX")
            .string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    dir_ = pattern;
    // Failed checks are expected by the thousand; their log lines are noise.
    FLAGS_minloglevel = google::GLOG_FATAL;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

Scratch& scratch() {
  static Scratch instance;
  return instance;
}

// The largest product of the integers in one description that a fuzz run
// builds: every blob's size is a product of some of them.
constexpr double kMaxIntegerProduct = double(1 << 22);

// Multiplies into `product` the integers of `message` that `take` counts,
// stopping once it passes `limit`.
template <typename Take>
void MultiplyIntegers(const google::protobuf::Message& message, double limit,
                      Take take, double* product) {
  using google::protobuf::FieldDescriptor;
  const auto* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    const int count =
        field->is_repeated() ? reflection->FieldSize(message, field) : 1;
    for (int i = 0; i < count && *product <= limit; ++i) {
      const bool rep = field->is_repeated();
      switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
          take(rep ? reflection->GetRepeatedInt32(message, field, i)
                   : reflection->GetInt32(message, field),
               product);
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          take(static_cast<double>(
                   rep ? reflection->GetRepeatedInt64(message, field, i)
                       : reflection->GetInt64(message, field)),
               product);
          break;
        case FieldDescriptor::CPPTYPE_UINT32: {
          const uint32_t value =
              rep ? reflection->GetRepeatedUInt32(message, field, i)
                  : reflection->GetUInt32(message, field);
          // One kernel size serves every spatial axis, up to three of a
          // fuzzed bottom's: the weight holds it to that power.
          const int uses =
              rep && count == 1 && field->name() == "kernel_size" ? 3 : 1;
          for (int use = 0; use < uses; ++use) take(value, product);
          break;
        }
        case FieldDescriptor::CPPTYPE_UINT64:
          take(static_cast<double>(
                   rep ? reflection->GetRepeatedUInt64(message, field, i)
                       : reflection->GetUInt64(message, field)),
               product);
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
          MultiplyIntegers(
              rep ? reflection->GetRepeatedMessage(message, field, i)
                  : reflection->GetMessage(message, field),
              limit, take, product);
          break;
        default: break;
      }
    }
  }
}

// Moves the fuzzer's timeout alarm onto a signal stack of its own. The
// alarm may land in the middle of a product library's generated code, which
// is not bound to leave the stack pointer on the thread's stack; the
// handler's frame would then be written wherever it points, and the address
// sanitizer reports that as an overflow of our memory.
void AlarmOnSignalStack() {
  stack_t current;
  if (sigaltstack(nullptr, &current) != 0) return;
  if ((current.ss_flags & SS_DISABLE) != 0) {
    static std::vector<char> alarm_stack(size_t{1} << 16);
    stack_t own{};
    own.ss_sp = alarm_stack.data();
    own.ss_size = alarm_stack.size();
    if (sigaltstack(&own, nullptr) != 0) return;
  }
  struct sigaction action;
  if (sigaction(SIGALRM, nullptr, &action) != 0) return;
  if ((action.sa_flags & SA_SIGINFO) == 0 &&
      (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN)) {
    return;
  }
  action.sa_flags |= SA_ONSTACK;
  sigaction(SIGALRM, &action, nullptr);
}

}  // namespace

const std::string& ScratchFolder() { return scratch().dir(); }

std::string WriteInput(const uint8_t* data, size_t size,
                       const std::string& suffix) {
  const std::string name = scratch().dir() + "/input" + suffix;
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data),
            static_cast<std::streamsize>(size));
  out.close();
  if (!out) {
    std::perror(name.c_str());
    std::abort();
  }
  return name;
}

void RunAsSession(const std::function<void()>& call) {
  // The fuzzer sets its alarm up before the first input runs.
  static const bool alarm_moved = (AlarmOnSignalStack(), true);
  (void)alarm_moved;
  ScopedThrowingChecks throwing;
  try {
    call();
  } catch (const CheckError& error) {
    // The session reports this one to its user and goes on.
    static const bool verbose = std::getenv("KESSRA_FUZZ_VERBOSE") != nullptr;
    if (verbose) std::fprintf(stderr, "Refused: %s\n", error.what());
  }
}

NetParameter SmallNet() {
  NetParameter param;
  const bool parsed = google::protobuf::TextFormat::ParseFromString(
      "name: 'small' "
      "layer { name: 'data' type: 'DummyData' top: 'data' top: 'label' "
      "  dummy_data_param { shape { dim: 2 dim: 4 } shape { dim: 2 } "
      "    data_filler { type: 'constant' value: 0.5 } "
      "    data_filler { type: 'constant' value: 1 } } } "
      "layer { name: 'ip1' type: 'InnerProduct' bottom: 'data' top: 'ip1' "
      "  inner_product_param { num_output: 3 "
      "    weight_filler { type: 'gaussian' std: 0.1 } } } "
      "layer { name: 'relu' type: 'ReLU' bottom: 'ip1' top: 'ip1' } "
      "layer { name: 'ip2' type: 'InnerProduct' bottom: 'ip1' top: 'ip2' "
      "  inner_product_param { num_output: 2 "
      "    weight_filler { type: 'gaussian' std: 0.1 } } } "
      "layer { name: 'loss' type: 'SoftmaxWithLoss' bottom: 'ip2' bottom: "
      "'label' "
      "  top: 'loss' }",
      &param);
  CHECK(parsed);
  return param;
}

SolverParameter SmallSolver(SolverParameter_SnapshotFormat format,
                            const std::string& prefix) {
  SolverParameter param;
  *param.mutable_net_param() = SmallNet();
  param.set_type("SGD");
  param.set_base_lr(0.1f);
  param.set_lr_policy("step");
  param.set_gamma(0.5f);
  param.set_stepsize(1);
  param.set_momentum(0.9f);
  param.set_max_iter(2);
  param.set_snapshot_format(format);
  param.set_snapshot_prefix(prefix);
  return param;
}

bool ModestDescription(const google::protobuf::Message& message) {
  double product = 1;
  MultiplyIntegers(
      message, kMaxIntegerProduct,
      [](double value, double* product) {
        if (value > 1) *product *= value;
        if (value < -1) *product *= -value;
      },
      &product);
  return product <= kMaxIntegerProduct;
}

bool ModestLayerSettings(const google::protobuf::Message& message) {
  constexpr double kMaxLayerProduct = double(1 << 16);
  double product = 1;
  MultiplyIntegers(
      message, kMaxLayerProduct,
      [](double value, double* product) {
        if (value > 1 && value <= INT_MAX) *product *= value;
      },
      &product);
  return product <= kMaxLayerProduct;
}

}  // namespace fuzz
}  // namespace kessra
