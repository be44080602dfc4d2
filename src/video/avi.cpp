/*
 * Walks the chunks of a RIFF AVI file once for the frame rate, the bitmap header and the positions
 * of the frame chunks, then fills a VideoSource whose frames are read later. For grey streams it
 * then looks for a Bayer pattern. Notes files beside the video are asked first; only when they say
 * nothing is frame 0 decoded, tested for a mosaic and, if it is one, for the layout of its cell.
 * The phase tests share one brightness band, so dark and near-peak samples stay out of their sums.
 * An undecided pattern is not an error.
 */
#include "video/avi.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "imagebuf/frame_meta.hpp"
#include "imagebuf/loader.hpp"
#include "video/file_io.hpp"
#include "video/frames.hpp"

namespace nightloom::video {
namespace {

using Id = std::array<char, 4>;

Id id_of(const std::uint8_t* p) { return {char(p[0]), char(p[1]), char(p[2]), char(p[3])}; }
// The parameter type admits only arrays of five chars, four letters and the terminator, so memcmp
// stays inside both operands.
bool is(const Id& id, const char (&s)[5]) { return std::memcmp(id.data(), s, 4) == 0; }

/// The compression's four bytes, ASCII letters upper-cased, not yet trimmed.
std::string upper_fourcc(std::uint32_t compression) {
  std::string out(4, ' ');
  for (int i = 0; i < 4; ++i) {
    // The lowest byte is the first character: 0x20203859 gives "Y8" and two spaces.
    char c = static_cast<char>((compression >> (8 * i)) & 0xff);
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out[static_cast<std::size_t>(i)] = c;
  }
  return out;
}

// Trims after upper-casing, so "y8  " and "Y8" compare equal. The four bytes come from the file
// and need not be text, hence the pass through lossy_utf8 before they reach a message.
std::string trimmed_fourcc(std::uint32_t compression) {
  const std::string up = upper_fourcc(compression);
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t b = 0, e = up.size();
  while (b < e && space(up[b])) ++b;
  while (e > b && space(up[e - 1])) --e;
  return lossy_utf8(std::string_view(up).substr(b, e - b));
}

bool is_grey_fourcc(const std::string& t) {
  return t == "Y8" || t == "Y16" || t == "Y800" || t == "GREY";
}

std::string to_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

constexpr std::size_t notes_limit = 64 * 1024;

// Reads at most notes_limit bytes however large the file is, then cuts the string to the count
// really read. A file that cannot be opened gives nullopt, which the caller treats as no
// candidate.
std::optional<std::string> read_notes(const std::filesystem::path& p) {
  auto file = ReadFile::open(p.string());
  if (!file) return std::nullopt;
  std::string text(static_cast<std::size_t>(std::min<std::uint64_t>(file->size(), notes_limit)),
                   '\0');
  const std::size_t got =
      file->read_some(0, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  text.resize(got);
  return text;
}

// The views point into `text`, which must outlive them. A carriage return before the line feed is
// dropped, and text that ends in a line feed yields one last empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == text.size()) break;
    start = end + 1;
  }
  return lines;
}

enum class NotesAnswer { None, Pattern, Mono };

// Two passes, the stronger evidence first: a line that speaks of the Bayer or colour format and
// names a pattern wins over a camera name anywhere in the text. `pattern` is written only when the
// answer is Pattern.
NotesAnswer pattern_in_notes(std::string_view text, std::string& pattern) {
  const auto lines = split_lines(text);
  for (auto line : lines) {
    const std::string lower = to_lower(line);
    if (lower.find("bayer") == std::string::npos &&
        lower.find("colour format") == std::string::npos &&
        lower.find("color format") == std::string::npos) {
      continue;
    }
    const std::string upper = to_upper(line);
    // The order of this list decides when a line names two patterns, not their order in the line.
    for (const char* cand : {"RGGB", "BGGR", "GRBG", "GBRG"}) {
      if (upper.find(cand) != std::string::npos) {
        pattern = cand;
        return NotesAnswer::Pattern;
      }
    }
  }
  for (auto line : lines) {
    const std::string upper = to_upper(line);
    // Other words can contain these letters ("basic" does), so a hit without a verdict moves on to
    // the next one in the line.
    for (std::size_t at = upper.find("ASI"); at != std::string::npos;
         at = upper.find("ASI", at + 1)) {
      // Fewer than two characters after "ASI" leave no room for the "MC" or "MM" suffix.
      if (at + 5 > upper.size()) break;
      // The suffix must lie within twelve characters of the hit, counting "ASI" itself; text
      // further along the line does not count.
      const std::string_view token = std::string_view(upper).substr(at, 12);
      if (token.find("MC") != std::string_view::npos) {
        pattern = "RGGB";
        return NotesAnswer::Pattern;
      }
      if (token.find("MM") != std::string_view::npos) return NotesAnswer::Mono;
    }
  }
  return NotesAnswer::None;
}

/// Peak, lo and hi of the site tests: none when no finite sample is above 0.
std::optional<std::pair<float, float>> site_band(std::span<const float> plane) {
  float peak = -INFINITY;
  for (float v : plane) {
    if (std::isfinite(v) && v > peak) peak = v;
  }
  if (!(peak > 0.0f)) return std::nullopt;
  // For a peak of 0.8 the band runs from 0.2 up to, but not including, 0.784, which leaves out
  // dark background and samples at or near clipping.
  return std::pair{0.25f * peak, 0.98f * peak};
}

}  // namespace

// Compression 0, "DIB " and "RAW " say nothing about the layout, so the bit count chooses it. For
// the other codes the name alone decides and bit_count is ignored. The error text is a whole
// sentence that open_avi hands on unchanged.
std::expected<PixelFormat, std::string> check_avi_codec(std::uint32_t compression,
                                                        std::uint16_t bit_count) {
  const std::string up = upper_fourcc(compression);
  if (compression == 0 || up == "DIB " || up == "RAW ") {
    switch (bit_count) {
      case 8: return PixelFormat::Mono8;
      case 16: return PixelFormat::Mono16Le;
      case 24: return PixelFormat::Bgr8;
      case 32: return PixelFormat::Bgrx8;
      default:
        return std::unexpected(fmt::format("{}-bit uncompressed AVI is not supported", bit_count));
    }
  }
  const std::string t = trimmed_fourcc(compression);
  if (t == "Y8" || t == "Y800" || t == "GREY") return PixelFormat::Mono8;
  if (t == "Y16") return PixelFormat::Mono16Le;
  if (t == "RGB") return PixelFormat::Bgr8;
  if (t == "MJPG" || t == "JPEG") return PixelFormat::Mjpeg;
  return std::unexpected(fmt::format(
      "the '{}' video codec is not supported; re-export as uncompressed AVI or SER", t));
}

namespace {

/// What the notes files say: a pattern, a mono camera, or nothing.
NotesAnswer notes_verdict(const std::string& video_path, std::string& pattern) {
  namespace fs = std::filesystem;
  // The full name plus ".txt" is tried first, then the stem: "/a/run.avi" gives "/a/run.avi.txt",
  // "/a/run.txt" and "/a/run.TXT".
  std::vector<fs::path> candidates{fs::path(video_path + ".txt")};
  const fs::path p(video_path);
  if (p.has_parent_path() && p.has_filename()) {
    const std::string stem = p.stem().string();
    candidates.push_back(p.parent_path() / (stem + ".txt"));
    candidates.push_back(p.parent_path() / (stem + ".TXT"));
  }
  for (const auto& c : candidates) {
    auto text = read_notes(c);
    if (!text) continue;
    const NotesAnswer answer = pattern_in_notes(*text, pattern);
    // The first file with a verdict ends the search, and Mono is a verdict too; a file that says
    // nothing passes the question on.
    if (answer != NotesAnswer::None) return answer;
  }
  return NotesAnswer::None;
}

}  // namespace

std::optional<std::string> bayer_from_notes(const std::string& video_path) {
  std::string pattern;
  if (notes_verdict(video_path, pattern) == NotesAnswer::Pattern) return pattern;
  return std::nullopt;
}

// Stills go through read_frame, while a container's frame is fetched as bytes and unpacked here,
// so that the mosaic tests see the samples as stored. open_avi calls this before it sets `cfa`.
std::expected<std::vector<float>, VideoError> first_frame_plane(const VideoSource& source) {
  std::expected<ImageBuf, VideoError> frame = std::unexpected(VideoError::no_frames());
  if (!source.stills.empty()) {
    frame = read_frame(source, 0);
  } else {
    auto bytes = read_frame_bytes(source, 0);
    if (!bytes) return std::unexpected(bytes.error());
    frame = frame_bytes_to_planes(source, *bytes);
  }
  if (!frame) return std::unexpected(frame.error());
  if (frame->channels == 0) return std::unexpected(VideoError::damaged());
  // Planes lie one after another, so shortening the buffer to one plane keeps the first.
  frame->data.resize(frame->plane_size());
  return std::move(frame->data);
}

// In a mosaic, direct neighbours carry different colours while samples two apart share one, so the
// sum of squared steps of one (d1) exceeds that of steps of two (d2). On a smooth ramp d1/d2 is
// about 1/4, in pure noise about 1; a mosaic must pass 1.35.
bool looks_like_mosaic(std::span<const float> plane, std::size_t w, std::size_t h) {
  if (w < 16 || h < 16 || plane.size() < w * h) return false;
  double d1 = 0.0, d2 = 0.0;
  for (std::size_t y = 2; y + 4 <= h; ++y) {
    const float* row = plane.data() + y * w;
    for (std::size_t x = 2; x + 4 <= w; ++x) {
      const double v = row[x];
      const double a = v - row[x + 1], b = v - row[x + w];
      const double c = v - row[x + 2], d = v - row[x + 2 * w];
      d1 += a * a + b * b;
      d2 += c * c + d * d;
    }
  }
  // Both loops run from 2 to the size minus 4 inclusive, which is w - 5 columns and h - 5 rows.
  const double n = static_cast<double>(w - 5) * static_cast<double>(h - 5);
  if (n == 0.0 || d2 <= 1e-12) return false;
  double sum = 0.0;
  for (std::size_t i = 0; i < w * h; ++i) sum += plane[i];
  const double m = sum / static_cast<double>(w * h);
  // The second condition compares the RMS step of two with the mean level, so that a nearly flat
  // frame is not judged by tiny differences.
  return d1 / d2 > 1.35 && std::sqrt(d2 / (2.0 * n)) / std::max(std::abs(m), 1e-9) > 1e-4;
}

// Each site is compared with the mean of its four diagonal neighbours. In a 2x2 cell these hold
// the opposite corner, so a ratio near 1 suggests two greens and a ratio far from 1 suggests red
// against blue.
std::optional<double> cfa_site_ratio(std::span<const float> plane, std::size_t w, std::size_t h,
                                     bool odd_columns) {
  if (plane.size() < w * h || w < 16 || h < 16) return std::nullopt;
  const auto band = site_band(plane.first(w * h));
  if (!band) return std::nullopt;
  const auto [lo, hi] = *band;
  double sv = 0.0, sg = 0.0;
  std::size_t count = 0;
  for (std::size_t y = 1; y + 1 < h; y += 2) {
    // Starting at column 1 or 2, and at row 1, keeps the diagonal neighbours inside the plane.
    for (std::size_t x = odd_columns ? 1 : 2; x + 1 < w; x += 2) {
      const float v = plane[y * w + x];
      const float g = (plane[(y - 1) * w + x - 1] + plane[(y - 1) * w + x + 1] +
                       plane[(y + 1) * w + x - 1] + plane[(y + 1) * w + x + 1]) /
                      4.0f;
      // Site and neighbour mean must both be in the band; otherwise a clipped or dark partner
      // would skew the ratio.
      if (v >= lo && v < hi && g >= lo && g < hi) {
        sv += v;
        sg += g;
        ++count;
      }
    }
  }
  if (count < 2000 || sg <= 0.0) return std::nullopt;
  return sv / sg;
}

// Works in two steps: first which diagonal of the cell holds red and blue, then which end of it is
// brighter. The brighter end is taken as red. Any weak margin gives nullopt rather than a guess.
std::optional<CfaPattern> detect_cfa_phase(std::span<const float> plane, std::size_t w,
                                           std::size_t h) {
  const auto r1 = cfa_site_ratio(plane, w, h, false);
  const auto r0 = cfa_site_ratio(plane, w, h, true);
  if (!r1 || !r0) return std::nullopt;
  // Logarithms make a ratio of 2 and one of 1/2 equally far from 1.
  const double a = std::abs(std::log(*r1));
  const double b = std::abs(std::log(*r0));
  const double t = std::log(1.05);
  bool main_diagonal = false;
  // The coloured diagonal must differ by at least 5% and three times as much as the other. With
  // red 0.6 and blue 0.4 on the main diagonal, b is |ln(0.667)| = 0.405 against a threshold of
  // 0.049, while a stays near 0.
  if (b >= t && b >= 3 * a) {
    main_diagonal = true;
  } else if (!(a >= t && a >= 3 * b)) {
    return std::nullopt;
  }
  const auto band = site_band(plane.first(w * h));
  if (!band) return std::nullopt;
  const auto [lo, hi] = *band;
  double sa = 0.0, sb = 0.0;
  auto in = [&](float v) { return v >= lo && v < hi; };
  for (std::size_t y = 0; y + 1 < h; y += 2) {
    for (std::size_t x = 0; x + 1 < w; x += 2) {
      const float p00 = plane[y * w + x], p01 = plane[y * w + x + 1];
      const float p10 = plane[(y + 1) * w + x], p11 = plane[(y + 1) * w + x + 1];
      // A cell counts only as a whole, so both sums cover the same cells and can be compared
      // without a count.
      if (!in(p00) || !in(p01) || !in(p10) || !in(p11)) continue;
      if (main_diagonal) {
        sa += p00;
        sb += p11;
      } else {
        sa += p01;
        sb += p10;
      }
    }
  }
  if (sa <= 0.0 || sb <= 0.0) return std::nullopt;
  // Ends less than about 3% apart do not show which is red.
  if (std::abs(std::log(sa / sb)) < std::log(1.03)) return std::nullopt;
  if (main_diagonal) return CfaPattern{sa > sb ? CfaPattern::RGGB : CfaPattern::BGGR};
  return CfaPattern{sa > sb ? CfaPattern::GRBG : CfaPattern::GBRG};
}

// Errors are checked from the outside in: file, RIFF signature, dimensions, frames, codec, frame
// size. The source is built only after all of these pass.
std::expected<VideoSource, VideoError> open_avi(const std::string& path) {
  auto opened = ReadFile::open(path);
  if (!opened) return std::unexpected(opened.error());
  const ReadFile& file = *opened;
  const std::uint64_t size = file.size();
  if (size == 0) return std::unexpected(VideoError::empty_file());
  std::array<std::uint8_t, 40> buf{};
  if (!file.read_at(0, std::span(buf).first(12)) || !is(id_of(&buf[0]), "RIFF") ||
      !is(id_of(&buf[8]), "AVI ")) {
    return std::unexpected(VideoError::not_video());
  }

  std::optional<double> fps;
  std::int64_t width = 0, height = 0;
  std::uint16_t bit_count = 0;
  std::uint32_t compression = 0;
  std::vector<FrameSpan> frames;

  // The first 12 bytes are the RIFF header just checked. Each turn moves pos forward by at least 8
  // bytes, so the walk ends even when sizes are zero or wrong.
  std::uint64_t pos = 12;
  while (pos + 8 <= size) {
    if (!file.read_at(pos, std::span(buf).first(8))) break;
    const Id id = id_of(&buf[0]);
    // The id and size are copied out before buf is reused by the reads below.
    const std::uint64_t s = le32(&buf[4]);
    if (is(id, "LIST")) {
      if (!file.read_at(pos + 8, std::span(buf).first(4))) break;
      if (!is(id_of(&buf[0]), "movi")) {
        // Stepping over only the 12-byte list header enters the list, so the "avih" and "strf"
        // chunks nested inside are met by this same loop.
        pos += 12;
        continue;
      }
      // A list size beyond the file is cut to the file's end.
      const std::uint64_t end = std::min(size, pos + 8 + s);
      const std::uint64_t after = end + (s & 1);
      if (end < pos + 20) {
        pos = after;
        continue;
      }
      std::uint64_t sub = pos + 12;
      for (;;) {
        if (!file.read_at(sub, std::span(buf).first(8))) {
          pos = after;
          break;
        }
        const Id cid = id_of(&buf[0]);
        const std::uint64_t z = le32(&buf[4]);
        // A new RIFF header inside the list means its stated size reaches too far; the outer loop
        // takes over from that header.
        if (is(cid, "RIFF")) {
          pos = sub;
          break;
        }
        if (cid[2] == 'd' && (cid[3] == 'b' || cid[3] == 'c') && z != 0) {
          frames.push_back({sub + 8, z});
        }
        // Chunks are padded to an even length: a 5-byte chunk takes 8 + 5 + 1 = 14 bytes up to the
        // next header.
        const std::uint64_t w = sub + 8 + z + (z & 1);
        if (w + 8 > end) {
          pos = after;
          break;
        }
        sub = w;
      }
      continue;
    }
    const std::uint64_t next = pos + 8 + s + (s & 1);
    if (is(id, "RIFF")) {
      if (!file.read_at(pos + 8, std::span(buf).first(4))) break;
      // An "AVIX" segment is entered so that its own "movi" list is found; any other RIFF form is
      // skipped whole.
      pos = is(id_of(&buf[0]), "AVIX") ? pos + 12 : next;
      continue;
    }
    if (is(id, "avih") && s >= 16) {
      if (file.read_at(pos + 8, std::span(buf).first(4))) {
        const std::uint32_t us = le32(&buf[0]);
        // The field holds microseconds per frame: 40000 gives 25 frames per second. Zero leaves
        // the rate unset.
        if (us != 0) fps = 1'000'000.0 / us;
      }
    } else if (is(id, "strf") && s >= 40 && width == 0) {
      if (file.read_at(pos + 8, std::span(buf).first(40))) {
        // Widening to 64 bits before abs keeps the most negative 32-bit value from overflowing.
        width = std::abs(static_cast<std::int64_t>(static_cast<std::int32_t>(le32(&buf[4]))));
        const auto hf = static_cast<std::int32_t>(le32(&buf[8]));
        height = hf;
        bit_count = le16(&buf[14]);
        compression = le32(&buf[16]);
      }
    }
    pos = next;
  }

  const bool height_positive = height > 0;
  const std::uint64_t w = static_cast<std::uint64_t>(width);
  const std::uint64_t h = static_cast<std::uint64_t>(std::abs(height));
  if (w == 0 || h == 0) return std::unexpected(VideoError::damaged());
  if (frames.empty()) return std::unexpected(VideoError::no_frames());
  auto fmt = check_avi_codec(compression, bit_count);
  if (!fmt) return std::unexpected(VideoError::other(std::move(fmt.error())));
  if (auto ok = check_frame_size(w, h); !ok) return std::unexpected(ok.error());

  const std::string fourcc = trimmed_fourcc(compression);
  VideoSource s;
  s.info.fps = fps;
  s.info.path = lossy_utf8(path);
  s.info.file_name = path_file_name(path);
  s.info.format = SourceFormat::avi;
  s.info.codec = *fmt == PixelFormat::Mjpeg
                     ? std::string("AVI MJPEG")
                     : fmt::format("AVI uncompressed, {}-bit", bit_count);
  s.info.width = w;
  s.info.height = h;
  // The count must be taken before the vector is moved into the index below.
  s.info.frame_count = frames.size();
  s.info.channels = format_channels(*fmt);
  s.info.bit_depth = format_bit_depth(*fmt);
  s.file_path = path;
  s.frame_index = FrameIndex(std::move(frames));
  // A positive height in a bitmap header means the bottom row is stored first; streams with a grey
  // code are read top row first whatever the sign.
  s.bottom_up = height_positive && !is_grey_fourcc(fourcc);
  s.dib_rows = compression == 0 || upper_fourcc(compression) == "DIB " ||
               upper_fourcc(compression) == "RAW " || fourcc == "RGB";
  s.pixel_format = *fmt;

  if (*fmt == PixelFormat::Mono8 || *fmt == PixelFormat::Mono16Le) {
    std::string named;
    const NotesAnswer notes = notes_verdict(path, named);
    if (notes == NotesAnswer::Pattern) {
      s.cfa = CfaPattern::parse(named);
      s.info.bayer_pattern = named;
      s.info.channels = 3;
    } else if (notes == NotesAnswer::None) {
      auto plane = first_frame_plane(s);
      if (plane && looks_like_mosaic(*plane, w, h)) {
        // The frame is already judged a mosaic, so an undecided phase falls back to the default
        // pattern rather than to grey.
        const CfaPattern found = detect_cfa_phase(*plane, w, h).value_or(CfaPattern{});
        s.cfa = found;
        s.info.bayer_pattern = fmt::format("{} (detected)", found.name());
        s.info.channels = 3;
      }
    }
  }
  return s;
}

}  // namespace nightloom::video
