// The learned models' files: two formats of our own made only of 3x3
// convolution layers, their readers, and the loaders that choose between a
// packed model and a file named by the environment.
//
// Formats:      "NLDN" (a plain chain of layers, the learned denoiser) and
//               "NLUN" (an 11-layer U-Net); after the four magic bytes both
//               hold a little-endian u32 layer count (1..32) and the layer
//               blocks: u32 in, u32 out (each 1..256), in*out*9 f32 weights
//               output-major ((o*in + i)*3 + ky)*3 + kx, out f32 biases.
//               Bytes after the last block are ignored.
// Readers:      check everything before copying: magic, counts, every
//               block's extent against the bytes that remain. A file that
//               passes `parse_unet` or `load_denoiser` has layers that fit
//               one another, so evaluation never reads outside a layer's
//               weights or a plane. The U-Net reader also requires that the
//               skip planes (outputs of layers 1 and 3) have the widths the
//               later layers expect.
// Loaders:      return no model on any failure, without a message; a file
//               override that fails never falls back to the packed model
//               (except for the plain denoiser, whose last candidate is the
//               packed one). A packed slot that holds no model gives no
//               model: no stage may claim a learned pass that did not run.
// Concurrency:  plain functions without shared state; a loaded model is only
//               read afterwards and may be shared among threads.
// Failures:     the readers' sentences below, as plain texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/folders.hpp"

namespace nightloom::learned {

inline constexpr std::uint32_t max_layers = 32;
inline constexpr std::uint32_t max_channels = 256;
inline constexpr std::uint32_t unet_layers = 11;

/// One 3x3 convolution layer.
struct Layer {
  std::uint32_t in_channels = 0;
  std::uint32_t out_channels = 0;
  /// in*out*9 weights, element ((o*in + i)*3 + ky)*3 + kx; ky = 0 is the row above.
  std::vector<float> weights;
  /// One per output channel.
  std::vector<float> biases;
};

/// 1..32 layers; a U-Net has exactly 11.
struct Model {
  std::vector<Layer> layers;
};

inline constexpr std::string_view truncated_message = "the model file is truncated";
inline constexpr std::string_view not_model_message = "not an Nightloom model file";
inline constexpr std::string_view layer_count_message = "an unreasonable layer count";
inline constexpr std::string_view layer_size_message = "an unreasonable layer size";
inline constexpr std::string_view denoiser_planes_message =
    "the model must take one channel and give one";
inline constexpr std::string_view chain_fit_message = "the layers do not fit together";
inline constexpr std::string_view not_unet_message = "not an Nightloom U-Net file";
inline constexpr std::string_view unet_fit_message = "the U-Net's layers do not fit together";

/// Reads an NLDN byte image.
[[nodiscard]] std::expected<Model, std::string> parse_model(std::span<const std::uint8_t> bytes);

/// Reads an NLDN byte image and accepts it only as a plain denoiser (one
/// plane in, one out, each layer's output feeding the next layer's input).
[[nodiscard]] std::expected<Model, std::string> load_denoiser(std::span<const std::uint8_t> bytes);

/// Reads an NLUN byte image and accepts it only as a U-Net of `in_planes`
/// planes in and `out_planes` planes out whose layers fit together.
[[nodiscard]] std::expected<Model, std::string> parse_unet(std::span<const std::uint8_t> bytes,
                                                           std::uint32_t in_planes,
                                                           std::uint32_t out_planes);

/// The byte image of a model in the given format ("NLDN" or "NLUN"). Used to
/// pack trained weights and by tests; the model's layers must hold
/// in*out*9 weights and out biases each.
[[nodiscard]] std::vector<std::uint8_t> write_model(const Model& model, std::string_view magic);

/// The general U-Net (one plane in, one out): none with NIGHTLOOM_LEARNED_OFF,
/// else the file NIGHTLOOM_UNET_MODEL names, else the packed one.
[[nodiscard]] std::optional<Model> load_unet_model();
[[nodiscard]] std::optional<Model> load_unet_model(const EnvLookup& env);

/// The deblur U-Net: NIGHTLOOM_DEBLUR_OFF, NIGHTLOOM_DEBLUR_MODEL, packed.
[[nodiscard]] std::optional<Model> load_deblur_model();
[[nodiscard]] std::optional<Model> load_deblur_model(const EnvLookup& env);

/// How the stacking driver uses the small deblur model; none is "off".
struct DeblurSmallMode {
  bool hybrid = false;
  bool masked = false;
  float strength = 1.0f;  ///< 0..1
};

/// From NIGHTLOOM_TMP_DEBLUR_SMALL: "net", "mask", "hybrid", "hybrid=x",
/// "blend=x"; anything else (or absent) is off.
[[nodiscard]] std::optional<DeblurSmallMode> deblur_small_mode();
[[nodiscard]] std::optional<DeblurSmallMode> deblur_small_mode(const EnvLookup& env);

/// The deblur U-Net for a deep-sky master of `channels` channels, or none.
[[nodiscard]] std::optional<Model> choose_deblur_model(bool deconvolve, bool small_aperture,
                                                       bool suppressed, std::size_t channels);
[[nodiscard]] std::optional<Model> choose_deblur_model(bool deconvolve, bool small_aperture,
                                                       bool suppressed, std::size_t channels,
                                                       const EnvLookup& env);

/// The single-frame U-Net: NIGHTLOOM_SINGLE_FRAME_MODEL, else packed.
[[nodiscard]] std::optional<Model> load_single_frame_model(const EnvLookup& env);

/// The phone-planet U-Net (3 planes in and out): NIGHTLOOM_PHONE_PLANET_MODEL
/// (a regular file of at most `max_unet_file_bytes`), else packed.
[[nodiscard]] std::optional<Model> load_phone_planet_model(const EnvLookup& env);

/// The plain denoiser: the file NIGHTLOOM_LEARNED_MODEL names, then
/// models/denoise.nldn in the application-data folder, then the packed one.
/// A candidate counts only when it is a regular file that reads and passes
/// `load_denoiser`.
[[nodiscard]] std::optional<Model> load_plain_denoiser();
[[nodiscard]] std::optional<Model> load_plain_denoiser(const EnvLookup& env);

/// The whole content of a file; none when it cannot be read.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> read_file_bytes(const std::string& path);

/// The largest model override file read: the size of the largest picture
/// the image reader accepts. Anything bigger is not a model of ours.
inline constexpr std::uint64_t max_model_file_bytes = 75'530'504;

/// Reads a model override file: regular files only (a FIFO, a device or a
/// folder gives none without blocking) of at most `max_bytes`.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> read_model_file(
    const std::string& path, std::uint64_t max_bytes = max_model_file_bytes);

/// The byte image of the largest 11-layer U-Net (256 channels throughout):
/// the cap of a U-Net override whose stage reads no larger model.
inline constexpr std::uint64_t max_unet_file_bytes = 25'963'616;

}  // namespace nightloom::learned
