/*
 * Chooses a reader from the path's extension, runs it, and turns a VideoError into the plain
 * sentence the caller gets.
 */
#include "video/open_video.hpp"

#include "video/avi.hpp"
#include "video/ser.hpp"

namespace nightloom::video {

std::optional<std::string> capture_extension(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The last dot of ".." is at index 1, so without this test the name would yield an empty
  // extension instead of none.
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

std::expected<VideoSource, std::string> open_video(const std::string& path,
                                                   const osvideo::ProgressFn& progress) {
  // An empty optional equals no string, so a path without an extension reaches the last branch
  // below.
  const std::optional<std::string> ext = capture_extension(path);
  std::expected<VideoSource, VideoError> opened = std::unexpected(VideoError::not_video());
  if (ext == "ser") {
    opened = open_ser(path);
  } else if (ext == "avi") {
    opened = open_avi(path);
  } else if (ext == "mp4") {
    opened = osvideo::open_via_ser_cache(path, progress);
  } else {
    opened = open_ser(path);
    if (!opened) opened = open_avi(path);
  }
  if (!opened) return std::unexpected(opened.error().message());
  // Set here because the mp4 path hands back a source like the others.
  opened->info.lossy = ext == "mp4";
  return std::move(*opened);
}

}  // namespace nightloom::video
