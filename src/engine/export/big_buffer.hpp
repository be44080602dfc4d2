// Storage for the large sample buffers of the writers (tens to hundreds of
// megabytes, written once in full): uninitialised, never zero-filled, from
// the shared allocate-for-overwrite helper.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

#include "util/overwrite_buffer.hpp"

namespace nightloom::exporting {

struct OverwriteDeleter {
  void operator()(void* p) const noexcept { util::deallocate_for_overwrite(p); }
};

template <class T>
using BigBuffer = std::unique_ptr<T[], OverwriteDeleter>;

/// Uninitialised storage for `count` values of T; throws std::bad_alloc
/// when memory is exhausted, as new[] does.
template <class T>
[[nodiscard]] BigBuffer<T> make_big_buffer(std::size_t count) {
  if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
  const std::size_t bytes = count == 0 ? sizeof(T) : count * sizeof(T);
  return BigBuffer<T>(static_cast<T*>(util::allocate_for_overwrite(bytes, alignof(T))));
}

}  // namespace nightloom::exporting
