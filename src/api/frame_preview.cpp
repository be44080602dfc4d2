/*
 * Answers with a viewable picture of one frame: the handler finds the frame's path in the session,
 * and the job loads, stretches and encodes that file without needing the session. Because the path
 * is copied out under the mutex, a slow decode does not hold up other work on the session. The
 * same edge goes to the encoder and to the size calculation, so the reported width and height
 * follow the limit used for the picture.
 */
#include "api/frame_preview.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "engine/export/png_data_url.hpp"
#include "engine/finishing/stretch.hpp"
#include "imagebuf/loader.hpp"
#include "pipeline/session/session.hpp"

namespace nightloom::api {

namespace {
constexpr std::uint32_t kSmallestEdge = 256;
constexpr std::uint32_t kLargestEdge = 16384;
constexpr float kTargetBackground = 0.15f;
}  // namespace

// For a 6000 x 4000 picture, 0 gives 6000, 100 is raised to 256 and 20000 is lowered to 16384. The
// result can exceed the picture's own side: 800 x 600 asked for 2000 gives 2000.
std::uint32_t preview_long_side(std::uint32_t width, std::uint32_t height, std::uint32_t max_edge) {
  if (max_edge == 0) return std::max(width, height);
  return std::clamp(max_edge, kSmallestEdge, kLargestEdge);
}

std::expected<FramePreview, std::string> frame_preview_job(const std::string& path,
                                                           std::uint32_t max_edge) {
  ImageBuf stretched;
  {
    // The unstretched picture goes as soon as the stretched one exists.
    auto frame = load_frame(path, WhitePointHint::automatic());
    if (!frame) return std::unexpected(std::move(frame.error()));
    const StretchParams params =
        stretch::fit_stretch(frame->image, false, kTargetBackground, 0.0f, 0.0f);
    stretched = stretch::apply_stretch(frame->image, params);
  }
  const auto w = static_cast<std::uint32_t>(stretched.width);
  const auto h = static_cast<std::uint32_t>(stretched.height);
  const std::uint32_t edge = preview_long_side(w, h, max_edge);
  auto url = exporting::encode_png_data_url(stretched, edge);
  if (!url) return std::unexpected(std::move(url.error().message));
  const exporting::PreviewSize size = exporting::preview_size(w, h, edge);
  return FramePreview{std::move(*url), size.width, size.height};
}

CommandResult frame_preview(const CommandServices& services, const CommandArgs& args) {
  const auto entry = find_session(*services.state, args.text("sessionId"));
  if (!entry) return std::unexpected(Json("Unknown session."));
  const std::uint64_t index = args.integer("index");
  std::string path;
  {
    std::lock_guard lock(entry->mutex);
    const auto& frames = entry->session.analysis.frames;
    // Matches the frame's own index field, not its position in the list, so the two need not
    // agree.
    const auto it = std::find_if(frames.begin(), frames.end(),
                                 [&](const SessionFrame& f) { return f.index == index; });
    if (it == frames.end()) return std::unexpected(Json("Unknown frame."));
    if (it->error) return std::unexpected(Json(*it->error));
    // Copied, not referenced, because the frame list may change once the lock is released.
    path = it->path;
  }
  auto preview = frame_preview_job(path, static_cast<std::uint32_t>(args.integer("maxEdge")));
  if (!preview) return std::unexpected(Json(std::move(preview.error())));
  Json out = Json::object();
  out["dataUrl"] = std::move(preview->data_url);
  out["width"] = preview->width;
  out["height"] = preview->height;
  return out;
}

}  // namespace nightloom::api
