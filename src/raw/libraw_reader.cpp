/*
 * Loads a camera raw file into memory, has LibRaw unpack it and copies samples, levels, filter
 * layout and EXIF facts into a `DecodedRaw`. `read_raw_file` owns both the bytes and the decoder,
 * and `unpack_into` works in a fixed order: open, weigh the size against the memory budget,
 * unpack, copy. LibRaw counts rows and columns from the visible area while the record counts from
 * the first stored sample, so the filter and black-level code subtracts the margins and wraps
 * negative results with `positive_mod`. Failures travel back as `RawError`, and exceptions become
 * one in the outermost call.
 */
#include "raw/libraw_reader.hpp"

#include <fcntl.h>
#include <libraw/libraw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>

#include "imagebuf/regular_file.hpp"
#include "imagebuf/tiff_ifd.hpp"
#include "lib/memory_budget.hpp"

namespace nightloom::raw {
namespace {

/// Larger files are refused before they are read (no camera writes them).
constexpr std::uint64_t max_raw_file_bytes = std::uint64_t{4} << 30;

/// The whole file in memory. It is read rather than mapped: a mapped file
/// that another program shortens while we decode would stop the process
/// with SIGBUS, and a read costs little next to decoding.
class FileBytes {
 public:
  // Reads the file in a loop and keeps the count of bytes that really arrived as its size, which
  // can be less than the size at opening. An empty result is a failure, so a FileBytes returned
  // from here holds at least one byte.
  static std::expected<FileBytes, RawError> open(const std::string& path) {
    auto opened = open_regular_file(path);
    if (!opened) {
      // A system_error of 0 marks a refusal that is already a whole sentence, so it goes out as
      // Other and message() leaves it as it is; a system error gets the decoder prefix.
      if (opened.error().system_error == 0)
        return std::unexpected(RawError::other(std::move(opened.error().sentence)));
      return std::unexpected(RawError::decode(opened.error().text()));
    }
    const int fd = opened->fd();
    if (opened->size() == 0) return std::unexpected(RawError::decode(std::string("the file is empty")));
    if (opened->size() > max_raw_file_bytes) {
      return std::unexpected(RawError::decode(std::string("the file is too large for a camera raw file")));
    }
    FileBytes f;
    const auto wanted = static_cast<std::size_t>(opened->size());
    f.bytes_ = std::make_unique_for_overwrite<unsigned char[]>(wanted);
    std::size_t done = 0;
    // read may deliver fewer bytes than asked for, so the loop moves on by what arrived; a call
    // interrupted by a signal (EINTR) is repeated.
    while (done < wanted) {
      const ssize_t r = ::read(fd, f.bytes_.get() + done, wanted - done);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(RawError::decode(std::string(std::strerror(errno))));
      if (r == 0) break;  // shortened since fstat: decode what is there
      done += static_cast<std::size_t>(r);
    }
    // The buffer is not zeroed, so after an early end the size has to be the bytes read: with
    // `wanted` here the decoder would see uninitialised memory.
    f.size_ = done;
    // A file that had a size when it was opened can still be cut to nothing before the first read.
    if (done == 0) return std::unexpected(RawError::decode(std::string("the file is empty")));
    return f;
  }
  // The decoder takes a non-const pointer but only reads through it.
  [[nodiscard]] void* data() noexcept { return bytes_.get(); }
  [[nodiscard]] const void* data() const noexcept { return bytes_.get(); }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

 private:
  FileBytes() = default;
  std::unique_ptr<unsigned char[]> bytes_;  ///< not zeroed: every byte kept is read
  std::size_t size_ = 0;
};

// Takes the place of LibRaw's default handler, which prints to stderr; `unpack_into` judges the
// outcome by the return codes instead.
void quiet_data_error(void*, const char*, int) {}

// Remainder in 0..n-1 for n > 0. The % of C++ keeps the sign of v, so -1 % 6 is -1 and has to
// become 5 before it can index a cell.
std::size_t positive_mod(long long v, long long n) {
  const long long r = v % n;
  return static_cast<std::size_t>(r < 0 ? r + n : r);
}

// Codes 0 to 5 are the positions of the same letters in `letter_of_code`. Any other letter becomes
// 6, which reads back as E.
std::uint8_t code_of_letter(char c) {
  switch (c) {
    case 'R':
      return 0;
    case 'G':
      return 1;
    case 'B':
      return 2;
    case 'C':
      return 3;
    case 'M':
      return 4;
    case 'Y':
      return 5;
    default:
      return 6;
  }
}

char letter_of_code(std::uint8_t code) {
  static constexpr char letters[] = "RGBCMYE";
  return letters[code < 7 ? code : 6];
}

/// LibRaw's flip code as the EXIF orientation it was read from.
std::uint16_t exif_orientation_of_flip(int flip) {
  // The flip code is a set of bits: 1 mirrors the columns, 2 the rows, 4 swaps rows and columns. A
  // half turn is 1 + 2 = 3, EXIF 3; 4 + 2 = 6 is EXIF 6 and 4 + 1 = 5 is EXIF 8. Flip 0 and
  // unknown codes give 1, upright.
  switch (flip) {
    case 1:
      return 2;
    case 3:
      return 3;
    case 2:
      return 4;
    case 4:
      return 5;
    case 6:
      return 6;
    case 7:
      return 7;
    case 5:
      return 8;
    default:
      return 1;
  }
}

// Stops at the first NUL or at the end of the field, so a name that fills its array without a
// terminator is not read past.
std::string trimmed_c(const char* text, std::size_t capacity) {
  return std::string(text, ::strnlen(text, capacity));
}

/// Top and left of the DNG ActiveArea of the first full-resolution image
/// (IFD0 or one of its SubIFDs). LibRaw moves an odd margin to the next even
/// row or column (and its colour filter with it) but leaves the black-level
/// pattern anchored where the file anchors it: at this origin.
std::optional<std::pair<std::uint32_t, std::uint32_t>> dng_active_origin(const FileBytes& file) {
  const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(file.data()),
                                            file.size());
  const auto view = tiff::ByteView::from_header(bytes);
  if (!view) return std::nullopt;
  // A TIFF header keeps the offset of its first directory in bytes 4 to 7.
  const auto ifd0 = view->u32(4);
  if (!ifd0) return std::nullopt;
  auto origin_of = [&](const std::vector<tiff::IfdEntry>& entries)
      -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    // Tag 254 (NewSubfileType) is 0 for a full-resolution image, and a directory without the tag
    // counts as one. This keeps the ActiveArea of a preview from being taken.
    bool full_resolution = true;
    const tiff::IfdEntry* area = nullptr;
    for (const auto& e : entries) {
      if (e.tag == 254) full_resolution = (e.type == 3 ? e.value16 : e.value) == 0;
      if (e.tag == 50829 && e.count == 4 && (e.type == 3 || e.type == 4)) area = &e;
    }
    if (!full_resolution || area == nullptr) return std::nullopt;
    const std::uint64_t at = area->value;  // 8 or 16 bytes never fit the field: an offset
    // ActiveArea lists top, left, bottom, right, so the first two numbers suffice: left follows
    // top after 2 bytes in the 16-bit form and after 4 bytes in the 32-bit form.
    if (area->type == 3) {
      const auto top = view->u16(at);
      const auto left = view->u16(at + 2);
      if (top && left) return std::pair<std::uint32_t, std::uint32_t>{*top, *left};
    } else {
      const auto top = view->u32(at);
      const auto left = view->u32(at + 4);
      if (top && left) return std::pair<std::uint32_t, std::uint32_t>{*top, *left};
    }
    return std::nullopt;
  };
  const auto entries = view->ifd(*ifd0);
  if (!entries) return std::nullopt;
  if (auto o = origin_of(*entries)) return o;
  for (const auto& e : *entries) {
    if (e.tag != 330 || (e.type != 4 && e.type != 13)) continue;
    // A single SubIFD offset sits in the field itself; several sit in a list the field points to,
    // so entry k = 2 is read at value + 8. At most 16 are tried, which bounds the work for a huge
    // count. A directory that cannot be read is passed over, while an unreadable list entry ends
    // the list.
    for (std::uint32_t k = 0; k < e.count && k < 16; ++k) {
      const auto sub =
          e.count == 1 ? std::optional<std::uint32_t>(e.value) : view->u32(e.value + 4ull * k);
      if (!sub) break;
      if (const auto sub_entries = view->ifd(*sub)) {
        if (auto o = origin_of(*sub_entries)) return o;
      }
    }
  }
  return std::nullopt;
}

// LibRaw reads from the buffer during open and again during unpack, so `file` must stay alive and
// unchanged for the whole call.
std::expected<DecodedRaw, RawError> unpack_into(LibRaw& lr, FileBytes& file) {
  int rc = lr.open_buffer(file.data(), file.size());
  if (rc != LIBRAW_SUCCESS) return std::unexpected(RawError::decode(libraw_strerror(rc)));
  {
    // Weighed before the decoder unpacks: the file's bytes, the decoder's
    // mosaic and our copy of it (a sample each), then three planes.
    const std::uint64_t w = lr.imgdata.sizes.raw_width, h = lr.imgdata.sizes.raw_height;
    // At least 1, because it divides the file size below. The division rounds up: 24,000,000
    // pixels from a 30,000,000-byte file count 2 bytes each, which with the two 16-bit samples
    // makes 6 bytes per pixel.
    const std::uint64_t pixels = std::max<std::uint64_t>(w * h, 1);
    const PictureShape shape{w, h, 4 + (file.size() + pixels - 1) / pixels, 3};
    if (auto fits = check_picture_budget(shape); !fits)
      return std::unexpected(RawError::other(std::move(fits.error())));
  }
  rc = lr.unpack();
  if (rc != LIBRAW_SUCCESS) return std::unexpected(RawError::decode(libraw_strerror(rc)));

  const libraw_data_t& d = lr.imgdata;
  const libraw_rawdata_t& rd = d.rawdata;
  const auto& sz = d.sizes;
  DecodedRaw out;
  out.width = sz.raw_width;
  out.height = sz.raw_height;
  const std::size_t w = out.width;
  const std::size_t h = out.height;
  const std::size_t pitch = sz.raw_pitch;
  // Copies row by row because LibRaw's rows are `pitch` bytes apart and may end in padding, while
  // the record stores them without gaps. `zero` serves just to name the sample type.
  auto copy_rows = [&](const auto* base, std::size_t comps, auto zero) {
    using T = decltype(zero);
    if (pitch < w * comps * sizeof(T)) return std::vector<T>{};  // reported as holding no pixels
    std::vector<T> v(w * h * comps);
    const auto* bytes = reinterpret_cast<const unsigned char*>(base);
    for (std::size_t y = 0; y < h; ++y) {
      std::memcpy(v.data() + y * w * comps, bytes + y * pitch, w * comps * sizeof(T));
    }
    return v;
  };
  // The first buffer that is set decides the sample type and the component count. With none set
  // the samples stay empty, which `develop` reports as no pixel data.
  if (rd.raw_image != nullptr) {
    out.components = 1;
    out.samples = copy_rows(rd.raw_image, 1, std::uint16_t{});
  } else if (rd.color4_image != nullptr) {
    out.components = 4;
    out.samples = copy_rows(rd.color4_image, 4, std::uint16_t{});
  } else if (rd.color3_image != nullptr) {
    out.components = 3;
    out.samples = copy_rows(rd.color3_image, 3, std::uint16_t{});
  } else if (rd.float_image != nullptr) {
    out.components = 1;
    out.samples = copy_rows(rd.float_image, 1, float{});
  } else if (rd.float4_image != nullptr) {
    out.components = 4;
    out.samples = copy_rows(rd.float4_image, 4, float{});
  } else if (rd.float3_image != nullptr) {
    out.components = 3;
    out.samples = copy_rows(rd.float3_image, 3, float{});
  } else {
    out.samples = std::vector<std::uint16_t>{};
  }

  const long long top = sz.top_margin;
  const long long left = sz.left_margin;
  const unsigned filters = d.idata.filters;
  const auto& c = d.color;
  const unsigned pattern_rows = c.cblack[4];
  const unsigned pattern_cols = c.cblack[5];
  long long pattern_shift_r = 0;
  long long pattern_shift_c = 0;
  // A shift of 0 or 1 per axis. With ActiveArea top 7 and LibRaw's margin 8, visible row 0 is row
  // 1 of the black pattern, so the shift is 1. A margin that is smaller than the origin or 2 and
  // more beyond it leaves the shift at 0.
  if (d.idata.dng_version != 0) {
    if (const auto origin = dng_active_origin(file)) {
      if (origin->first <= sz.top_margin && sz.top_margin - origin->first < 2) {
        pattern_shift_r = sz.top_margin - origin->first;
      }
      if (origin->second <= sz.left_margin && sz.left_margin - origin->second < 2) {
        pattern_shift_c = sz.left_margin - origin->second;
      }
    }
  }
  // The repeating pattern's part of the black level of the sample at
  // visible (row, col); the common level and the colour slot's level are
  // added by the callers.
  auto pattern_black = [&](long long vr, long long vc) -> unsigned {
    // cblack[4] and cblack[5] hold the pattern's rows and columns, and its values start at index
    // 6. In a 2 x 2 pattern without shift, visible (-1, 0) wraps to row 1, column 0 and reads
    // cblack[6 + 1 * 2 + 0] = cblack[8].
    vr += pattern_shift_r;
    vc += pattern_shift_c;
    if (pattern_rows == 0 || pattern_cols == 0 ||
        pattern_rows * pattern_cols > LIBRAW_CBLACK_SIZE - 6) {
      return 0;
    }
    return c
        .cblack[6 + positive_mod(vr, pattern_rows) * pattern_cols + positive_mod(vc, pattern_cols)];
  };

  // LibRaw uses the value 9 for the 6 x 6 X-Trans layout, whose colours are in `xtrans` and not in
  // the bits of `filters`.
  if (filters == 9) {
    ColourFilter f;
    f.cell_rows = f.cell_cols = 6;
    f.codes.resize(36);
    for (std::size_t r = 0; r < 6; ++r) {
      for (std::size_t col = 0; col < 6; ++col) {
        // The table starts at the visible area. With a top margin of 5, stored row 0 is visible
        // row -5 and takes table row 1.
        const int code = d.idata.xtrans[positive_mod(static_cast<long long>(r) - top, 6)]
                                       [positive_mod(static_cast<long long>(col) - left, 6)];
        f.codes[r * 6 + col] = static_cast<std::uint8_t>(code < 0 ? 6 : code);
        f.name.push_back(letter_of_code(f.codes[r * 6 + col]));
      }
    }
    out.cfa = std::move(f);
    // One level stands for the whole mosaic: the common level, the level of the colour at the
    // first stored sample and the pattern's value there. The mask keeps the colour index within
    // the four slots.
    const unsigned b = c.black +
                       c.cblack[d.idata.xtrans[positive_mod(-top, 6)][positive_mod(-left, 6)] & 3] +
                       pattern_black(-top, -left);
    out.black_levels = {Rational{static_cast<std::int32_t>(b), 1}};
  } else if (filters != 0 && out.components == 1) {
    // Colour slot of visible (row, col); LibRaw keeps the second green of
    // a 2 x 2 cell in slot 3 when it records per-position levels.
    auto slot = [&](long long vr, long long vc) {
      // `filters` packs sixteen 2-bit slots, two columns by eight rows, lowest bits first. In
      // 0x94949494 the low byte is 10 01 01 00 in binary, so (0, 0) is slot 0, (0, 1) and (1, 0)
      // are slot 1, and (1, 1) is slot 2.
      return static_cast<int>(
          filters >> (((positive_mod(vr, 8) << 1) & 14) | (positive_mod(vc, 2))) * 2 & 3);
    };
    // Four equal bytes mean that the eight rows repeat every two, so a 2 x 2 cell describes the
    // layout; otherwise all eight rows are kept.
    const bool period_two = filters > 1000 && filters == (filters & 0xffu) * 0x01010101u;
    int clrs[4];
    int greens = 0;
    int last_green = -1;
    for (int i = 0; i < 4; ++i) {
      clrs[i] = slot(i / 2, i % 2);
      if (clrs[i] == 1) {
        ++greens;
        last_green = i;
      }
    }
    // `clrs` picks entries of cblack and has no part in the layout. For slots 0, 1, 1, 2 it
    // becomes 0, 1, 3, 2, so the second green gets its own black level.
    if (greens > 1 && last_green >= 0) clrs[last_green] = 3;
    ColourFilter f;
    const std::size_t rows = period_two ? 2 : 8;
    f.cell_rows = rows;
    f.cell_cols = 2;
    f.codes.resize(rows * 2);
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t col = 0; col < 2; ++col) {
        // The layout is written from the first stored sample, so the margins are subtracted: with
        // a top margin of 1, cell row 0 is visible row -1 and takes the colours of row 7 of the
        // bits.
        const int s = slot(static_cast<long long>(r) - top, static_cast<long long>(col) - left);
        f.codes[r * 2 + col] = code_of_letter(d.idata.cdesc[s & 3]);
        f.name.push_back(letter_of_code(f.codes[r * 2 + col]));
      }
    }
    // Replaces the letters by words; `develop` quotes this name when it refuses the layout.
    if (filters < 1000) f.name = "non-repeating";
    out.cfa = std::move(f);
    out.black_levels.resize(4);
    for (int i = 0; i < 4; ++i) {
      // Level i belongs to stored sample (i / 2, i % 2), while `clrs` is indexed by visible
      // position. With margins top 1 and left 0, i = 0 is visible (-1, 0), which wraps to (1, 0),
      // so vi = 2.
      const long long vr = i / 2 - top;
      const long long vc = i % 2 - left;
      const int vi = static_cast<int>(positive_mod(vr, 2) * 2 + positive_mod(vc, 2));
      const unsigned b = c.black + c.cblack[clrs[vi]] + pattern_black(vr, vc);
      out.black_levels[static_cast<std::size_t>(i)] = Rational{static_cast<std::int32_t>(b), 1};
    }
  } else {
    // Samples without a usable mosaic get a single level, and `cfa` stays empty, which tells
    // `develop` that there is no pattern.
    out.black_levels = {
        Rational{static_cast<std::int32_t>(c.black + c.cblack[0] + pattern_black(0, 0)), 1}};
  }
  out.white_levels = {c.maximum};

  out.active_area = Rect{sz.left_margin, sz.top_margin, sz.width, sz.height};
  const auto& crop = c.dng_levels.default_crop;
  if (d.idata.dng_version != 0 && crop[2] > 0 && crop[3] > 0) {
    // The DNG default crop counts from the active area, so the margins are added: a left margin of
    // 8 and a crop origin of 4 give x = 12 in stored coordinates. An empty crop is left out, and
    // `crop_window` then falls back to the active area.
    out.crop_area = Rect{static_cast<std::uint64_t>(sz.left_margin) + crop[0],
                         static_cast<std::uint64_t>(sz.top_margin) + crop[1], crop[2], crop[3]};
  }

  out.make = trimmed_c(d.idata.make, sizeof d.idata.make);
  out.model = trimmed_c(d.idata.model, sizeof d.idata.model);
  out.normalised_make = trimmed_c(d.idata.normalized_make, sizeof d.idata.normalized_make);
  out.normalised_model = trimmed_c(d.idata.normalized_model, sizeof d.idata.normalized_model);
  out.photometric =
      filters == 0 ? (out.components == 1 ? "monochrome" : "linear raw") : "colour filter array";

  DecodedRawMetadata md;
  const auto& other = d.other;
  if (std::isfinite(other.shutter) && other.shutter > 0) md.exposure_time_s = other.shutter;
  if (std::isfinite(other.iso_speed) && other.iso_speed > 0) {
    const double iso = std::round(static_cast<double>(other.iso_speed));
    // A rounded value up to 65535 goes to the 16-bit field, a larger one such as 102400 to the
    // 32-bit field, so at most one is set. Beyond 32 bits both stay empty, as the conversion would
    // be undefined.
    if (iso <= 65535.0) {
      md.iso_rating = static_cast<std::uint16_t>(iso);
    } else if (iso <= 4294967295.0) {
      md.iso_speed = static_cast<std::uint32_t>(iso);
    }
  }
  if (std::isfinite(other.focal_len) && other.focal_len > 0) md.focal_length_mm = other.focal_len;
  const auto& lens = d.lens;
  if (std::isfinite(lens.MinFocal) && lens.MinFocal > 0) md.lens_min_focal_mm = lens.MinFocal;
  if (std::isfinite(lens.MaxFocal) && lens.MaxFocal > 0) md.lens_max_focal_mm = lens.MaxFocal;
  md.orientation = exif_orientation_of_flip(sz.flip);
  out.metadata = md;
  return out;
}

}  // namespace

std::expected<DecodedRaw, RawError> read_raw_file(const std::string& path) {
  auto file = FileBytes::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // The bytes are declared outside the try block and the decoder inside it, so the decoder is
  // destroyed first and its pointer into the bytes never dangles.
  try {
    auto lr = std::make_unique<LibRaw>(0);
    lr->set_dataerror_handler(&quiet_data_error, nullptr);
    return unpack_into(*lr, *file);
  } catch (const std::exception& e) {
    return std::unexpected(
        RawError::decode(std::string("Caught a panic while decoding. ") + e.what()));
  } catch (...) {
    return std::unexpected(RawError::decode("Caught a panic while decoding."));
  }
}

}  // namespace nightloom::raw
