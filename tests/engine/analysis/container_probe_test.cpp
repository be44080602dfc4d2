/*
 * Builds small MP4 and QuickTime files in memory and checks what the probe reads from them: codec,
 * size, frame count, metadata items and device names. Some tests write the bytes to a temporary
 * directory and probe the file, which also covers the walk over the top-level boxes. Others hand
 * the payload of a movie box straight to the movie parser. The remaining tests call the text and
 * box helpers on their own.
 */
#include "engine/analysis/container_probe.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "pipeline/mp4_fixture.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::capture_class {
namespace {

using namespace testsupport::mp4;

class ContainerProbeTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const Bytes& bytes, std::string_view name = "clip.mp4") {
    const auto p = dir_.file(name);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is returned and probed. Opening also truncates, so a test can write to
    // the same path again without old bytes remaining.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  testsupport::TempDir dir_;
};

Bytes h264_track(std::uint32_t frames = 300) {
  // Profile 100 is High. The last two numbers are the chroma format and the bit depth above 8, so
  // 1 and 0 mean 4:2:0 at 8 bits.
  return track(sample_entry("avc1", 1920, 1080, avcc(100, true, 1, 0)), 1, frames);
}

TEST_F(ContainerProbeTest, MediaDataBeforeTheMovieIsSkipped) {
  const Bytes file = boxes({ftyp("isom", {"iso2", "avc1", "mp41"}), box("mdat", Bytes(5000, 0xAB)),
                            box("moov", h264_track())});
  const auto probe = probe_container(write(file));
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->codec, "H.264");
  EXPECT_EQ(probe->brands, (std::vector<std::string>{"isom", "iso2", "avc1", "mp41"}));
  EXPECT_EQ(probe->width, 1920u);
  EXPECT_EQ(probe->height, 1080u);
  EXPECT_EQ(probe->frame_count, 300u);
  EXPECT_EQ(probe->profile, "High");
  EXPECT_EQ(probe->chroma, "4:2:0");
  EXPECT_EQ(probe->bit_depth, 8);
  EXPECT_EQ(codec_description(*probe), "H.264 4:2:0 8-bit");
}

TEST_F(ContainerProbeTest, SizeZeroMovieRunsToTheEndOfTheFile) {
  // The last argument writes the movie box with size 0, which in this format means that the box
  // extends to the end of the file. It must therefore be the last box.
  const Bytes file = boxes({ftyp("qt  ", {}), box("moov", h264_track(12), true)});
  const auto probe = probe_container(write(file));
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->codec, "H.264");
  EXPECT_EQ(probe->frame_count, 12u);
}

TEST_F(ContainerProbeTest, NoProbeWithoutACompleteMovie) {
  EXPECT_FALSE(probe_container(dir_.file("missing.mp4")));
  // Seven bytes are one short of the smallest box header, which holds a 4-byte size and a 4-byte
  // type.
  EXPECT_FALSE(probe_container(write(Bytes{0, 0, 0, 8, 'f', 't', 'y'})));
  EXPECT_FALSE(probe_container(write(boxes({ftyp("isom", {}), box("mdat", Bytes(64, 0))}))));
  // A movie box that claims more than the file holds is not read.
  Bytes cut = boxes({ftyp("isom", {}), box("moov", h264_track())});
  cut.resize(cut.size() - 10);
  EXPECT_FALSE(probe_container(write(cut)));
  // A box claiming far past the end ends the walk without a wrap-around.
  Bytes huge = ftyp("isom", {});
  // For a box at offset 16, the end would be 16 + 0xFFFFFFF0 = 2^32, which a 32-bit sum would turn
  // into 0.
  put32(huge, 0xFFFFFFF0u);
  append(huge, "free");
  EXPECT_FALSE(probe_container(write(huge)));
}

TEST_F(ContainerProbeTest, AudioTrackFirstAndShortEntriesAreSkipped) {
  const Bytes audio = track(sample_entry("mp4a", 0, 0, {}, 28), 1, 900);
  // The fixed part of a video sample entry takes 78 bytes, so 77 is one too few. The parser must
  // pass over this entry and go on to the next one in the same track; otherwise the width would be
  // 640 instead of 3840.
  const Bytes short_then_good = sample_entry("hvc1", 640, 480, {}, 77);
  const Bytes hevc = sample_entry("hev1", 3840, 2160, hvcc(2, 2, 2));
  const Bytes video = track(boxes({short_then_good, hevc}), 2, 240);
  // The audio track comes first and has 900 frames, so a count of 240 shows that the frame count
  // is taken from the same track as the codec.
  const auto probe =
      probe_container(write(boxes({ftyp("isom", {}), box("moov", boxes({audio, video}))})));
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->codec, "HEVC");
  EXPECT_EQ(probe->width, 3840u);
  EXPECT_EQ(probe->frame_count, 240u);
  EXPECT_EQ(probe->profile, "Main 10");
  EXPECT_EQ(probe->chroma, "4:2:2");
  EXPECT_EQ(probe->bit_depth, 10);
}

TEST_F(ContainerProbeTest, AvcProfilesWithoutChromaBytesKeepTheDefaults) {
  struct Case {
    std::uint8_t profile;
    const char* name;
    std::optional<std::string> chroma;
    std::optional<std::uint8_t> depth;
    const char* line;
  };
  // Without the extra bytes, only what the profile settles is filled in. High 10 permits several
  // depths, so the depth stays empty and the description leaves it out. Profile 244 settles
  // neither value, and an unknown profile is shown by its number.
  const Case cases[] = {
      {110, "High 10", "4:2:0", std::nullopt, "H.264 4:2:0"},
      {66, "Baseline", "4:2:0", 8, "H.264 4:2:0 8-bit"},
      {244, "High 4:4:4", std::nullopt, std::nullopt, "H.264"},
      {7, "profile 7", std::nullopt, std::nullopt, "H.264"},
  };
  for (const Case& c : cases) {
    const Bytes movie = track(sample_entry("avc1", 1280, 720, avcc(c.profile, false)), 1, 10);
    const ContainerProbe probe = probe_movie(movie);
    EXPECT_EQ(probe.profile, c.name);
    EXPECT_EQ(probe.chroma, c.chroma) << c.name;
    EXPECT_EQ(probe.bit_depth, c.depth) << c.name;
    EXPECT_EQ(codec_description(probe), c.line);
  }
  // With the trailing bytes, they decide.
  const ContainerProbe full =
      probe_movie(track(sample_entry("avc1", 8, 8, avcc(244, true, 3, 2)), 1, 1));
  EXPECT_EQ(codec_description(full), "H.264 4:4:4 10-bit");
}

TEST_F(ContainerProbeTest, QuickTimeAndIsoMetaBothGiveTheirItems) {
  const std::vector<Item> items = {{"com.apple.quicktime.make", "Apple"},
                                   {"com.apple.quicktime.model", "iPhone 15 Pro"},
                                   {"com.apple.quicktime.artwork", "\x89PNG....", 13}};
  // An ISO meta box has four bytes of version and flags before its children, and a QuickTime one
  // has none. Both layouts must give the same items.
  for (const bool iso : {false, true}) {
    const Bytes moov = boxes({h264_track(), meta(items, iso)});
    const auto probe = probe_container(write(boxes({ftyp("qt  ", {}), box("moov", moov)})));
    ASSERT_TRUE(probe);
    ASSERT_EQ(probe->items.size(), 3u) << iso;
    EXPECT_EQ(probe->items[0],
              (std::pair<std::string, std::string>{"com.apple.quicktime.make", "Apple"}));
    EXPECT_EQ(probe->items[1].second, "iPhone 15 Pro");
    EXPECT_EQ(probe->items[2].second, "8 bytes");  // not UTF-8 text: its data length
    // Only the make and model count as maker strings; the artwork item doesn't.
    EXPECT_EQ(maker_strings(*probe), (std::vector<std::string>{"Apple", "iPhone 15 Pro"}));
  }
}

TEST_F(ContainerProbeTest, UserDataTextItemsAndMetaInsideUserData) {
  Bytes text_payload;
  // QuickTime user data text starts with a 16-bit length, here 5 for "Canon", and a 16-bit
  // language code, followed by the characters.
  put16(text_payload, 5);
  put16(text_payload, 0);
  append(text_payload, "Canon");
  Bytes a9mak = box("\xA9mak", text_payload);
  const Bytes udta = box("udta", boxes({a9mak, meta({{"com.android.version", "14"}}, true)}));
  const ContainerProbe probe = probe_movie(boxes({h264_track(), udta}));
  ASSERT_EQ(probe.items.size(), 2u);
  EXPECT_EQ(probe.items[0], (std::pair<std::string, std::string>{"com.android.version", "14"}));
  EXPECT_EQ(probe.items[1], (std::pair<std::string, std::string>{"(c)mak", "Canon"}));
  EXPECT_EQ(maker_strings(probe).front(), "Canon");
}

TEST_F(ContainerProbeTest, DeviceNamesFromPrintableRuns) {
  Bytes moov = h264_track();
  // Control bytes end a printable run. This one separates the text from the track bytes before it,
  // and the later ones keep the candidates apart.
  append(moov, Bytes{0});
  append(moov, "  Apple iPhone 15 Pro ");
  append(moov, Bytes{0});
  append(moov, "Galaxy S23 Ultra.");  // ends in a dot: dropped
  append(moov, Bytes{1});
  append(moov, "mdta Sony thing");  // holds mdta: dropped
  append(moov, Bytes{2});
  append(moov, "by CANON EOS R6!");  // reaches the end of the payload
  const ContainerProbe probe = probe_movie(moov);
  // A name starts at the maker, so "by " is cut off, as are the outer spaces and the final
  // exclamation mark. The last run has no control byte after it and must still be flushed.
  EXPECT_EQ(probe.device_names, (std::vector<std::string>{"Apple iPhone 15 Pro", "CANON EOS R6"}));
}

TEST(ContainerProbeText, CleanTextAndPushUnique) {
  // The literal is split because a hex escape takes in every hex digit that follows: "\x01b" would
  // be one character. Control characters vanish, including the two-byte U+0085, the invalid byte
  // 0xFF becomes U+FFFD, and outer spaces are trimmed.
  EXPECT_EQ(clean_text(std::string_view("  a\x01"
                                        "b\xC2\x85"
                                        "c \xFF ")),
            "abc \xEF\xBF\xBD");
  std::vector<std::string> list;
  push_unique(list, "Canon");
  // Duplicates are found without regard to case, and the first spelling stays. Empty strings are
  // never added.
  push_unique(list, "CANON");
  push_unique(list, "");
  push_unique(list, "Nikon");
  EXPECT_EQ(list, (std::vector<std::string>{"Canon", "Nikon"}));
}

TEST(ContainerProbeBoxes, MalformedBoxEndsTheListKeepingWhatWasRead) {
  Bytes range = boxes({box("free", Bytes(4, 0)), box("skip", {})});
  // A size of 4 can't cover the 8-byte header, so the walk has no way to find the next box. The
  // valid box appended after it is therefore not listed.
  put32(range, 4);  // size below its header
  append(range, "bad!");
  append(range, box("free", {}));
  const auto list = child_boxes(range);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].type, "free");
  EXPECT_EQ(list[0].payload.size(), 4u);
  Bytes large;
  // Size 1 announces a 64-bit size after the type. The header is then 16 bytes, so a total of 20
  // leaves a payload of 4.
  put32(large, 1);
  append(large, "wide");
  put32(large, 0);
  put32(large, 20);
  append(large, Bytes(4, 7));
  const auto wide = child_boxes(large);
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(wide[0].payload.size(), 4u);
  // Byte 15 is the lowest byte of the big-endian 64-bit size. The box now claims 40 bytes where
  // only 20 exist, and it is dropped whole rather than shortened.
  large[15] = 40;  // 64-bit size past the range
  EXPECT_TRUE(child_boxes(large).empty());
}

}  // namespace
}  // namespace nightloom::capture_class
