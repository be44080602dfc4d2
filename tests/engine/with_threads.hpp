// Runs a computation with the data-parallel pool capped at a thread count,
// for comparing one thread against many.
#pragma once

#include "util/parallel.hpp"

namespace nightloom {

template <class Fn>
auto with_threads(int threads, Fn&& fn) {
  par::ThreadLimit limit(threads);
  return fn();
}

}  // namespace nightloom
