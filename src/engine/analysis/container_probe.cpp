/*
 * Reads the box structure of an MP4 or MOV file and gathers codec, picture size, frame count,
 * metadata items and device names into one ContainerProbe. probe_container steps over the
 * top-level boxes, collects the brands from "ftyp", loads the first "moov" within the size limit
 * into memory and hands it to probe_movie. That takes codec data from the first track with a known
 * codec, then the metadata, and last scans the raw bytes for equipment names. All nested parsing
 * goes through child_boxes, which checks each size against its range. maker_strings and
 * codec_description turn a finished probe into text.
 */
#include "engine/analysis/container_probe.hpp"

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <cstdint>
#include <limits>
#include <span>

#include "engine/analysis/capture_words.hpp"
#include "imagebuf/frame_meta.hpp"
#include "imagebuf/regular_file.hpp"
#include "util/text.hpp"

namespace nightloom::capture_class {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Each byte is widened to 32 bits before the shift; as a plain int, a first byte of 0x80 or more
// would be shifted into the sign bit.
std::uint32_t be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
std::uint64_t be64(const std::uint8_t* p) noexcept {
  return (std::uint64_t{be32(p)} << 32) | be32(p + 4);
}
std::uint16_t be16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::string_view as_text(Bytes b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::optional<Box> first_child(Bytes range, std::string_view type) {
  for (const Box& b : child_boxes(range)) {
    if (b.type == type) return b;
  }
  return std::nullopt;
}

struct CodecRow {
  std::string_view entry;
  std::string_view codec;
};
// Entries must be lower case, because codec_of_entry lower-cases the type before it compares.
constexpr std::array<CodecRow, 10> kCodecs = {{{"avc1", "H.264"},
                                               {"avc3", "H.264"},
                                               {"hvc1", "HEVC"},
                                               {"hev1", "HEVC"},
                                               {"mp4v", "MPEG-4"},
                                               {"jpeg", "Motion JPEG"},
                                               {"ap4h", "ProRes"},
                                               {"apch", "ProRes"},
                                               {"vp09", "VP9"},
                                               {"av01", "AV1"}}};

std::optional<std::string_view> codec_of_entry(std::string_view type) {
  const std::string key = ascii_lower(clean_text(type));
  for (const CodecRow& row : kCodecs) {
    if (row.entry == key) return row.codec;
  }
  return std::nullopt;
}

// Indexed by the two-bit chroma value of the codec configuration, so the order matters; callers
// mask with 3 to stay in range.
constexpr std::array<std::string_view, 4> kChroma = {"4:0:0", "4:2:0", "4:2:2", "4:4:4"};

// Sets what the profile alone implies, then replaces chroma and depth if the fields behind the
// parameter sets can be reached. The payload must hold at least six bytes, which read_track
// checks.
void decode_avcc(Bytes p, ContainerProbe& probe) {
  const unsigned profile = p[1];
  switch (profile) {
    case 66:
      probe.profile = "Baseline";
      break;
    case 77:
      probe.profile = "Main";
      break;
    case 88:
      probe.profile = "Extended";
      break;
    case 100:
      probe.profile = "High";
      break;
    case 110:
      probe.profile = "High 10";
      break;
    case 122:
      probe.profile = "High 4:2:2";
      break;
    case 244:
      probe.profile = "High 4:4:4";
      break;
    default:
      probe.profile = fmt::format("profile {}", profile);
      break;
  }
  // High 10 implies 4:2:0 but not a fixed depth, so it is in this list and missing from the
  // eight-bit one. Profiles 122 and 244 get neither default.
  const bool four_two_zero =
      profile == 66 || profile == 77 || profile == 88 || profile == 100 || profile == 110;
  probe.chroma = four_two_zero ? std::optional<std::string>("4:2:0") : std::nullopt;
  const bool eight_bit = profile == 66 || profile == 77 || profile == 88 || profile == 100;
  probe.bit_depth = eight_bit ? std::optional<std::uint8_t>(8) : std::nullopt;

  // Skip the sequence and picture parameter sets; a walk that runs past the
  // payload keeps the defaults.
  std::size_t pos = 6;
  // Each set is a 16-bit length followed by that many bytes: with pos 6 and a length of 25, pos
  // becomes 6 + 2 + 25 = 33. Both checks are needed, one before the length is read and one after
  // it is applied.
  const auto skip_sets = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (pos + 2 > p.size()) return false;
      pos += 2 + be16(p.data() + pos);
      if (pos > p.size()) return false;
    }
    return true;
  };
  // The low five bits of byte 5 are the number of sequence sets; the upper three are reserved and
  // must be masked off.
  if (!skip_sets(p[5] & 0x1Fu)) return;
  if (pos >= p.size()) return;
  // The picture set count uses the whole byte, and pos must step past it before the sets are
  // skipped.
  const std::size_t pps = p[pos++];
  if (!skip_sets(pps)) return;
  if (pos + 2 > p.size()) return;
  // Only the low bits carry the values: 0xFD & 3 is 1, giving "4:2:0", and 0xFA & 7 is 2, giving 8
  // + 2 = 10 bits.
  probe.chroma = std::string(kChroma[p[pos] & 3u]);
  probe.bit_depth = static_cast<std::uint8_t>(8 + (p[pos + 1] & 7u));
}

// The fields sit at fixed offsets up to byte 17, so the payload must be at least 18 bytes long;
// read_track asks for more than that. The upper three bits of byte 1 are not part of the profile
// number: 0x21 gives 1, "Main".
void decode_hvcc(Bytes p, ContainerProbe& probe) {
  const unsigned profile = p[1] & 0x1Fu;
  switch (profile) {
    case 1:
      probe.profile = "Main";
      break;
    case 2:
      probe.profile = "Main 10";
      break;
    case 3:
      probe.profile = "Main Still Picture";
      break;
    case 4:
      probe.profile = "Range Extensions";
      break;
    default:
      probe.profile = fmt::format("profile {}", profile);
      break;
  }
  probe.chroma = std::string(kChroma[p[16] & 3u]);
  probe.bit_depth = static_cast<std::uint8_t>(8 + (p[17] & 7u));
}

// True when the track gave a codec.
bool read_track(Bytes trak, ContainerProbe& probe) {
  // Descends mdia, minf, stbl, stsd. A missing level returns false, which lets probe_movie try the
  // next track.
  const auto mdia = first_child(trak, "mdia");
  if (!mdia) return false;
  const auto minf = first_child(mdia->payload, "minf");
  if (!minf) return false;
  const auto stbl = first_child(minf->payload, "stbl");
  if (!stbl) return false;
  const auto stsd = first_child(stbl->payload, "stsd");
  // Eight bytes, version with flags and the entry count, precede the sample entries.
  if (!stsd || stsd->payload.size() < 8) return false;
  std::uint32_t frames = 0;
  // The sample count lies at offset 8, after version with flags and the common sample size, hence
  // the 12 bytes. Without a usable "stsz" the frame count is 0.
  if (const auto stsz = first_child(stbl->payload, "stsz"); stsz && stsz->payload.size() >= 12) {
    frames = be32(stsz->payload.data() + 8);
  }
  for (const Box& entry : child_boxes(stsd->payload.subspan(8))) {
    const auto codec = codec_of_entry(entry.type);
    // 78 bytes is the fixed part of a video sample entry. The check covers the size fields at 24
    // and 26 and the subspan(78) below; entries of other kinds, such as sound, fail the codec
    // lookup.
    if (!codec || entry.payload.size() < 78) continue;
    probe.width = be16(entry.payload.data() + 24);
    probe.height = be16(entry.payload.data() + 26);
    probe.frame_count = frames;
    probe.codec = std::string(*codec);
    // The codec configuration is a child box behind the fixed part. If it is absent or too short,
    // codec and size are still reported, without profile, chroma or depth from here.
    for (const Box& config : child_boxes(entry.payload.subspan(78))) {
      if (config.type == "avcC" && config.payload.size() > 5) decode_avcc(config.payload, probe);
      if (config.type == "hvcC" && config.payload.size() > 18) decode_hvcc(config.payload, probe);
    }
    return true;
  }
  return false;
}

// Items of one list of boxes; true when it held a "keys" and "ilst" pair.
bool read_key_items(Bytes range, ContainerProbe& probe) {
  const auto children = child_boxes(range);
  // These point into children, which therefore must stay unchanged while they are in use. The
  // first box of each type counts.
  const Box* keys_box = nullptr;
  const Box* ilst_box = nullptr;
  for (const Box& b : children) {
    if (!keys_box && b.type == "keys") keys_box = &b;
    if (!ilst_box && b.type == "ilst") ilst_box = &b;
  }
  if (!keys_box || !ilst_box) return false;
  std::vector<std::string> keys;
  const Bytes k = keys_box->payload;
  if (k.size() >= 8) {
    const std::uint32_t count = be32(k.data() + 4);
    std::size_t pos = 8;
    // The stated count is only an upper limit: the loop also ends when the payload runs out, so a
    // huge count costs nothing.
    for (std::uint32_t i = 0; i < count; ++i) {
      if (k.size() - pos < 8) break;
      const std::uint32_t size = be32(k.data() + pos);
      // The size includes its own eight header bytes; a smaller one would make size - 8 wrap
      // around. A bad entry ends the list, but the keys before it stay usable.
      if (size < 8 || size > k.size() - pos) break;
      // A key that cleans to an empty text is still stored, since items refer to keys by position.
      keys.push_back(clean_text(k.subspan(pos + 8, size - 8)));
      pos += size;
    }
  }
  for (const Box& item : child_boxes(ilst_box->payload)) {
    // The four type bytes of an "ilst" item are a key number counted from 1: 00 00 00 02 selects
    // keys[1]. Zero and numbers beyond the keys read are skipped.
    const std::uint32_t number = be32(reinterpret_cast<const std::uint8_t*>(item.type.data()));
    if (number == 0 || number > keys.size()) continue;
    for (const Box& data : child_boxes(item.payload)) {
      if (data.type != "data" || data.payload.size() < 8) continue;
      const Bytes d = data.payload;
      // Type 1 marks UTF-8 text, which starts after the four type bytes and four locale bytes.
      // Other types are recorded by length only: a 12-byte payload becomes "4 bytes".
      std::string value = (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1)
                              ? clean_text(d.subspan(8))
                              : fmt::format("{} bytes", d.size() - 8);
      probe.items.emplace_back(keys[number - 1], std::move(value));
    }
  }
  return true;
}

void read_meta(Bytes meta, ContainerProbe& probe) {
  // The item count is kept because a "keys" and "ilst" pair can be present and still yield
  // nothing.
  const std::size_t before = probe.items.size();
  const bool pair = read_key_items(meta, probe);
  // An ISO "meta" starts with a version-and-flags field; QuickTime's does not.
  if ((!pair || probe.items.size() == before) && meta.size() >= 4) {
    // With a zero version field the first attempt reads size 0, takes the whole payload as one box
    // and finds no pair. Skipping four bytes lines the children up.
    read_key_items(meta.subspan(4), probe);
  }
}

bool is_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void examine_run(std::string_view raw, ContainerProbe& probe) {
  const std::string_view run = text::trim(raw);
  if (run.size() < 4) return;
  // Metadata key names such as "com.apple.quicktime.make" contain a maker word and would otherwise
  // be reported as devices. The price is that a name with a dot in it is passed over too.
  if (run.find('.') != std::string_view::npos || run.find("mdta") != std::string_view::npos) return;
  const std::string lower = ascii_lower(run);
  std::size_t cut = std::string::npos;
  const auto search = [&](std::span<const std::string_view> words) {
    // npos is the largest size_t, so a word that is not found never lowers cut. The earliest hit
    // over all three lists wins, whatever the list order.
    for (const std::string_view w : words) cut = std::min(cut, lower.find(w));
  };
  search(MAKER_WORDS);
  search(COMPACT_WORDS);
  search(PHONE_WORDS);
  if (cut == std::string::npos) return;
  // ascii_lower keeps the length, so an offset found in the lowered copy fits the original:
  // "xxCanon EOS R5" is cut at 2 and gives "Canon EOS R5".
  std::string_view name = run.substr(cut);
  while (!name.empty() && !is_alnum(name.front())) name.remove_prefix(1);
  while (!name.empty() && !is_alnum(name.back())) name.remove_suffix(1);
  if (name.size() >= 3) push_unique(probe.device_names, std::string(name));
}

void scan_device_names(Bytes movie, ContainerProbe& probe) {
  std::size_t start = 0;
  // Runs one step past the last byte, so that text reaching the end of the movie box is closed and
  // examined as well.
  for (std::size_t i = 0; i <= movie.size(); ++i) {
    const bool printable = i < movie.size() && movie[i] >= 32 && movie[i] <= 126;
    if (printable) continue;
    if (i - start >= 4) examine_run(as_text(movie.subspan(start, i - start)), probe);
    start = i + 1;
  }
}

}  // namespace

// Splits a range into consecutive boxes and stops at the first malformed one, keeping those before
// it. Every accepted size is at least 8 and at most the rest, so pos always advances and never
// passes the end, and range.size() - pos cannot wrap.
std::vector<Box> child_boxes(Bytes range) {
  std::vector<Box> boxes;
  std::size_t pos = 0;
  while (range.size() - pos >= 8) {
    const std::uint8_t* h = range.data() + pos;
    const std::uint64_t rest = range.size() - pos;
    const std::uint32_t size32 = be32(h);
    std::uint64_t size = size32;
    std::size_t header = 8;
    // Size 0 means that the box reaches to the end of the range.
    if (size32 == 0) {
      size = rest;
    } else if (size32 == 1) {
      if (rest < 16) break;
      size = be64(h + 8);
      header = 16;
      // A 64-bit size counts its 16-byte header too; anything smaller would make size - header
      // wrap around below.
      if (size < 16 || size > rest) break;
    } else if (size < 8 || size > rest) {
      break;
    }
    boxes.push_back(Box{as_text(range.subspan(pos + 4, 4)),
                        range.subspan(pos + header, static_cast<std::size_t>(size) - header)});
    pos += static_cast<std::size_t>(size);
  }
  return boxes;
}

std::string clean_text(std::string_view bytes) {
  const std::string valid = lossy_utf8(bytes);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    // Control characters are dropped, not replaced by a space, so "a", tab, "b" becomes "ab".
    if (c < 32 || c == 127) continue;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  return std::string(text::trim(out));
}

std::string clean_text(Bytes bytes) { return clean_text(as_text(bytes)); }

// Keeps the spelling and position of the first arrival: "canon" after "Canon" is ignored, and so
// is an empty text. Comparing lengths first saves lower-casing entries that cannot match.
void push_unique(std::vector<std::string>& list, std::string text) {
  if (text.empty()) return;
  const std::string key = ascii_lower(text);
  for (const auto& have : list) {
    if (have.size() == text.size() && ascii_lower(have) == key) return;
  }
  list.push_back(std::move(text));
}

ContainerProbe probe_movie(Bytes movie) {
  ContainerProbe probe;
  const auto children = child_boxes(movie);
  for (const Box& b : children) {
    // The first track with a known codec ends the search, so a later video track does not
    // overwrite its values.
    if (b.type == "trak" && read_track(b.payload, probe)) break;
  }
  const Box* udta = nullptr;
  for (const Box& b : children) {
    if (b.type == "udta") {
      udta = &b;
      break;
    }
  }
  if (const auto meta = first_child(movie, "meta")) read_meta(meta->payload, probe);
  if (udta) {
    if (const auto meta = first_child(udta->payload, "meta")) read_meta(meta->payload, probe);
    for (const Box& b : child_boxes(udta->payload)) {
      if (static_cast<unsigned char>(b.type[0]) != 0xA9) continue;
      // A 16-bit length and a 16-bit language code precede the text; a payload of four bytes or
      // fewer is taken whole.
      std::string value = clean_text(b.payload.size() > 4 ? b.payload.subspan(4) : b.payload);
      if (value.empty()) continue;
      // The lone A9 byte is not valid UTF-8, so it is cut off and written as "(c)".
      probe.items.emplace_back("(c)" + clean_text(b.type.substr(1)), std::move(value));
    }
  }
  scan_device_names(movie, probe);
  return probe;
}

// Only box headers and the "ftyp" and "moov" payloads are read; other boxes, such as the media
// data, are stepped over by their size. Gives none when the file cannot be opened, a needed read
// comes up short or no usable "moov" is found.
std::optional<ContainerProbe> probe_container(const std::filesystem::path& path) {
  // Opened without blocking and only when it is a regular file.
  const auto file = open_regular_file(path.string());
  if (!file) return std::nullopt;
  const std::uint64_t length = file->size();
  if (length < 8) return std::nullopt;
  const auto read_at = [&](std::uint64_t offset, std::uint8_t* out, std::uint64_t n) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    return file->read_some(offset, std::span(out, static_cast<std::size_t>(n))) == n;
  };

  std::vector<std::string> brands;
  std::uint64_t offset = 0;
  // offset may lie beyond the end after a box that claims too much, so it is compared first;
  // otherwise length - offset would wrap around.
  while (offset <= length && length - offset >= 8) {
    std::array<std::uint8_t, 16> h{};
    if (!read_at(offset, h.data(), 8)) return std::nullopt;
    const std::uint32_t size32 = be32(h.data());
    std::uint64_t size = size32;
    std::uint64_t header = 8;
    if (size32 == 1) {
      if (length - offset < 16 || !read_at(offset + 8, h.data() + 8, 8)) return std::nullopt;
      size = be64(h.data() + 8);
      header = 16;
    } else if (size32 == 0) {
      size = length - offset;
    }
    // Catches 32-bit sizes 2 to 7 and 64-bit sizes under 16, which would make size - header wrap
    // around.
    if (size < header) break;
    const std::string_view type(reinterpret_cast<const char*>(h.data() + 4), 4);
    // What of the payload lies inside the file; a box may claim more.
    const std::uint64_t present =
        std::min(size, length - offset) - std::min(header, length - offset);
    if (type == "ftyp") {
      // With 100 bytes left in the file, a box that claims 500 has 100 - 8 = 92 present;
      // max_ftyp_bytes caps the buffer further.
      std::vector<std::uint8_t> payload(std::min(present, max_ftyp_bytes));
      if (!payload.empty() && !read_at(offset + header, payload.data(), payload.size())) {
        return std::nullopt;
      }
      // Brands are four-byte words. The minor version among them is treated alike: 00 00 02 00
      // cleans to an empty text and is dropped.
      for (std::size_t i = 0; i < payload.size(); i += 4) {
        std::string word =
            clean_text(Bytes(payload).subspan(i, std::min<std::size_t>(4, payload.size() - i)));
        if (!word.empty()) brands.push_back(std::move(word));
      }
    } else if (type == "moov" && size - header <= max_movie_box_bytes) {
      // A movie box that claims more than the file holds is incomplete.
      if (size > length - offset) return std::nullopt;
      // By now the size is bounded by both the movie limit and the file length, so a false size
      // cannot force a huge allocation. A "moov" above the limit is stepped over like any other
      // box.
      std::vector<std::uint8_t> movie(size - header);
      if (!movie.empty() && !read_at(offset + header, movie.data(), movie.size())) {
        return std::nullopt;
      }
      ContainerProbe probe = probe_movie(movie);
      // The walk ends here, so only brands from an "ftyp" in front of the movie box are reported.
      probe.brands = std::move(brands);
      return probe;
    }
    // A 64-bit size near the maximum would wrap offset back to an earlier position and could
    // repeat the walk.
    if (size > std::numeric_limits<std::uint64_t>::max() - offset) break;
    offset += size;
  }
  return std::nullopt;
}

// Metadata values come first, in item order, then the scanned names, so a name found both ways
// keeps the metadata spelling. Keys match by substring: "com.apple.quicktime.model" qualifies
// through "model".
std::vector<std::string> maker_strings(const ContainerProbe& probe) {
  std::vector<std::string> out;
  for (const auto& [key, value] : probe.items) {
    const std::string k = ascii_lower(key);
    for (const std::string_view w : {"make", "model", "manufacturer", "product"}) {
      if (k.find(w) != std::string::npos) {
        push_unique(out, value);
        // One matching word is enough; going on would only offer the same value again.
        break;
      }
    }
  }
  for (const auto& name : probe.device_names) push_unique(out, name);
  return out;
}

// Joins the known parts with single spaces, for example "HEVC 4:2:0 10-bit". Absent parts leave no
// gap, and a probe without codec, chroma and depth gives an empty line.
std::string codec_description(const ContainerProbe& probe) {
  std::string line = probe.codec;
  const auto add = [&](std::string_view piece) {
    if (!line.empty()) line.push_back(' ');
    line += piece;
  };
  if (probe.chroma) add(*probe.chroma);
  if (probe.bit_depth) add(fmt::format("{}-bit", *probe.bit_depth));
  return line;
}

}  // namespace nightloom::capture_class
