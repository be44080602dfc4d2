// Fuzz target: the capture-time parsers on arbitrary text and bytes: the
// clock and date parsers, the SER trailer and header routes on the input as
// a file, and the notes and file-name routes on the input read as notes
// lines (its first line is also the file name). Any time found must lie
// in the validity window, and naming it must not fail.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/winjupos/capture_time.hpp"
#include "fuzz_file.hpp"

namespace {

void check(const std::optional<std::int64_t>& t) {
  using namespace nightloom::winjupos;
  if (!t) return;
  if (!in_window(*t)) __builtin_trap();
  if (winjupos_name(*t, "ab", std::string_view("Jup")).size() < 17) __builtin_trap();
  (void)minute_text(*t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nightloom;
  using namespace nightloom::winjupos;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_hhmmss(text);
  (void)parse_digits(text);
  (void)header_frame_rate(text);
  if (const auto t = parse_iso_datetime(text); t && in_window(*t)) check(t);
  const auto stamps = time_span(ser_timestamps(std::span<const std::uint8_t>(data, size)));
  if (stamps) {
    for (std::int64_t v : *stamps) {
      if (!in_window(v)) __builtin_trap();
    }
  }

  CapturePairs section;
  std::size_t start = 0;
  std::string first_line;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (first_line.empty()) first_line = std::string(line);
    if (const std::size_t eq = line.find('='); eq != std::string_view::npos) {
      section.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    start = end + 1;
  }
  const std::vector<CapturePairs> sections{section};
  TimeContext context;
  context.file_name = first_line;
  context.frame_count = size;
  context.position = size % 2 == 0 ? 0.25 : 1.0;
  context.frame_rate = 25.0;
  check(notes_time(sections, context));
  check(name_time(sections, context));

  std::vector<PlanetaryFrameGrade> grades(size % 7);
  for (std::size_t i = 0; i < grades.size(); ++i) {
    grades[i].index = i * 3;
    grades[i].selected = (i % 2) == 0;
  }
  const auto path = fuzz::input_file(data, size, "input.ser");
  check(ser_time(path.string(), grades, context, std::nullopt).time);
  return 0;
}
