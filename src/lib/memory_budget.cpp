#include "lib/memory_budget.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace nightloom {
namespace {

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

/// NIGHTLOOM_PICTURE_BUDGET_MB as bytes, when it is a whole number above 0.
std::optional<std::uint64_t> budget_from_environment() {
  const char* text = std::getenv("NIGHTLOOM_PICTURE_BUDGET_MB");
  if (text == nullptr) return std::nullopt;
  std::uint64_t mb = 0;
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, mb);
  if (ec != std::errc() || ptr != end || mb == 0) return std::nullopt;
  return sat_mul(mb, std::uint64_t{1} << 20);
}

}  // namespace

std::uint64_t picture_budget_bytes(const MemoryStatus& status) {
  const std::uint64_t total = status.total_bytes.value_or(assumed_machine_bytes);
  return std::max(total / 4, min_picture_budget_bytes);
}

std::uint64_t picture_budget_bytes() {
  if (const auto replaced = budget_from_environment()) return *replaced;
  // The machine's memory does not change while the program runs.
  static const std::uint64_t machine = picture_budget_bytes(read_memory_status());
  return machine;
}

std::uint64_t picture_cost_bytes(const PictureShape& shape) {
  const std::uint64_t per_pixel =
      sat_add(shape.decoded_bytes_per_pixel, sat_mul(4, sat_add(shape.planes, first_copy_planes)));
  return sat_mul(sat_mul(shape.width, shape.height), per_pixel);
}

std::string describe_bytes(std::uint64_t bytes) {
  constexpr double kGb = 1e9;
  constexpr double kMb = 1e6;
  const auto b = static_cast<double>(bytes);
  if (b >= kGb) return fmt::format("{:.1f} GB", b / kGb);
  if (b >= kMb) return fmt::format("{:.0f} MB", b / kMb);
  return fmt::format("{} bytes", bytes);
}

std::expected<void, std::string> check_memory_budget(std::uint64_t width, std::uint64_t height,
                                                     std::uint64_t cost_bytes, std::uint64_t budget) {
  if (cost_bytes <= budget) return {};
  return std::unexpected(fmt::format(
      "the picture is {}x{} pixels: reading it would take about {}, more than the {} one "
      "picture may take on this machine",
      width, height, describe_bytes(cost_bytes), describe_bytes(budget)));
}

std::expected<void, std::string> check_memory_budget(std::uint64_t width, std::uint64_t height,
                                                     std::uint64_t cost_bytes) {
  return check_memory_budget(width, height, cost_bytes, picture_budget_bytes());
}

std::expected<void, std::string> check_picture_budget(const PictureShape& shape,
                                                      std::uint64_t budget) {
  return check_memory_budget(shape.width, shape.height, picture_cost_bytes(shape), budget);
}

std::expected<void, std::string> check_picture_budget(const PictureShape& shape) {
  return check_picture_budget(shape, picture_budget_bytes());
}

}  // namespace nightloom
