#pragma once

// Marks a function to be built for AVX2 as well as the baseline, the clone
// being picked once when the program loads. Use it only where both clones give
// the same bits. ThreadSanitizer builds keep the baseline only: the clone
// resolver runs while the dynamic loader relocates the program, before the
// sanitizer's runtime is ready, and is itself instrumented.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define NIGHTLOOM_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
// The same with an AVX-512 clone as well, for loops that gain from it.
#define NIGHTLOOM_WIDE_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define NIGHTLOOM_AVX2_CLONES
#define NIGHTLOOM_WIDE_CLONES
#endif

// Functions built for AVX2 alone (NIGHTLOOM_AVX2_TARGET), called only when
// nightloom::cpu::has_avx2() says the processor runs them; the caller keeps
// a baseline path giving the same bits. Not in ThreadSanitizer builds, as
// above.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define NIGHTLOOM_HAS_AVX2_TARGET 1
#define NIGHTLOOM_AVX2_TARGET __attribute__((target("avx2")))
// The same for the x86-64-v4 level (AVX-512 F, BW, CD, DQ and VL with
// AVX2, BMI2 and FMA), called only when has_x86_64_v4() says so.
#define NIGHTLOOM_HAS_AVX512_TARGET 1
#define NIGHTLOOM_AVX512_TARGET __attribute__((target("arch=x86-64-v4")))

namespace nightloom::cpu {

/// Whether this processor runs AVX2 code (asked once).
inline bool has_avx2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}

/// Whether this processor runs x86-64-v4 code (asked once).
inline bool has_x86_64_v4() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("x86-64-v4") != 0;
  }();
  return yes;
}

}  // namespace nightloom::cpu
#endif
