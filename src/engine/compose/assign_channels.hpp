// Proposing channel inputs for dropped files: one input per single-plane
// file, three (planes 0, 1, 2) per colour file, each with a slot from its
// filter and file name under the palette, the wavelength its name implies,
// and, under lrgb only, a reordering by wavelength when two inputs share a
// colour slot or a named filter was left unused. Only headers are read.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "engine/compose/channel_input.hpp"
#include "imagebuf/frame_meta.hpp"

namespace nightloom::compose {

/// The inputs of one file given the result of reading its header: one
/// without filter or size when the header could not be read; one for fewer
/// than three channels; three named "{file} (Red|Green|Blue)" otherwise.
/// Slots are unused here; weight 1, no wavelength.
[[nodiscard]] std::vector<ChannelInput> inputs_from_file(const std::string& path,
                                                         const std::expected<FrameMeta, std::string>& header);

/// Slots, wavelengths and the lrgb reordering of a list of inputs, in place.
void propose_slots(std::vector<ChannelInput>& inputs, Palette palette);

/// The proposal for already expanded paths: FITS, XISF and ordinary images
/// only (others are passed over), headers read one after another. Never fails.
[[nodiscard]] std::vector<ChannelInput> assign_channels(const std::vector<std::string>& paths, Palette palette);

}  // namespace nightloom::compose
