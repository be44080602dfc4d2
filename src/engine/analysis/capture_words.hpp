// Word lists and small matchers that recognise capture equipment in header
// texts, metadata and file names. Words are stored in lower case; texts are
// ASCII-lower-cased before they are searched and a word matches anywhere as
// a substring ("asi" inside "basic" too). List order decides which word is
// reported when several occur.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nightloom::capture_class {

inline constexpr std::array<std::string_view, 28> PHONE_WORDS = {
    "iphone",    "apple",    "samsung", "galaxy",  "xiaomi",        "redmi",  "poco",
    "oneplus",   "oppo",     "vivo",    "realme",  "huawei",        "honor",  "pixel",
    "google",    "motorola", "moto g",  "moto e",  "nothing phone", "xperia", "zenfone",
    "rog phone", "nokia",    "tecno",   "infinix", "iqoo",          "oplus",  "android"};

inline constexpr std::array<std::string_view, 20> MAKER_WORDS = {
    "canon",     "nikon", "sony",       "fujifilm", "olympus", "om digital", "om system",
    "panasonic", "lumix", "pentax",     "ricoh",    "leica",   "sigma",      "kodak",
    "gopro",     "dji",   "hasselblad", "minolta",  "casio",   "samsung nx"};

inline constexpr std::array<std::string_view, 11> COMPACT_WORDS = {
    "coolpix", "powershot", "ixus",   "cyber-shot", "cybershot", "dsc-",
    "lumix",   "finepix",   "stylus", "tough",      "hero"};

// "fli " keeps its trailing space so that "flip" does not match.
inline constexpr std::array<std::string_view, 29> ASTRO_CAMERA_WORDS = {
    "zwo",          "asi",       "qhy",
    "player one",   "playerone", "atik",
    "sbig",         "moravian",  "fli ",
    "finger lakes", "touptek",   "altair",
    "omegon",       "svbony",    "starlight xpress",
    "apogee",       "andor",     "neximage",
    "starshoot",    "lacerta",   "risingcam",
    "ogma",         "mallincam", "point grey",
    "flir",         "basler",    "imaging source",
    "celestron",    "orion"};

/// `text` with ASCII letters lower-cased, every other byte unchanged.
[[nodiscard]] std::string ascii_lower(std::string_view text);

/// The first word of `words` (list order) occurring in the lower-cased text;
/// none for an empty text.
[[nodiscard]] std::optional<std::string_view> first_token_in(
    std::string_view text, std::span<const std::string_view> words);

/// True when `text` begins with one of the words (bytes, no case folding).
[[nodiscard]] bool starts_with_any(std::string_view text, std::span<const std::string_view> words);

/// Names phones give their videos: VID_<digit>, VID<digit>, PXL_, MVIMG_, MOV_.
[[nodiscard]] bool is_phone_video_name(std::string_view file_name);

/// The Seestar app's video names: "YYYY-MM-DD-HHMMSS-" then lunar, solar,
/// planet, sun or moon (any case).
[[nodiscard]] bool is_seestar_video_name(std::string_view file_name);

/// The first line (split at LF, a CR before it removed) whose lower-cased
/// form contains `word`; none when no line does.
[[nodiscard]] std::optional<std::string> line_containing(std::string_view text,
                                                         std::string_view word);

}  // namespace nightloom::capture_class
