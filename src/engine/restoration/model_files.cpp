/*
 * Turns model bytes into checked layer lists and picks which bytes to use for each learned stage.
 * parse_body reads the layer blocks shared by both formats; load_denoiser and parse_unet then
 * check that the layers connect, and the parsers report failures as text. The loaders look at the
 * environment, read a named file through read_model_file or take a packed slot, and reduce any
 * failure to an empty optional. Overloads without an EnvLookup pass in the process environment.
 */
#include "engine/restoration/model_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/restoration/packed_models.hpp"

namespace nightloom::learned {
namespace {

// Does no bounds check: the caller must have made sure that four bytes exist from `at`. The bytes
// 11, 0, 0, 0 give 11.
std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}

// The size of `out` decides how much is copied, so the caller resizes it first and checks that
// many floats against the bytes left.
void read_f32s(std::span<const std::uint8_t> b, std::size_t at, std::vector<float>& out) {
  // Allocated for overwrite by the copy below; little-endian host assumed
  // and checked, so the bytes are the floats.
  static_assert(std::endian::native == std::endian::little);
  std::memcpy(out.data(), b.data() + at, out.size() * sizeof(float));
}

// The NLDN body from offset 4 (the magic has been checked by the caller).
std::expected<Model, std::string> parse_body(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return std::unexpected(std::string(truncated_message));
  const std::uint32_t count = read_u32(bytes, 4);
  // Checked before the reserve, so a damaged count cannot ask for a huge allocation. Zero is
  // refused too, which lets load_denoiser call front() and back() without a test of its own.
  if (count == 0 || count > max_layers) return std::unexpected(std::string(layer_count_message));
  Model model;
  model.layers.reserve(count);
  std::size_t at = 8;
  for (std::uint32_t l = 0; l < count; ++l) {
    // `at` never passes bytes.size(), because each advance follows a check of the bytes left; that
    // keeps this unsigned subtraction from wrapping.
    if (bytes.size() - at < 8) return std::unexpected(std::string(truncated_message));
    const std::uint32_t in = read_u32(bytes, at);
    const std::uint32_t out = read_u32(bytes, at + 4);
    if (in == 0 || in > max_channels || out == 0 || out > max_channels) {
      return std::unexpected(std::string(layer_size_message));
    }
    at += 8;
    const std::size_t weights = std::size_t{in} * out * 9;
    // Compares whole floats left with floats needed, before any allocation for them. A layer of 1
    // in and 16 out needs 144 weights and 16 biases, so its block takes 8 + 576 + 64 = 648 bytes.
    if ((bytes.size() - at) / 4 < weights) return std::unexpected(std::string(truncated_message));
    Layer layer;
    layer.in_channels = in;
    layer.out_channels = out;
    layer.weights.resize(weights);
    read_f32s(bytes, at, layer.weights);
    at += weights * 4;
    if ((bytes.size() - at) / 4 < out) return std::unexpected(std::string(truncated_message));
    layer.biases.resize(out);
    read_f32s(bytes, at, layer.biases);
    at += std::size_t{out} * 4;
    model.layers.push_back(std::move(layer));
  }
  return model;
}

// The length test comes first so that memcmp cannot read past a short input.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

// Only presence matters, not the value: a switch such as NIGHTLOOM_DEBLUR_OFF set to 0 still
// switches the stage off.
bool present(const EnvLookup& env, std::string_view name) { return env(name).has_value(); }

std::optional<Model> unet_from_file(const std::string& path, std::uint32_t in, std::uint32_t out,
                                    std::uint64_t max_bytes = max_model_file_bytes) {
  const auto bytes = read_model_file(path, max_bytes);
  if (!bytes) return std::nullopt;
  auto model = parse_unet(*bytes, in, out);
  if (!model) return std::nullopt;
  return std::move(*model);
}

std::optional<Model> unet_packed(PackedModel slot, std::uint32_t in, std::uint32_t out) {
  const auto bytes = packed_model(slot);
  if (bytes.empty()) return std::nullopt;
  auto model = parse_unet(bytes, in, out);
  if (!model) return std::nullopt;
  return std::move(*model);
}

// Override file when the variable is present (no fallback on failure), else the packed slot.
std::optional<Model> unet_override_or_packed(const EnvLookup& env, std::string_view variable,
                                             PackedModel slot, std::uint32_t planes,
                                             std::uint64_t max_bytes = max_model_file_bytes) {
  if (const auto path = env(variable)) return unet_from_file(*path, planes, planes, max_bytes);
  return unet_packed(slot, planes, planes);
}

std::optional<Model> denoiser_from_file(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload turns a file system error into a plain "no" instead of an exception,
  // so load_plain_denoiser can go on to its next candidate.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  const auto bytes = read_model_file(path.string());
  if (!bytes) return std::nullopt;
  auto model = load_denoiser(*bytes);
  if (!model) return std::nullopt;
  return std::move(*model);
}

}  // namespace

// Accepts any chain of layers of allowed size; whether neighbours fit one another is checked only
// by load_denoiser.
std::expected<Model, std::string> parse_model(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return std::unexpected(std::string(truncated_message));
  if (!starts_with(bytes, "NLDN")) return std::unexpected(std::string(not_model_message));
  return parse_body(bytes);
}

std::expected<Model, std::string> load_denoiser(std::span<const std::uint8_t> bytes) {
  auto model = parse_model(bytes);
  if (!model) return model;
  const auto& layers = model->layers;
  if (layers.front().in_channels != 1 || layers.back().out_channels != 1) {
    return std::unexpected(std::string(denoiser_planes_message));
  }
  // Written as l + 1 < size to avoid an unsigned subtraction; a model of one layer has no
  // neighbours to compare and passes.
  for (std::size_t l = 0; l + 1 < layers.size(); ++l) {
    if (layers[l].out_channels != layers[l + 1].in_channels) {
      return std::unexpected(std::string(chain_fit_message));
    }
  }
  return model;
}

std::expected<Model, std::string> parse_unet(std::span<const std::uint8_t> bytes,
                                             std::uint32_t in_planes, std::uint32_t out_planes) {
  if (bytes.size() <= 7 || !starts_with(bytes, "NLUN")) {
    return std::unexpected(std::string(not_unet_message));
  }
  auto model = parse_body(bytes);
  if (!model) return model;
  const auto& L = model->layers;
  // Must come before the width checks, which index layers up to L[10].
  if (L.size() != unet_layers) {
    return std::unexpected("a U-Net has 11 layers, this file has " + std::to_string(L.size()));
  }
  // c0 and c1 are the widths of the two skip connections. With c0 = 16, c1 = 32, 32 planes out of
  // layer 5 and 16 out of layer 7, layer 6 must take 32 + 32 = 64 planes and layer 8 must take 16
  // + 16 = 32.
  const std::uint32_t c0 = L[0].out_channels;
  const std::uint32_t c1 = L[2].out_channels;
  // The skip planes are the outputs of layers 1 and 3; requiring their widths
  // to be c0 and c1 is what lets the concatenations below hold exactly the
  // planes layers 6 and 8 have weights for.
  const bool fits = L[0].in_channels == in_planes && L[1].in_channels == c0 && L[1].out_channels == c0 &&
                    L[2].in_channels == c0 && L[3].in_channels == c1 && L[3].out_channels == c1 &&
                    L[4].in_channels == c1 && L[5].in_channels == L[4].out_channels &&
                    L[6].in_channels == L[5].out_channels + c1 &&
                    L[7].in_channels == L[6].out_channels &&
                    L[8].in_channels == L[7].out_channels + c0 &&
                    L[9].in_channels == L[8].out_channels && L[10].in_channels == L[9].out_channels &&
                    L[10].out_channels == out_planes;
  if (!fits) return std::unexpected(std::string(unet_fit_message));
  return model;
}

// Writes the layout parse_body reads, in the same order, so a change to one needs the same change
// in the other. The magic is copied as given and the layer sizes are not checked.
std::vector<std::uint8_t> write_model(const Model& model, std::string_view magic) {
  std::vector<std::uint8_t> out(magic.begin(), magic.end());
  auto put_u32 = [&](std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  };
  // Copies the floats in host byte order, which matches the file format because read_f32s refuses
  // to compile on a host that is not little-endian.
  auto put_f32s = [&](const std::vector<float>& v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(v.data());
    out.insert(out.end(), p, p + v.size() * sizeof(float));
  };
  put_u32(static_cast<std::uint32_t>(model.layers.size()));
  for (const Layer& layer : model.layers) {
    put_u32(layer.in_channels);
    put_u32(layer.out_channels);
    put_f32s(layer.weights);
    put_f32s(layer.biases);
  }
  return out;
}

// Unlike read_model_file, this applies no size cap and no test for a regular file.
std::optional<std::vector<std::uint8_t>> read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::optional<std::vector<std::uint8_t>> read_model_file(const std::string& path, std::uint64_t max_bytes) {
  // Opened without blocking so that a FIFO with no writer cannot stall the
  // render; the type and size are then checked on the open descriptor, so a
  // swap of the path between the check and the read changes nothing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on every return path below.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The cap is applied before the buffer is allocated, so an oversized file costs no memory.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  // A read may deliver fewer bytes than asked, so the loop continues from `done`; a call
  // interrupted by a signal is repeated. Bytes appended after fstat are not read.
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;  // the file shrank while being read
    done += static_cast<std::size_t>(got);
  }
  // Drops the unfilled tail of a file that shrank, so the parser sees a short input rather than
  // zeros posing as weights.
  bytes.resize(done);
  return bytes;
}

std::optional<Model> load_unet_model() { return load_unet_model(process_environment()); }

std::optional<Model> load_unet_model(const EnvLookup& env) {
  if (present(env, "NIGHTLOOM_LEARNED_OFF")) return std::nullopt;
  return unet_override_or_packed(env, "NIGHTLOOM_UNET_MODEL", PackedModel::unet, 1);
}

std::optional<Model> load_deblur_model() { return load_deblur_model(process_environment()); }

std::optional<Model> load_deblur_model(const EnvLookup& env) {
  if (present(env, "NIGHTLOOM_DEBLUR_OFF")) return std::nullopt;
  return unet_override_or_packed(env, "NIGHTLOOM_DEBLUR_MODEL", PackedModel::deblur, 1);
}

std::optional<DeblurSmallMode> deblur_small_mode() { return deblur_small_mode(process_environment()); }

std::optional<DeblurSmallMode> deblur_small_mode(const EnvLookup& env) {
  const auto value = env("NIGHTLOOM_TMP_DEBLUR_SMALL");
  if (!value) return std::nullopt;
  const std::string& v = *value;
  // from_chars takes no leading plus, hence the strip. Unparsable text, trailing characters or NaN
  // mean full strength, and numbers are clamped: "0.4" gives 0.4, "0.4x" gives 1, "1.7" gives 1
  // and "-0.5" gives 0.
  auto strength = [](std::string_view x) {
    if (x.starts_with('+')) x.remove_prefix(1);
    float s = 1.0f;
    const char* end = x.data() + x.size();
    const auto [ptr, ec] = std::from_chars(x.data(), end, s, std::chars_format::general);
    if (ec != std::errc() || ptr != end || !(s == s)) s = 1.0f;
    return std::clamp(s, 0.0f, 1.0f);
  };
  if (v == "net") return DeblurSmallMode{false, false, 1.0f};
  if (v == "mask") return DeblurSmallMode{false, true, 1.0f};
  if (v == "hybrid") return DeblurSmallMode{true, true, 1.0f};
  // The 7 skips "hybrid=" and the 6 below skips "blend=". Plain "hybrid" acts like "hybrid=1", and
  // "mask" like "blend=1".
  if (v.starts_with("hybrid=")) return DeblurSmallMode{true, true, strength(std::string_view(v).substr(7))};
  if (v.starts_with("blend=")) return DeblurSmallMode{false, true, strength(std::string_view(v).substr(6))};
  return std::nullopt;
}

std::optional<Model> choose_deblur_model(bool deconvolve, bool small_aperture, bool suppressed,
                                         std::size_t channels) {
  return choose_deblur_model(deconvolve, small_aperture, suppressed, channels, process_environment());
}

std::optional<Model> choose_deblur_model(bool deconvolve, bool small_aperture, bool suppressed,
                                         std::size_t channels, const EnvLookup& env) {
  if (suppressed || !deconvolve || channels <= 2) return std::nullopt;
  if (!small_aperture) return load_deblur_model(env);
  // For small apertures the model is opt-in: without a recognised mode in
  // NIGHTLOOM_TMP_DEBLUR_SMALL no model is loaded. The off switch is tested here because this path
  // bypasses load_deblur_model.
  if (!deblur_small_mode(env)) return std::nullopt;
  if (present(env, "NIGHTLOOM_DEBLUR_OFF")) return std::nullopt;
  return unet_override_or_packed(env, "NIGHTLOOM_DEBLUR_SMALL_MODEL", PackedModel::deblur_small, 1);
}

std::optional<Model> load_single_frame_model(const EnvLookup& env) {
  return unet_override_or_packed(env, "NIGHTLOOM_SINGLE_FRAME_MODEL", PackedModel::single_frame, 1);
}

// The tighter cap is 8 leading bytes plus 11 blocks of 8 + 2,359,296 + 1,024 bytes, the block size
// at 256 channels in and out.
std::optional<Model> load_phone_planet_model(const EnvLookup& env) {
  return unet_override_or_packed(env, "NIGHTLOOM_PHONE_PLANET_MODEL", PackedModel::phone_planet, 3,
                                 max_unet_file_bytes);
}

std::optional<Model> load_plain_denoiser() { return load_plain_denoiser(process_environment()); }

std::optional<Model> load_plain_denoiser(const EnvLookup& env) {
  if (const auto path = env("NIGHTLOOM_LEARNED_MODEL")) {
    // Returns only on success, so a missing or rejected file leads on to the next candidate; the
    // U-Net loaders stop at a failed override instead.
    if (auto model = denoiser_from_file(*path)) return model;
  }
  if (const auto dir = app_data_dir(env)) {
    if (auto model = denoiser_from_file(*dir / "models" / "denoise.nldn")) return model;
  }
  const auto bytes = packed_model(PackedModel::denoise);
  if (bytes.empty()) return std::nullopt;
  auto model = load_denoiser(bytes);
  if (!model) return std::nullopt;
  return std::move(*model);
}

}  // namespace nightloom::learned
