// Storage for the large sample buffers of the writers (tens to hundreds of
// megabytes, written once in full): uninitialised, never zero-filled.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

namespace nightloom::exporting {

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

template <class T>
using BigBuffer = std::unique_ptr<T[], FreeDeleter>;

/// Uninitialised storage for `count` values of T; throws std::bad_alloc
/// when memory is exhausted, as new[] does.
[[nodiscard]] void* big_alloc(std::size_t bytes);

template <class T>
[[nodiscard]] BigBuffer<T> make_big_buffer(std::size_t count) {
  if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
  return BigBuffer<T>(static_cast<T*>(big_alloc(count * sizeof(T))));
}

}  // namespace nightloom::exporting
