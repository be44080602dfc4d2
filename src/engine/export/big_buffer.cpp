#include "engine/export/big_buffer.hpp"

namespace nightloom::exporting {

void* big_alloc(std::size_t bytes) {
  // Plain malloc: asking for transparent huge pages (MADV_HUGEPAGE) made
  // the kernel compact memory on first touch, which under memory pressure
  // cost seconds instead of saving page faults.
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace nightloom::exporting
