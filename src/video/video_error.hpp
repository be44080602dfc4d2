// The error of the video and image-sequence readers, also returned by the
// still-image readers; its message is what the single-frame loader reports.
//
// Sentences:
//   Io               "file could not be opened: {}"   (the system's text)
//   NotVideo         "this is not a SER or AVI file"
//   Damaged          "the video is damaged or incomplete"
//   Other            "{}"                              (a ready sentence)
//   FrameOutOfRange  "frame {} is out of range (the video has {} frames)"
//   Cancelled        "cancelled"
//   NoFrames         "the video contains no frames"
//   (empty file)     "the file is empty"               (an Other sentence)
#pragma once

#include <cstdint>
#include <string>

namespace nightloom {

struct VideoError {
  enum class Kind : std::uint8_t {
    Io,
    NotVideo,
    Damaged,
    Other,
    FrameOutOfRange,
    Cancelled,
    NoFrames
  };
  Kind kind = Kind::Other;
  std::string text;               ///< Io: the system's text; Other: the whole sentence
  std::uint64_t frame = 0;        ///< FrameOutOfRange: the frame asked for
  std::uint64_t frame_count = 0;  ///< FrameOutOfRange: the frames there are

  [[nodiscard]] static VideoError io(std::string system_text) {
    return {Kind::Io, std::move(system_text)};
  }
  [[nodiscard]] static VideoError not_video() { return {Kind::NotVideo, {}}; }
  [[nodiscard]] static VideoError damaged() { return {Kind::Damaged, {}}; }
  [[nodiscard]] static VideoError other(std::string sentence) {
    return {Kind::Other, std::move(sentence)};
  }
  [[nodiscard]] static VideoError frame_out_of_range(std::uint64_t frame, std::uint64_t count) {
    return {Kind::FrameOutOfRange, {}, frame, count};
  }
  [[nodiscard]] static VideoError cancelled() { return {Kind::Cancelled, {}}; }
  [[nodiscard]] static VideoError no_frames() { return {Kind::NoFrames, {}}; }
  /// A file of 0 bytes: no reader can say more of it than that.
  [[nodiscard]] static VideoError empty_file() { return other("the file is empty"); }

  /// The user's sentence.
  [[nodiscard]] std::string message() const;

  friend bool operator==(const VideoError&, const VideoError&) = default;
};

}  // namespace nightloom
