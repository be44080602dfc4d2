// The engine-speed session: 30 mono lights of 3000 x 2000 with 10 darks,
// 10 flats and 10 bias frames, as 16-bit FITS named "{kind}_{nnn}.fits"
// (kinds bias, dark, flat, light). Bias 0.02, dark current 0.004 with 300
// hot pixels, sky 0.08 through 15 % vignetting, sensor noise of 20000
// electrons per unit and 10 electrons of read noise; 700 stars of FWHM 3.2
// px seen through shifts of up to 20 px and turns of up to half a degree.
// The benchmarks of the stacking path write it once and time runs on it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace nightloom::testsupport {

inline constexpr std::size_t kEngineSpeedWidth = 3000;
inline constexpr std::size_t kEngineSpeedHeight = 2000;
inline constexpr std::size_t kEngineSpeedLights = 30;
inline constexpr std::size_t kEngineSpeedCalibration = 10;
inline constexpr double kEngineSpeedFwhm = 3.2;

[[nodiscard]] std::string engine_speed_frame_name(const char* kind, std::size_t i);

/// Writes the session into `dir` (created as needed); exits the process on
/// a write failure.
void write_engine_speed_session(const std::filesystem::path& dir);

}  // namespace nightloom::testsupport
