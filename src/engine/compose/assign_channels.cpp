/*
 * Builds the list of channel inputs for a set of paths and proposes a slot for each.
 * assign_channels hands each accepted file's header result to inputs_from_file and collects what
 * comes back. propose_slots has to run after the whole list is complete, because its reordering by
 * wavelength compares the inputs with one another.
 */
#include "engine/compose/assign_channels.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "engine/compose/filter_lines.hpp"
#include "imagebuf/loader.hpp"

namespace nightloom::compose {

std::vector<ChannelInput> inputs_from_file(const std::string& path,
                                           const std::expected<FrameMeta, std::string>& header) {
  ChannelInput base;
  base.path = lossy_utf8(path);
  base.file_name = path_file_name(path);
  if (!header) return {base};
  base.width = header->width;
  base.height = header->height;
  if (header->channels < 3) {
    base.filter = header->filter;
    return {base};
  }
  static constexpr std::array<std::string_view, 3> kWords = {"Red", "Green", "Blue"};
  std::vector<ChannelInput> out;
  out.reserve(3);
  for (std::uint64_t p = 0; p < 3; ++p) {
    ChannelInput in = base;
    in.file_name = fmt::format("{} ({})", base.file_name, kWords[p]);
    // The plane's colour word replaces the file's own filter, and propose_slots classifies the
    // input from it and the extended name.
    in.filter = std::string(kWords[p]);
    in.plane = p;
    out.push_back(std::move(in));
  }
  return out;
}

void propose_slots(std::vector<ChannelInput>& inputs, Palette palette) {
  for (ChannelInput& in : inputs) {
    in.slot = classify_broadband(in.filter, in.file_name, palette);
    in.wavelength_nm = filter_wavelength(in.filter, in.file_name);
    in.assigned_by_wavelength = false;
  }
  if (palette != Palette::lrgb) return;
  std::array<int, 3> held{};
  bool unplaced = false;
  for (const ChannelInput& in : inputs) {
    if (is_colour_slot(in.slot)) ++held[static_cast<std::size_t>(in.slot)];
    if (in.slot == ChannelSlot::unused && in.wavelength_nm) unplaced = true;
  }
  const bool doubled = std::ranges::any_of(held, [](int n) { return n >= 2; });
  if (!doubled && !unplaced) return;
  std::vector<ChannelInput*> candidates;
  for (ChannelInput& in : inputs) {
    // Inputs that already had a fitting colour slot take part as well; only luminance and inputs
    // without a known wavelength keep their slot.
    if (in.slot != ChannelSlot::luminance && in.wavelength_nm) candidates.push_back(&in);
  }
  if (candidates.size() < 2) return;
  // The longest wavelength comes first, and equal ones keep their list order. Inputs at 501, 673
  // and 656 nm give red to 673, green to 656 and blue to 501; a fourth, shorter one would become
  // unused.
  std::ranges::stable_sort(candidates, [](const ChannelInput* a, const ChannelInput* b) {
    return *a->wavelength_nm > *b->wavelength_nm;
  });
  static constexpr std::array<ChannelSlot, 3> kOrder = {ChannelSlot::red, ChannelSlot::green, ChannelSlot::blue};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    candidates[i]->slot = i < 3 ? kOrder[i] : ChannelSlot::unused;
    // compose() adds its note about mapped hues when an assigned input carries this flag.
    candidates[i]->assigned_by_wavelength = true;
  }
}

std::vector<ChannelInput> assign_channels(const std::vector<std::string>& paths, Palette palette) {
  std::vector<ChannelInput> inputs;
  for (const std::string& path : paths) {
    const auto format = frame_format_of(path);
    if (!format || (*format != FrameFormat::Fits && *format != FrameFormat::Xisf && *format != FrameFormat::Image)) {
      continue;
    }
    auto more = inputs_from_file(path, read_frame_info(path));
    for (auto& in : more) inputs.push_back(std::move(in));
  }
  propose_slots(inputs, palette);
  return inputs;
}

}  // namespace nightloom::compose
