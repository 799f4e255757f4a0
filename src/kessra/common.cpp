#include "kessra/common.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <utility>

namespace kessra {

namespace {

// One context per thread. A thread_local unique_ptr is constant-initialized,
// so load-time initializers of any translation unit may create the context
// before this file's own initializers have run; its destructor deletes the
// context when the thread ends.
thread_local std::unique_ptr<Kessra> thread_instance_;

// Written once per process (the first thread that seeds without cuRAND).
bool g_curand_availability_logged = false;

}  // namespace

Kessra& Kessra::Get() {
  if (!thread_instance_) {
    thread_instance_.reset(new Kessra());
  }
  return *thread_instance_;
}

int64_t cluster_seedgen() {
  int64_t s, seed, pid;
  FILE* f = fopen("/dev/urandom", "rb");
  if (f && fread(&seed, 1, sizeof(seed), f) == sizeof(seed)) {
    fclose(f);
    return seed;
  }

  LOG(INFO) << "System entropy source not available, "
               "using fallback algorithm to generate seed instead.";
  if (f) fclose(f);

  pid = getpid();
  s = time(NULL);
  // Products wrap as unsigned 64-bit arithmetic does; the remainder keeps the
  // dividend's sign and the absolute value comes last.
  const int64_t product = static_cast<int64_t>(static_cast<uint64_t>(pid - 83) *
                                               static_cast<uint64_t>(s) *
                                               static_cast<uint64_t>(64979));
  seed = std::abs(product % 104729);
  return seed;
}

void GlobalInit(int* pargc, char*** pargv) {
  ::gflags::ParseCommandLineFlags(pargc, pargv, true);
  ::google::InitGoogleLogging(*(pargv)[0]);
  ::google::InstallFailureSignalHandler();
}

Kessra::Kessra()
    : cublas_handle_(NULL),
      curand_generator_(NULL),
      random_generator_(),
      mode_(Kessra::CPU),
      solver_count_(1),
      root_solver_(true) {
  // A machine without a usable GPU still gets a context that computes on the
  // CPU: failures here are logged, not fatal.
  if (cublasCreate_v2(&cublas_handle_) != CUBLAS_STATUS_SUCCESS) {
    LOG(ERROR) << "Cannot create Cublas handle. Cublas won't be available.";
  }
  if (curandCreateGenerator(&curand_generator_, CURAND_RNG_PSEUDO_DEFAULT) !=
          CURAND_STATUS_SUCCESS ||
      curandSetPseudoRandomGeneratorSeed(
          curand_generator_, static_cast<unsigned long long>(  // NOLINT
                                 cluster_seedgen())) != CURAND_STATUS_SUCCESS) {
    LOG(ERROR) << "Cannot create Curand generator. Curand won't be available.";
  }
}

Kessra::~Kessra() {
  ScopedLoggingChecks logging;
  if (cublas_handle_) CUBLAS_CHECK(cublasDestroy_v2(cublas_handle_));
  if (curand_generator_) {
    CURAND_CHECK(curandDestroyGenerator(curand_generator_));
  }
}

void Kessra::set_random_seed(const unsigned int seed) {
  // cuRAND seed
  if (Get().curand_generator_) {
    CURAND_CHECK(curandSetPseudoRandomGeneratorSeed(
        curand_generator(), static_cast<unsigned long long>(seed)));  // NOLINT
    CURAND_CHECK(curandSetGeneratorOffset(curand_generator(), 0));
  } else {
    if (!g_curand_availability_logged) {
      LOG(ERROR) << "Curand not available. Skipping setting the curand seed.";
      g_curand_availability_logged = true;
    }
  }
  // host seed
  Get().random_generator_.reset(new RNG(seed));
}

// A device that does not exist, or handles that cannot be made on the new
// device, are refused before anything changes: the thread keeps its device
// and its handles, and the session can go on with them.
void Kessra::SetDevice(const int device_id) {
  int current_device;
  CUDA_CHECK(cudaGetDevice(&current_device));
  if (current_device == device_id) {
    return;
  }
  int device_count = 0;
  CUDA_CHECK(cudaGetDeviceCount(&device_count));
  if (device_id < 0 || device_id >= device_count) {
    CUDA_CHECK(cudaErrorInvalidDevice);
  }
  // The device becomes current before the context is touched, so a thread
  // without a context creates it on the new device.
  CUDA_CHECK(cudaSetDevice(device_id));
  Kessra& context = Get();
  cublasHandle_t cublas_handle = NULL;
  curandGenerator_t curand_generator = NULL;
  cublasStatus_t cublas_status = cublasCreate_v2(&cublas_handle);
  curandStatus_t curand_status = CURAND_STATUS_SUCCESS;
  if (cublas_status == CUBLAS_STATUS_SUCCESS) {
    curand_status =
        curandCreateGenerator(&curand_generator, CURAND_RNG_PSEUDO_DEFAULT);
  }
  if (curand_status == CURAND_STATUS_SUCCESS &&
      cublas_status == CUBLAS_STATUS_SUCCESS) {
    curand_status = curandSetPseudoRandomGeneratorSeed(
        curand_generator,
        static_cast<unsigned long long>(cluster_seedgen()));  // NOLINT
  }
  if (cublas_status != CUBLAS_STATUS_SUCCESS ||
      curand_status != CURAND_STATUS_SUCCESS) {
    if (curand_generator) curandDestroyGenerator(curand_generator);
    if (cublas_handle) cublasDestroy_v2(cublas_handle);
    static_cast<void>(cudaSetDevice(current_device));
    CUBLAS_CHECK(cublas_status);
    CURAND_CHECK(curand_status);
  }
  // The new handles are in place before the old ones are released, so that a
  // failed release never leaves a destroyed handle behind for later use.
  std::swap(context.cublas_handle_, cublas_handle);
  std::swap(context.curand_generator_, curand_generator);
  if (cublas_handle) CUBLAS_CHECK(cublasDestroy_v2(cublas_handle));
  if (curand_generator) CURAND_CHECK(curandDestroyGenerator(curand_generator));
}

void Kessra::DeviceQuery() {
  cudaDeviceProp prop;
  int device;
  if (cudaSuccess != cudaGetDevice(&device)) {
    // The failure is the answer, not an error for the thread's next check.
    static_cast<void>(cudaGetLastError());
    printf("No cuda device present.\n");
    return;
  }
  CUDA_CHECK(cudaGetDeviceProperties(&prop, device));
  // Fields that newer runtimes no longer keep in the properties struct are
  // read as attributes.
  int clock_rate = 0, gpu_overlap = 0, exec_timeout = 0;
  CUDA_CHECK(cudaDeviceGetAttribute(&clock_rate, cudaDevAttrClockRate, device));
  CUDA_CHECK(
      cudaDeviceGetAttribute(&gpu_overlap, cudaDevAttrGpuOverlap, device));
  CUDA_CHECK(cudaDeviceGetAttribute(&exec_timeout, cudaDevAttrKernelExecTimeout,
                                    device));
  LOG(INFO) << "Device id:                     " << device;
  LOG(INFO) << "Major revision number:         " << prop.major;
  LOG(INFO) << "Minor revision number:         " << prop.minor;
  LOG(INFO) << "Name:                          " << prop.name;
  LOG(INFO) << "Total global memory:           "
            << static_cast<uint64_t>(prop.totalGlobalMem);
  LOG(INFO) << "Total shared memory per block: "
            << static_cast<uint64_t>(prop.sharedMemPerBlock);
  LOG(INFO) << "Total registers per block:     " << prop.regsPerBlock;
  LOG(INFO) << "Warp size:                     " << prop.warpSize;
  LOG(INFO) << "Maximum memory pitch:          "
            << static_cast<uint64_t>(prop.memPitch);
  LOG(INFO) << "Maximum threads per block:     " << prop.maxThreadsPerBlock;
  LOG(INFO) << "Maximum dimension of block:    " << prop.maxThreadsDim[0]
            << ", " << prop.maxThreadsDim[1] << ", " << prop.maxThreadsDim[2];
  LOG(INFO) << "Maximum dimension of grid:     " << prop.maxGridSize[0] << ", "
            << prop.maxGridSize[1] << ", " << prop.maxGridSize[2];
  LOG(INFO) << "Clock rate:                    " << clock_rate;
  LOG(INFO) << "Total constant memory:         "
            << static_cast<uint64_t>(prop.totalConstMem);
  LOG(INFO) << "Texture alignment:             "
            << static_cast<uint64_t>(prop.textureAlignment);
  LOG(INFO) << "Concurrent copy and execution: "
            << (gpu_overlap ? "Yes" : "No");
  LOG(INFO) << "Number of multiprocessors:     " << prop.multiProcessorCount;
  LOG(INFO) << "Kernel execution timeout:      "
            << (exec_timeout ? "Yes" : "No");
}

class Kessra::RNG::Generator {
 public:
  Generator()
      : rng_(new std::mt19937(static_cast<uint32_t>(cluster_seedgen()))) {}
  explicit Generator(unsigned int seed) : rng_(new std::mt19937(seed)) {}
  std::mt19937* rng() { return rng_.get(); }

 private:
  shared_ptr<std::mt19937> rng_;
};

Kessra::RNG::RNG() : generator_(new Generator()) {}

Kessra::RNG::RNG(unsigned int seed) : generator_(new Generator(seed)) {}

Kessra::RNG::RNG(const RNG& other) : generator_(other.generator_) {}

Kessra::RNG& Kessra::RNG::operator=(const RNG& other) {
  generator_ = other.generator_;
  return *this;
}

void* Kessra::RNG::generator() { return static_cast<void*>(generator_->rng()); }

const char* cublasGetErrorString(cublasStatus_t error) {
  switch (static_cast<int>(error)) {
    case 0: return "CUBLAS_STATUS_SUCCESS";
    case 1: return "CUBLAS_STATUS_NOT_INITIALIZED";
    case 3: return "CUBLAS_STATUS_ALLOC_FAILED";
    case 7: return "CUBLAS_STATUS_INVALID_VALUE";
    case 8: return "CUBLAS_STATUS_ARCH_MISMATCH";
    case 11: return "CUBLAS_STATUS_MAPPING_ERROR";
    case 13: return "CUBLAS_STATUS_EXECUTION_FAILED";
    case 14: return "CUBLAS_STATUS_INTERNAL_ERROR";
    case 15: return "CUBLAS_STATUS_NOT_SUPPORTED";
    case 16: return "CUBLAS_STATUS_LICENSE_ERROR";
  }
  return "Unknown cublas status";
}

const char* curandGetErrorString(curandStatus_t error) {
  switch (static_cast<int>(error)) {
    case 0: return "CURAND_STATUS_SUCCESS";
    case 100: return "CURAND_STATUS_VERSION_MISMATCH";
    case 101: return "CURAND_STATUS_NOT_INITIALIZED";
    case 102: return "CURAND_STATUS_ALLOCATION_FAILED";
    case 103: return "CURAND_STATUS_TYPE_ERROR";
    case 104: return "CURAND_STATUS_OUT_OF_RANGE";
    case 105: return "CURAND_STATUS_LENGTH_NOT_MULTIPLE";
    case 106: return "CURAND_STATUS_DOUBLE_PRECISION_REQUIRED";
    case 201: return "CURAND_STATUS_LAUNCH_FAILURE";
    case 202: return "CURAND_STATUS_PREEXISTING_FAILURE";
    case 203: return "CURAND_STATUS_INITIALIZATION_FAILED";
    case 204: return "CURAND_STATUS_ARCH_MISMATCH";
    case 999: return "CURAND_STATUS_INTERNAL_ERROR";
  }
  return "Unknown curand status";
}

}  // namespace kessra
