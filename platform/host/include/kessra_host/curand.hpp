// The cuRAND host-API subset the framework calls, run on the host.
//
// Every pseudo-random generator type is served by one counter-based
// generator (Philox4x32-10) keyed by the seed, so a sequence is fixed by the
// seed and the offset alone: the same seed with offset 0 gives the same
// values, and offset k skips the first k 32-bit words of that sequence. One
// uniform float or raw value uses one word, a uniform double two; a normal
// pair uses two uniforms (Box-Muller). Outputs must be memory the
// generator's device (the one current at its creation) can reach, else the
// call fails with CURAND_STATUS_LAUNCH_FAILURE as a faulting kernel would.
#ifndef KESSRA_HOST_CURAND_HPP_
#define KESSRA_HOST_CURAND_HPP_

#include <cstddef>

#include "kessra_host/cuda_runtime.hpp"

enum curandStatus {
  CURAND_STATUS_SUCCESS = 0,
  CURAND_STATUS_VERSION_MISMATCH = 100,
  CURAND_STATUS_NOT_INITIALIZED = 101,
  CURAND_STATUS_ALLOCATION_FAILED = 102,
  CURAND_STATUS_TYPE_ERROR = 103,
  CURAND_STATUS_OUT_OF_RANGE = 104,
  CURAND_STATUS_LENGTH_NOT_MULTIPLE = 105,
  CURAND_STATUS_DOUBLE_PRECISION_REQUIRED = 106,
  CURAND_STATUS_LAUNCH_FAILURE = 201,
  CURAND_STATUS_PREEXISTING_FAILURE = 202,
  CURAND_STATUS_INITIALIZATION_FAILED = 203,
  CURAND_STATUS_ARCH_MISMATCH = 204,
  CURAND_STATUS_INTERNAL_ERROR = 999
};
typedef enum curandStatus curandStatus_t;

// The pseudo-random generator types; quasi-random types are refused with
// CURAND_STATUS_TYPE_ERROR.
enum curandRngType {
  CURAND_RNG_PSEUDO_DEFAULT = 100,
  CURAND_RNG_PSEUDO_XORWOW = 101,
  CURAND_RNG_PSEUDO_MRG32K3A = 121,
  CURAND_RNG_PSEUDO_MTGP32 = 141,
  CURAND_RNG_PSEUDO_MT19937 = 142,
  CURAND_RNG_PSEUDO_PHILOX4_32_10 = 161
};
typedef enum curandRngType curandRngType_t;

typedef struct curandGenerator_st* curandGenerator_t;

curandStatus_t curandCreateGenerator(curandGenerator_t* generator,
                                     curandRngType_t rng_type);
curandStatus_t curandDestroyGenerator(curandGenerator_t generator);
curandStatus_t curandSetPseudoRandomGeneratorSeed(curandGenerator_t generator,
                                                  unsigned long long seed);
curandStatus_t curandSetGeneratorOffset(curandGenerator_t generator,
                                        unsigned long long offset);
curandStatus_t curandSetStream(curandGenerator_t generator,
                               cudaStream_t stream);

// n raw 32-bit values.
curandStatus_t curandGenerate(curandGenerator_t generator, unsigned int* output,
                              size_t n);
// n values in (0, 1]: never 0, 1 possible.
curandStatus_t curandGenerateUniform(curandGenerator_t generator, float* output,
                                     size_t n);
curandStatus_t curandGenerateUniformDouble(curandGenerator_t generator,
                                           double* output, size_t n);
// n normal values; n must be even (CURAND_STATUS_LENGTH_NOT_MULTIPLE).
curandStatus_t curandGenerateNormal(curandGenerator_t generator, float* output,
                                    size_t n, float mean, float stddev);
curandStatus_t curandGenerateNormalDouble(curandGenerator_t generator,
                                          double* output, size_t n, double mean,
                                          double stddev);

#endif  // KESSRA_HOST_CURAND_HPP_
