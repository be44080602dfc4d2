#include "util/huge_page_block.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <utility>

namespace nightloom::util {

namespace {

constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

#ifdef MADV_POPULATE_WRITE
constexpr int populate_write = MADV_POPULATE_WRITE;
#else
constexpr int populate_write = 23;  // Linux 5.14 and later
#endif

}  // namespace

std::optional<HugePageBlock> HugePageBlock::create(std::size_t bytes) {
  HugePageBlock block;
  if (bytes == 0) return block;
  if (bytes > SIZE_MAX - 2 * huge_page_bytes) return std::nullopt;
  const std::size_t mapped = (bytes + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes;
  // Mapped with a huge page of slack, then trimmed to a 2 MiB boundary, so
  // that every huge page of the block can be one.
  const std::size_t reserve = mapped + huge_page_bytes;
  void* p = ::mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return std::nullopt;
  auto* const base = static_cast<std::byte*>(p);
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(base);
  const std::size_t lead = (huge_page_bytes - at % huge_page_bytes) % huge_page_bytes;
  if (lead > 0) ::munmap(base, lead);
  if (reserve - lead > mapped) ::munmap(base + lead + mapped, reserve - lead - mapped);
  block.data_ = base + lead;
  block.size_ = bytes;
  block.mapped_ = mapped;
#ifdef MADV_HUGEPAGE
  (void)::madvise(block.data_, mapped, MADV_HUGEPAGE);  // a refusal changes nothing
#endif
  return block;
}

HugePageBlock::HugePageBlock(HugePageBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

HugePageBlock& HugePageBlock::operator=(HugePageBlock&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, mapped_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

HugePageBlock::~HugePageBlock() {
  if (data_ != nullptr) ::munmap(data_, mapped_);
}

void HugePageBlock::release(std::size_t offset, std::size_t bytes) noexcept {
  if (data_ == nullptr || offset >= mapped_) return;
  const std::size_t end = bytes > mapped_ - offset ? mapped_ : offset + bytes;
  // Whole huge pages only: giving back part of one would split it.
  const std::size_t lo = (offset + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes;
  const std::size_t hi = end / huge_page_bytes * huge_page_bytes;
  if (lo >= hi) return;
  (void)::madvise(data_ + lo, hi - lo, MADV_DONTNEED);
}

bool HugePageBlock::populate(std::size_t offset, std::size_t bytes) noexcept {
  if (data_ == nullptr || offset >= mapped_ || bytes == 0) return data_ != nullptr;
  const std::size_t end = bytes > mapped_ - offset ? mapped_ : offset + bytes;
  // madvise takes page-aligned starts; the block itself starts on one.
  constexpr std::size_t page = 4096;
  const std::size_t lo = offset / page * page;
  // A plain touch loop would race with the writers; without the call the
  // pages simply fault in when written.
  return ::madvise(data_ + lo, end - lo, populate_write) == 0;
}

}  // namespace nightloom::util
