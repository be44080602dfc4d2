#pragma once

// Marks a function to be built for AVX2 as well as the baseline, the clone
// being picked once when the program loads. Use it only where both clones give
// the same bits. ThreadSanitizer builds keep the baseline only: the clone
// resolver runs while the dynamic loader relocates the program, before the
// sanitizer's runtime is ready, and is itself instrumented.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define NIGHTLOOM_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define NIGHTLOOM_AVX2_CLONES
#endif
