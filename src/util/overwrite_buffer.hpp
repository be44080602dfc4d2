// Buffers for memory that is fully written before it is read.
//
// std::vector value-initialises what it allocates: a fresh frame buffer is
// first zero-filled by one thread (faulting in every page), then overwritten
// by the pool. `OverwriteVector<T>` is a std::vector whose growth
// default-initialises instead, so new elements of trivial types hold no
// particular value until written; a size-and-value constructor or assign()
// still fills as usual.
//
// Large blocks (at least `huge_page_min_bytes`) are aligned to 2 MiB and
// offered to transparent huge pages where the system enables them on request
// ("madvise" or "always"): a fresh frame then costs a few faults instead of
// thousands.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace nightloom::util {

/// Blocks from this size on are aligned for and offered to huge pages.
inline constexpr std::size_t huge_page_min_bytes = std::size_t{4} << 20;

/// Raw storage of `bytes` bytes aligned to `alignment` (a power of two);
/// throws std::bad_alloc when the system refuses.
[[nodiscard]] void* allocate_for_overwrite(std::size_t bytes, std::size_t alignment);
/// Returns storage from allocate_for_overwrite.
void deallocate_for_overwrite(void* p) noexcept;

/// An allocator that default-initialises elements constructed without arguments.
template <class T>
class OverwriteAllocator {
 public:
  using value_type = T;

  OverwriteAllocator() noexcept = default;
  template <class U>
  OverwriteAllocator(const OverwriteAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_for_overwrite(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept { deallocate_for_overwrite(p); }

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  friend bool operator==(const OverwriteAllocator&, const OverwriteAllocator<U>&) noexcept {
    return true;
  }
};

/// A vector whose size-only constructor and resize() leave new elements unset.
template <class T>
using OverwriteVector = std::vector<T, OverwriteAllocator<T>>;

}  // namespace nightloom::util
