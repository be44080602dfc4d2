#include "util/overwrite_buffer.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace nightloom::util {

namespace {

constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

// True when the kernel gives huge pages to regions that ask for them. Read
// once; the setting is the administrator's and does not change under us.
bool huge_pages_on_request() {
  static const bool on = [] {
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string line;
    std::getline(in, line);
    return line.find("[always]") != std::string::npos || line.find("[madvise]") != std::string::npos;
  }();
  return on;
}

}  // namespace

void* allocate_for_overwrite(std::size_t bytes, std::size_t alignment) {
  if (bytes == 0) bytes = 1;
  alignment = std::max(alignment, alignof(std::max_align_t));
  const bool huge = bytes >= huge_page_min_bytes;
  if (huge) alignment = std::max(alignment, huge_page_bytes);
  void* p = nullptr;
  if (::posix_memalign(&p, alignment, bytes) != 0) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  // Only whole huge pages inside the block are offered; a refusal changes nothing.
  if (huge && huge_pages_on_request()) {
    const std::size_t whole = bytes / huge_page_bytes * huge_page_bytes;
    (void)::madvise(p, whole, MADV_HUGEPAGE);
  }
#endif
  return p;
}

void deallocate_for_overwrite(void* p) noexcept { std::free(p); }

}  // namespace nightloom::util
