// The per-thread execution context and the definitions every source shares.
#ifndef KESSRA_COMMON_HPP_
#define KESSRA_COMMON_HPP_

#include <gflags/gflags.h>
#include <glog/logging.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kessra/util/check.hpp"
#include "kessra/util/device_alternate.hpp"

// Forbids the copy constructor and assignment of a class.
#define DISABLE_COPY_AND_ASSIGN(classname) \
 private:                                  \
  classname(const classname&) = delete;    \
  classname& operator=(const classname&) = delete

// The one family of explicit instantiations for the two element types. A
// template's definitions live in one source; its end instantiates them there:
//
//   INSTANTIATE_CLASS(InnerProductLayer);           // in the .cpp
//   INSTANTIATE_LAYER_GPU_FUNCS(InnerProductLayer);  // in the .cu twin
//   INSTANTIATE_LAYER_CREATOR(GetReLULayer);        // a creator template
//   INSTANTIATE_REGISTRY(LayerKind);                // a kind's registries
//
// A layer whose .cu defines only one GPU pass uses
// INSTANTIATE_LAYER_GPU_FORWARD or INSTANTIATE_LAYER_GPU_BACKWARD instead.

// Every member defined in this source, for float and for double. The guard
// turns a second instantiation of the class in one source into a clear
// redefinition error.
#define INSTANTIATE_CLASS(classname)   \
  char gInstantiationGuard##classname; \
  template class classname<float>;     \
  template class classname<double>

#define INSTANTIATE_LAYER_GPU_FORWARD(classname) \
  template void classname<float>::Forward_gpu(   \
      const std::vector<Blob<float>*>& bottom,   \
      const std::vector<Blob<float>*>& top);     \
  template void classname<double>::Forward_gpu(  \
      const std::vector<Blob<double>*>& bottom,  \
      const std::vector<Blob<double>*>& top)

#define INSTANTIATE_LAYER_GPU_BACKWARD(classname) \
  template void classname<float>::Backward_gpu(   \
      const std::vector<Blob<float>*>& top,       \
      const std::vector<bool>& propagate_down,    \
      const std::vector<Blob<float>*>& bottom);   \
  template void classname<double>::Backward_gpu(  \
      const std::vector<Blob<double>*>& top,      \
      const std::vector<bool>& propagate_down,    \
      const std::vector<Blob<double>*>& bottom)

#define INSTANTIATE_LAYER_GPU_FUNCS(classname) \
  INSTANTIATE_LAYER_GPU_FORWARD(classname);    \
  INSTANTIATE_LAYER_GPU_BACKWARD(classname)

// Both registries of a kind of product (see kessra/registry.hpp), in the
// kind's source.
#define INSTANTIATE_REGISTRY(kind)                              \
  template class ::kessra::TypeRegistry<::kessra::kind<float>>; \
  template class ::kessra::TypeRegistry<::kessra::kind<double>>

// A layer creator template, as REGISTER_LAYER_CREATOR takes it.
#define INSTANTIATE_LAYER_CREATOR(creator)                             \
  template ::std::shared_ptr<::kessra::Layer<float>> creator<float>(   \
      const ::kessra::LayerParameter& param);                          \
  template ::std::shared_ptr<::kessra::Layer<double>> creator<double>( \
      const ::kessra::LayerParameter& param)

// Marks a path that is not available.
#define NOT_IMPLEMENTED LOG(FATAL) << "Not Implemented Yet"

namespace kessra {

using std::fstream;
using std::ios;
using std::isinf;
using std::isnan;
using std::iterator;
using std::make_pair;
using std::map;
using std::ostringstream;
using std::pair;
using std::set;
using std::shared_ptr;
using std::string;
using std::stringstream;
using std::vector;

// Process-wide initializer of a stand-alone program: parses its flags,
// starts the logging library and installs its failure signal handler.
void GlobalInit(int* pargc, char*** pargv);

// A random seed from the system's entropy source, or from the process id and
// the time when that cannot be read.
int64_t cluster_seedgen();

// The calling thread's context. Every operation is static and acts on the
// context of the calling thread, which is created on first use.
class Kessra {
 public:
  ~Kessra();

  static Kessra& Get();

  // Every int is a Brew, so that a mode outside CPU and GPU reaches the
  // "Unknown kessra mode." check instead of being an invalid value.
  enum Brew : int { CPU = 0, GPU = 1 };

  // A host random generator; copies draw from the same engine.
  class RNG {
   public:
    RNG();
    explicit RNG(unsigned int seed);
    RNG(const RNG&);
    RNG& operator=(const RNG&);
    // The engine, a std::mt19937.
    void* generator();

   private:
    class Generator;
    shared_ptr<Generator> generator_;
  };

  static RNG& rng_stream() {
    if (!Get().random_generator_) {
      Get().random_generator_.reset(new RNG());
    }
    return *(Get().random_generator_);
  }

  static cublasHandle_t cublas_handle() { return Get().cublas_handle_; }
  static curandGenerator_t curand_generator() {
    return Get().curand_generator_;
  }

  static Brew mode() { return Get().mode_; }
  static void set_mode(Brew mode) { Get().mode_ = mode; }
  static void set_random_seed(const unsigned int seed);
  static void SetDevice(const int device_id);
  static void DeviceQuery();
  static int solver_count() { return Get().solver_count_; }
  static void set_solver_count(int val) { Get().solver_count_ = val; }
  static bool root_solver() { return Get().root_solver_; }
  static void set_root_solver(bool val) { Get().root_solver_ = val; }

 protected:
  cublasHandle_t cublas_handle_;
  curandGenerator_t curand_generator_;
  shared_ptr<RNG> random_generator_;
  Brew mode_;
  int solver_count_;
  bool root_solver_;

 private:
  Kessra();
  DISABLE_COPY_AND_ASSIGN(Kessra);
};

}  // namespace kessra

#endif  // KESSRA_COMMON_HPP_
