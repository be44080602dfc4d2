/*
 * Decides which kind of device made a capture, and which reasons for restoration follow from its
 * quality. capture_evidence puts the collected facts through an ordered series of tests, and the
 * first that succeeds returns the device, the rule's name and the sentences that justify it. Its
 * first test hands the names to recognise_smart_telescope, which strips them to letters and digits
 * and looks them up in a constant table. restoration_note is a separate, later step: it needs a
 * record whose quality fields are already filled. The tables never change and no call leaves state
 * behind.
 */
#include "engine/analysis/capture_recognition.hpp"

#include <fmt/format.h>

#include <array>
#include <initializer_list>

#include "imagebuf/frame_meta.hpp"
#include "engine/analysis/capture_words.hpp"
#include "util/text.hpp"

namespace nightloom::capture_class {
namespace {

// One known model. Aliases are searched for inside text already reduced by equipment_tokens, so
// they must be written in lower-case ASCII letters and digits; a capital or a hyphen would never
// match. Optics and sensor fields that are not given stay none and are passed on that way.
struct Row {
  std::optional<double> focal_length_mm;
  std::optional<double> aperture_mm;
  std::optional<double> pixel_size_um;
  std::string_view id;
  std::string_view name;
  std::optional<std::string_view> bayer;
  std::optional<std::string_view> sensor;
  std::initializer_list<std::string_view> aliases;
};

constexpr auto none = std::nullopt;

// Every specific model comes before the family row whose alias its own
// aliases contain (S50 Pro before S50 before the bare family name).
const std::array<Row, 13> kSmartTelescopes = {{
    {none,
     none,
     none,
     "seestar-s50-pro",
     "ZWO Seestar S50 Pro",
     "GRBG",
     none,
     {"seestars50pro", "s50pro"}},
    {none,
     none,
     none,
     "seestar-s30-pro",
     "ZWO Seestar S30 Pro",
     "GRBG",
     none,
     {"seestars30pro", "s30pro"}},
    {250.0,
     50.0,
     2.9,
     "seestar-s50",
     "ZWO Seestar S50",
     "GRBG",
     "Sony IMX462",
     {"seestars50", "seestar50"}},
    {150.0,
     30.0,
     2.9,
     "seestar-s30",
     "ZWO Seestar S30",
     "GRBG",
     "Sony IMX662",
     {"seestars30", "seestar30"}},
    {none, none, none, "seestar", "ZWO Seestar", "GRBG", none, {"seestar"}},
    {150.0,
     35.0,
     2.0,
     "dwarf3",
     "DWARFLAB Dwarf 3",
     "RGGB",
     "Sony IMX678",
     {"dwarf3", "dwarfiii", "dwarflab3"}},
    {none, none, none, "dwarf-mini", "DWARFLAB DWARF mini", "RGGB", none, {"dwarfmini"}},
    {none, none, none, "dwarf2", "DWARFLAB Dwarf II", "RGGB", none, {"dwarf2", "dwarfii"}},
    {250.0,
     50.0,
     2.9,
     "vespera-2",
     "Vaonis Vespera II",
     "RGGB",
     "Sony IMX585",
     {"vespera2", "vesperaii", "vesperapro"}},
    {none, none, none, "vespera", "Vaonis Vespera", "RGGB", none, {"vespera", "vaonis"}},
    {335.0,
     152.0,
     2.4,
     "origin",
     "Celestron Origin",
     "RGGB",
     "Sony IMX178",
     {"celestronorigin", "originmarkii", "originmark2"}},
    {none,
     114.0,
     none,
     "evscope-2",
     "Unistellar eVscope 2",
     none,
     "Sony IMX347",
     {"evscope2", "evscopeii"}},
    {none, none, none, "evscope", "Unistellar eVscope", none, none, {"evscope", "unistellar"}},
}};

// Copies the view into a string, so a returned SmartTelescope owns its text instead of pointing
// into the table.
std::optional<std::string> owned(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

}  // namespace

// Reduces each present text to one token of lower-case ASCII letters and digits: "Ab-12 X" becomes
// "ab12x". Spelling differences in spaces, hyphens and case thus vanish before matching. Absent
// texts give no token, while a text without letters or digits gives an empty one.
std::vector<std::string> equipment_tokens(std::span<const std::optional<std::string>> texts) {
  std::vector<std::string> tokens;
  for (const auto& text : texts) {
    if (!text) continue;
    std::string token;
    for (const char ch : *text) {
      const auto c = static_cast<unsigned char>(ch);
      if (c >= 'A' && c <= 'Z')
        token.push_back(static_cast<char>(c - 'A' + 'a'));
      else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        token.push_back(static_cast<char>(c));
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// Joins the tokens with spaces and returns the first table row that has an alias anywhere in the
// result. The space keeps an alias from matching across two texts: "Ab" and "3" give "ab 3", which
// does not contain "ab3", while the single text "Ab 3" does match it. The order of the rows
// decides between several matches, not the order of the texts.
std::optional<SmartTelescope> recognise_smart_telescope(
    std::span<const std::optional<std::string>> texts) {
  std::string search;
  bool first = true;
  for (const auto& token : equipment_tokens(texts)) {
    if (!first) search.push_back(' ');
    search += token;
    first = false;
  }
  // Only spaces (or nothing) means no text carried a letter or digit.
  if (search.find_first_not_of(' ') == std::string::npos) return std::nullopt;
  for (const Row& row : kSmartTelescopes) {
    for (const std::string_view alias : row.aliases) {
      if (search.find(alias) == std::string::npos) continue;
      return SmartTelescope{row.focal_length_mm, row.aperture_mm,       row.pixel_size_um,
                            std::string(row.id), std::string(row.name), owned(row.bayer),
                            owned(row.sensor)};
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Capture classification

namespace {

bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// At most `n` characters of UTF-8 text, never cutting a character.
std::string first_chars(std::string_view text, std::size_t n) {
  // For "aéb" and n = 2, the two bytes of "é" count once, so the loop stops at byte 3, the start
  // of "b", and the first three bytes are returned.
  std::size_t chars = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0u) == 0x80u) continue;
    if (chars == n) break;
    ++chars;
  }
  return std::string(text.substr(0, i));
}

// The result under construction in capture_evidence. Sentences are kept in the order they are
// added, which is the order a reader of the evidence sees.
struct Decision {
  CaptureEvidence out;
  void add(std::string sentence) { out.evidence.push_back(std::move(sentence)); }
  /// The codec line as a sentence of its own; an empty line adds nothing.
  void add_codec(const std::string& line) {
    if (!line.empty()) add(line);
  }
};

// "{} frames ..." for a kind; the kind none is itself "frames", named once.
std::string frames_of_kind(CaptureFileKind kind, std::string_view rest) {
  if (kind == CaptureFileKind::none) return fmt::format("frames {}", rest);
  return fmt::format("{} frames {}", kind_name(kind), rest);
}

}  // namespace

// The enumerator's value is the index, so CLASS_DISPLAY_NAMES must keep the order of
// CaptureDevice. A value outside the table gets entry 4, the place of unknown.
std::string_view class_display_name(CaptureDevice device) noexcept {
  const auto i = static_cast<std::size_t>(device);
  return i < CLASS_DISPLAY_NAMES.size() ? CLASS_DISPLAY_NAMES[i] : CLASS_DISPLAY_NAMES[4];
}

// Goes by the name alone and never opens the file. The text after the last dot counts, in any
// case: "a.b.AVI" is avi. A name whose one dot comes first, such as ".avi", has no extension, and
// neither has "clip".
CaptureFileKind capture_file_kind(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "..") return CaptureFileKind::none;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return CaptureFileKind::none;
  const std::string_view raw_ext = std::string_view(name).substr(dot + 1);
  if (lossy_utf8(raw_ext) != raw_ext) return CaptureFileKind::none;
  const std::string ext = ascii_lower(raw_ext);
  struct Row {
    CaptureFileKind kind;
    std::initializer_list<std::string_view> exts;
  };
  static const std::array<Row, 8> kRows = {{
      {CaptureFileKind::fits, {"fits", "fit", "fts"}},
      {CaptureFileKind::xisf, {"xisf"}},
      {CaptureFileKind::cameraRaw,
       {"cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2", "dng", "raf", "orf", "pef", "rw2",
        "raw", "3fr", "iiq", "mos"}},
      {CaptureFileKind::jpeg, {"jpeg", "jpg"}},
      {CaptureFileKind::stillImage, {"tiff", "tif", "png", "ras", "sun", "sr"}},
      {CaptureFileKind::ser, {"ser"}},
      {CaptureFileKind::avi, {"avi"}},
      {CaptureFileKind::mp4, {"mp4", "mov", "m4v"}},
  }};
  for (const Row& row : kRows) {
    for (const std::string_view e : row.exts) {
      if (e == ext) return row.kind;
    }
  }
  return CaptureFileKind::none;
}

std::string_view kind_name(CaptureFileKind kind) noexcept {
  // There is no default label, so a compiler can warn when a new enumerator lacks a name. The
  // return after the switch serves values outside the enumeration.
  switch (kind) {
    case CaptureFileKind::none:
      return "frames";
    case CaptureFileKind::fits:
      return "FITS";
    case CaptureFileKind::xisf:
      return "XISF";
    case CaptureFileKind::cameraRaw:
      return "camera raw";
    case CaptureFileKind::jpeg:
      return "JPEG";
    case CaptureFileKind::stillImage:
      return "TIFF or PNG";
    case CaptureFileKind::ser:
      return "SER";
    case CaptureFileKind::avi:
      return "AVI";
    case CaptureFileKind::mp4:
      return "MP4";
  }
  return "frames";
}

// The order of the tests is their priority. A capture whose header names a known smart telescope
// and also gives a focal length of 250 mm is settled by the name and never reaches the focal
// length test, which would call it an astronomy camera. Each return carries at least one evidence
// sentence. Moving a test changes the outcome for captures that satisfy more than one.
CaptureEvidence capture_evidence(const CaptureFacts& facts) {
  Decision d;
  const std::string first_name = facts.file_names.empty() ? std::string() : facts.file_names[0];
  const std::vector<std::string> makers =
      facts.probe ? maker_strings(*facts.probe) : std::vector<std::string>{};
  const std::string codec_line = facts.probe ? codec_description(*facts.probe) : std::string();
  // Moves the gathered evidence out of d, so it may be called once, as the return value, after the
  // last sentence has been added.
  const auto decide = [&](std::string_view rule, CaptureDevice device) {
    d.out.rule = std::string(rule);
    d.out.device = device;
    return std::move(d.out);
  };

  // 1. Smart telescope by name.
  {
    std::vector<std::optional<std::string>> texts = {facts.camera, facts.telescope,
                                                     facts.extra_text};
    // At most three file names are searched, each as a text of its own, so a long sequence of
    // stills costs no more than a short one.
    for (std::size_t i = 0; i < facts.file_names.size() && i < 3; ++i) {
      texts.emplace_back(facts.file_names[i]);
    }
    if (const auto model = recognise_smart_telescope(texts)) {
      const std::string quoted = facts.camera      ? *facts.camera
                                 : facts.telescope ? *facts.telescope
                                                   : first_name;
      d.add(fmt::format("the header names {} ({})", model->name, quoted));
      return decide("smart telescope named", CaptureDevice::smartTelescope);
    }
  }

  // 2. The Seestar app's file names on a lossy video.
  if (is_seestar_video_name(first_name) && facts.lossy) {
    d.add(fmt::format("file named the way the Seestar app names its videos ({})", first_name));
    if (facts.probe && !codec_line.empty()) {
      d.add(fmt::format("{} {}x{}", codec_line, facts.probe->width, facts.probe->height));
    }
    // Uses the same rule name as the test before it; the evidence sentence tells the two apart.
    return decide("smart telescope named", CaptureDevice::smartTelescope);
  }

  // 3. Phone.
  if (facts.probe) {
    // One sentence is enough, so the search ends at the first version key. The length is compared
    // first to skip the case folding for keys that cannot match.
    for (const auto& [key, value] : facts.probe->items) {
      if (key.size() == 19 && iequals(key, "com.android.version")) {
        d.add(fmt::format("Android {} wrote the video", value));
        break;
      }
    }
    for (const auto& item : facts.probe->items) {
      if (item.first.size() > 18 && item.first.starts_with("com.apple.quicktime")) {
        d.add("QuickTime keys from an Apple device");
        break;
      }
    }
  }
  // Unlike the key searches above, this does not stop at the first hit: each maker string that
  // holds a phone word adds its own sentence.
  for (const auto& maker : makers) {
    if (const auto w = first_token_in(maker, PHONE_WORDS)) {
      d.add(fmt::format("the file names a phone: {} ({})", maker, *w));
    }
  }
  if (facts.camera) {
    if (const auto w = first_token_in(*facts.camera, PHONE_WORDS)) {
      d.add(fmt::format("EXIF names a phone: {} ({})", *facts.camera, *w));
    }
  }
  // Evidence serves as the flag here: the earlier tests either returned or added nothing, so any
  // sentence present came from a phone finding. A test put before this point must not leave a
  // sentence behind without returning, or the capture would be called a phone.
  if (!d.out.evidence.empty()) {
    d.add_codec(codec_line);
    return decide("phone named", CaptureDevice::phone);
  }

  // 4. Camera maker.
  {
    // Filled from the first source that names a maker: the camera text, then the container's maker
    // strings, then its brands. Later sources are not looked at once one has matched.
    std::optional<std::string> camera_string;
    std::string_view maker_word;
    if (facts.camera) {
      if (const auto w = first_token_in(*facts.camera, MAKER_WORDS)) {
        camera_string = *facts.camera;
        maker_word = *w;
      }
    }
    if (!camera_string) {
      for (const auto& maker : makers) {
        if (const auto w = first_token_in(maker, MAKER_WORDS)) {
          camera_string = maker;
          maker_word = *w;
          break;
        }
      }
    }
    if (!camera_string && facts.probe) {
      for (const auto& brand : facts.probe->brands) {
        // A brand is only a four-character code, so both the quoted text and the maker word are
        // set by hand.
        if (brand.size() == 4 && iequals(brand, "niko")) {
          camera_string = "ftyp brand niko";
          maker_word = "nikon";
          break;
        }
      }
    }
    if (camera_string) {
      constexpr std::string_view rule = "camera maker, compact or lens";
      d.add(fmt::format("the file names a camera maker: {} ({})", *camera_string, maker_word));
      // The maker and the model family may stand in different strings, so the family is searched
      // for in the camera string and all maker strings together. The matching maker string can
      // occur twice, which does no harm to a word search.
      std::string joined = *camera_string;
      for (const auto& maker : makers) {
        joined.push_back(' ');
        joined += maker;
      }
      // Tested before the lens data because a fixed lens settles the question even where no focal
      // length was recorded.
      if (const auto family = first_token_in(joined, COMPACT_WORDS)) {
        d.add(fmt::format("a compact camera family ({}), a fixed lens", *family));
        d.add_codec(codec_line);
        return decide(rule, CaptureDevice::kitCamera);
      }
      // A recorded focal length of 0 is not a lens; it falls through to the prime focus case
      // further down.
      if (facts.lens_focal_mm && *facts.lens_focal_mm > 0) {
        d.add(fmt::format("a camera lens of {:.0f} mm is recorded", *facts.lens_focal_mm));
        return decide(rule, CaptureDevice::kitCamera);
      }
      // A probed movie from a camera maker is taken as a camera with its lens, even though no
      // focal length is known.
      if (facts.probe) {
        if (!codec_line.empty()) d.add(fmt::format("movie mode: {}", codec_line));
        return decide(rule, CaptureDevice::kitCamera);
      }
      // For FITS, XISF and camera raw, missing lens data is read as a body mounted on a telescope.
      // For the other kinds it proves nothing, so the capture stays with the camera class.
      if (facts.kind != CaptureFileKind::fits && facts.kind != CaptureFileKind::xisf &&
          facts.kind != CaptureFileKind::cameraRaw) {
        d.add(frames_of_kind(facts.kind, "with no lens data"));
        return decide(rule, CaptureDevice::kitCamera);
      }
      // Positive values have already returned, so a focal length still present here is zero,
      // negative or not a number.
      if (!facts.lens_focal_mm) {
        d.add("no lens focal length recorded: the body is at prime focus");
      } else {
        d.add(fmt::format("lens focal length recorded as {:.0f} mm: the body is at prime focus",
                          *facts.lens_focal_mm));
      }
      return decide("camera body at prime focus", CaptureDevice::astroCamera);
    }
  }

  // 5. Astronomy camera maker, in the camera, telescope or notes text.
  for (const auto* text : {&facts.camera, &facts.telescope, &facts.notes}) {
    if (!*text) continue;
    // The camera, telescope and notes are searched in that order and the first text with a known
    // word wins. File names take no part in this test.
    const auto word = first_token_in(**text, ASTRO_CAMERA_WORDS);
    if (!word) continue;
    // Notes can run to many lines, so only the line with the word is quoted, trimmed and cut to 60
    // characters. If no such line is found, the whole text goes through the same trimming and
    // cutting.
    const std::string line = line_containing(**text, *word).value_or(**text);
    d.add(fmt::format("an astronomy camera is named: {}", first_chars(text::trim(line), 60)));
    return decide("astro camera named", CaptureDevice::astroCamera);
  }

  // 6. A raw video container only capture programs write.
  if ((facts.kind == CaptureFileKind::ser || facts.kind == CaptureFileKind::avi) && !facts.lossy) {
    // An absent codec and an empty one are both described as "uncompressed".
    const std::string codec =
        facts.codec && !facts.codec->empty() ? *facts.codec : std::string("uncompressed");
    d.add(fmt::format("{} capture, {} {}x{}: only a capture program writes these",
                      kind_name(facts.kind), codec, facts.width, facts.height));
    return decide("raw video container", CaptureDevice::astroCamera);
  }

  // 7. Focal length and plate scale.
  std::optional<double> focal;
  // The lens's own focal length goes before the general one, and values that are not positive
  // count as missing.
  if (facts.lens_focal_mm && *facts.lens_focal_mm > 0)
    focal = facts.lens_focal_mm;
  else if (facts.focal_length_mm && *facts.focal_length_mm > 0)
    focal = facts.focal_length_mm;
  std::optional<double> scale = facts.pixel_scale_arcsec;
  if (!scale && facts.pixel_size_um && facts.focal_length_mm && *facts.pixel_size_um > 0 &&
      *facts.focal_length_mm > 0) {
    // Pixel size in micrometres over focal length in millimetres, turned into arcseconds: 2.9 µm
    // at 250 mm gives 2.9 * 206.265 / 250, about 2.39. A scale that was given outright is kept,
    // and the checks above rule out a division by zero.
    scale = *facts.pixel_size_um * 206.265 / *facts.focal_length_mm;
  }
  if (focal || scale) {
    CaptureDevice device = CaptureDevice::unknown;
    // A short focal length or a coarse scale is enough by itself. 250 mm at 2.39 arcseconds per
    // pixel meets neither limit and is called a telescope; 200 mm with a given scale of 25 is
    // still a camera lens. Exactly 100 mm and exactly 20 arcseconds both fall on the lens side.
    if (focal && (*focal <= 100 || (scale && *scale >= 20))) {
      d.add(fmt::format("focal length {:.0f} mm: a camera lens, not a telescope", *focal));
      if (scale) d.add(fmt::format("{:.0f} arcseconds per pixel", *scale));
      device = CaptureDevice::kitCamera;
    } else if (focal) {
      d.add(fmt::format("focal length {:.0f} mm: a telescope", *focal));
      if (scale) d.add(fmt::format("{:.2f} arcseconds per pixel", *scale));
      device = CaptureDevice::astroCamera;
    } else if (*scale < 20) {
      // No usable focal length is left at this point, so the scale is known to be present and
      // decides alone.
      d.add(fmt::format("{:.2f} arcseconds per pixel", *scale));
      device = CaptureDevice::astroCamera;
    } else {
      d.add(fmt::format("{:.0f} arcseconds per pixel", *scale));
      device = CaptureDevice::kitCamera;
    }
    if (facts.camera) d.add(fmt::format("camera named {}", *facts.camera));
    return decide("lens from the header", device);
  }

  // 8. Names of files.
  if (facts.probe && is_phone_video_name(first_name) && facts.probe->chroma &&
      *facts.probe->chroma != "4:4:4") {
    // The name is weak evidence, so it counts only together with a probed chroma format other than
    // 4:4:4.
    d.add(fmt::format("file named the way a phone names its videos ({})", first_name));
    d.add_codec(codec_line);
    return decide("phone file name on a lossy video", CaptureDevice::phone);
  }
  // Upper-cased in a copy for the prefix test, so lower-case names match too while the evidence
  // quotes the name as it was.
  std::string upper_name = first_name;
  for (char& c : upper_name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper_name.starts_with("DSCN")) {
    d.add(fmt::format("file named the way a Nikon Coolpix names its files ({})", first_name));
    d.add_codec(codec_line);
    return decide("nikon compact file name", CaptureDevice::kitCamera);
  }
  if (facts.probe) {
    d.add(codec_line.empty() ? std::string("MP4 with no maker named")
                             : fmt::format("{} MP4 with no maker named", codec_line));
  } else {
    d.add(frames_of_kind(facts.kind, "with no camera, telescope or lens named"));
  }
  // A camera text can be present and still hold none of the known words; it is reported so that a
  // reader can judge it.
  if (facts.camera) d.add(fmt::format("camera named {}", *facts.camera));
  return decide("nothing identifies the camera", CaptureDevice::unknown);
}

// Collects pairs of label and sentence. The first label becomes the rule and all sentences are
// joined into the text, so the order of the tests ranks the reasons. A phone's planet video of 5
// frames with no disc size gives the rule "weak class" and the text "phone capture; only 5
// frames". The device comes from the argument, not from the record, and a measurement that is
// absent adds no reason.
std::optional<RestorationNote> restoration_note(CaptureDevice device, const CaptureClass& record) {
  std::vector<std::pair<std::string, std::string>> reasons;
  const auto add = [&](std::string label, std::string sentence) {
    reasons.emplace_back(std::move(label), std::move(sentence));
  };
  const CaptureQuality& q = record.quality;
  if (device == CaptureDevice::phone || device == CaptureDevice::kitCamera) {
    add("weak class",
        fmt::format("{} capture", device == CaptureDevice::phone ? "phone" : "camera"));
  }
  if (q.subject == CaptureSubject::deepSky || q.subject == CaptureSubject::nightscape) {
    if (q.frames == 1) add("one frame", "one frame, nothing to stack");
    // The value is a ratio to the sky: 0.08 passes the limit of 0.05 and is written as "8.0%".
    if (q.stacked_noise_over_sky && *q.stacked_noise_over_sky > 0.05f) {
      add("grainy after stacking",
          fmt::format("sky noise {:.1f}% of the sky after stacking {} frames",
                      static_cast<double>(*q.stacked_noise_over_sky) * 100.0, q.frames));
    }
    if (q.star_fwhm_px && *q.star_fwhm_px > 6.0f) {
      add("blurred stars", fmt::format("stars {:.1f} px wide", *q.star_fwhm_px));
    }
    if (q.trailing && *q.trailing > 0.85f) {
      add("trailed stars", fmt::format("stars trailed, eccentricity {:.2f}", *q.trailing));
    }
    if (q.lossy_stills) {
      // Depths below 9, an unset 0 included, are written as 8-bit.
      add("lossy stills",
          fmt::format("{}-bit JPEG or phone frames", q.bit_depth < 9 ? 8 : q.bit_depth));
    }
    if (q.subject == CaptureSubject::nightscape && q.lens_circle && *q.lens_circle > 0) {
      add("fisheye", "a fisheye lens's image circle in the frame");
    }
  } else if (q.subject == CaptureSubject::planet) {
    if (q.disc_px && *q.disc_px <= 100.0f && q.lossy) {
      add("small planet on a lossy video",
          fmt::format("a compressed video of a {:.0f} px planet", *q.disc_px));
    }
    // Zero frames adds no reason, so a record without a frame count is not called short.
    if (q.frames >= 1 && q.frames <= 9) {
      add("few frames", fmt::format("only {} frame{}", q.frames, q.frames == 1 ? "" : "s"));
    }
    // A last resort, used when no other reason was found. A 150 px disc in a subsampled video of
    // 2000 frames from an astronomy camera is above the 100 px limit and has enough frames, so
    // this is its one reason; from a phone, "weak class" would already stand and this would be
    // left out.
    if (q.chroma_subsampled && reasons.empty() && q.disc_px && *q.disc_px <= 200.0f) {
      add("chroma subsampled small planet",
          fmt::format("colour at half resolution on a {:.0f} px planet", *q.disc_px));
    }
  }
  if (reasons.empty()) return std::nullopt;
  // front() is valid because the empty list has already returned.
  RestorationNote note{reasons.front().first, {}};
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    if (i) note.text += "; ";
    note.text += reasons[i].second;
  }
  return note;
}

}  // namespace nightloom::capture_class
