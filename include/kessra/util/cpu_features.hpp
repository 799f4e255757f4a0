// The instruction sets the project's CPU loops choose between.
//
// Every x86-64 has SSE2, which the default build targets. A loop that pays
// for wider registers is compiled twice, once for the default target and
// once for AVX2, and RunCpuLoop picks one copy per call: the AVX2 copy when
// the processor has AVX2 and the switch KESSRA_CPU_PORTABLE in the
// environment does not ask for the portable loops (1, true, yes or on does).
// Both copies compute the same values in the same order, so the choice
// changes speed, never results; the setting lets the portable copies be
// tested on machines with AVX2 too. Hand-written AVX2 kernels are chosen by
// CpuLoopsUseAvx2() the same way.
#ifndef KESSRA_UTIL_CPU_FEATURES_HPP_
#define KESSRA_UTIL_CPU_FEATURES_HPP_

namespace kessra {

// True when the processor has AVX2 and KESSRA_CPU_PORTABLE does not turn the
// AVX2 loops off. The processor and the setting are read once, on the first
// call; later changes of the environment have no effect.
bool CpuLoopsUseAvx2();

// Whether KESSRA_CPU_PORTABLE asks for the portable loops now, read as every
// switch is (kessra_threads/settings.hpp): a refused value asks for nothing
// and is logged once.
bool CpuPortableRequested();

}  // namespace kessra

// KESSRA_CPU_INLINE marks a loop body, and whatever it calls that is to be
// compiled with it, for inlining into each copy RunCpuLoop makes; it goes
// after `inline` on a function and after the parameter list on a lambda.
// KESSRA_CPU_X86 is defined where AVX2 copies are compiled; elsewhere
// RunCpuLoop runs the portable loop alone. nvcc does not compile the files
// that use these.
#if defined(__GNUC__)
#define KESSRA_CPU_INLINE __attribute__((always_inline))
#else
#define KESSRA_CPU_INLINE
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__CUDACC__)
#define KESSRA_CPU_X86 1
#define KESSRA_TARGET_AVX2 __attribute__((target("avx2")))
#endif

namespace kessra {

#if defined(KESSRA_CPU_X86)
// The AVX2 copy of a loop: `loop` (a lambda marked KESSRA_CPU_INLINE) and
// the bodies it inlines are compiled here for AVX2.
template <typename Loop>
KESSRA_TARGET_AVX2 __attribute__((noinline)) void RunCpuLoopAvx2(
    const Loop& loop) {
  loop();
}
#endif

// The portable copy, out of line too, so that the two copies of a loop are
// compiled alike.
template <typename Loop>
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void RunCpuLoopPortable(const Loop& loop) {
  loop();
}

// Runs loop() compiled for the instruction set CpuLoopsUseAvx2() chooses.
template <typename Loop>
inline void RunCpuLoop(const Loop& loop) {
#if defined(KESSRA_CPU_X86)
  if (CpuLoopsUseAvx2()) {
    RunCpuLoopAvx2(loop);
    return;
  }
#endif
  RunCpuLoopPortable(loop);
}

}  // namespace kessra

#endif  // KESSRA_UTIL_CPU_FEATURES_HPP_
