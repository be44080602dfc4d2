// The export commands: `export_image` (one picture, optionally with the
// processing report), `export_everything` (every product of a session into
// one folder), `export_starless_layer` (one star-separation layer) and
// `save_data_url` (a picture the page composed, written byte for byte), and
// `run_export_ai_enhance`, the worker that exports an enhanced picture in
// place of the session's own look.
//
// Every worker holds the session's lock for its whole run; task commands
// run on the blocking pool, so a lock held for minutes by a job never holds
// up the caller's thread. Files appear at their path only when complete.
//
// Bad input refused with a sentence before anything is written: an output
// path or folder that is not a full path (api/output_paths.hpp); a stem
// holding "/" or NUL, or being "." or ".."; a data URL over 256 MB; an
// enlargement past 65535 px or the memory budget (pipeline/export/export_render);
// star layers the job cannot take on (api/generate_starless: export_everything
// takes them on before its first file).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/export/encode_image.hpp"
#include "engine/export/export_records.hpp"
#include "lib/dispatcher.hpp"
#include "pipeline/session/session.hpp"

namespace nightloom::api {

/// The encoder options of a request: the preset's row (no preset: TIFF
/// 100, full size), each of format, quality, maxEdge and upscale that the
/// request holds replacing the preset's.
[[nodiscard]] exporting::EncodeOptions export_options(const ExportRequest& request);

/// Lends `picture` to the session's render table as the look of `style`
/// for the length of one scope; the entry that was there (or its absence)
/// comes back when the scope ends, a throw included. The caller holds the
/// session's lock for the whole scope.
class LookLoan {
 public:
  LookLoan(Session& session, Style style, ImageBuf picture);
  ~LookLoan();
  LookLoan(const LookLoan&) = delete;
  LookLoan& operator=(const LookLoan&) = delete;

 private:
  Session& session_;
  Style style_;
  std::optional<ImageBuf> kept_;
};

/// The worker of `export_image`: the picture, then the report when asked.
[[nodiscard]] std::expected<std::string, std::string> export_image_job(const ExportRequest& request,
                                                                       SessionEntry& entry);

/// The worker of `export_ai_enhance`: the same export of `enhanced` as the
/// style's finished look (source ignored); the session's own look is back
/// in its table before the lock is released, on every way out.
[[nodiscard]] std::expected<std::string, std::string> run_export_ai_enhance(const ExportRequest& request,
                                                                            SessionEntry& entry, ImageBuf enhanced);

enum class StarLayer : std::uint8_t { starless = 0, stars_only = 1 };

/// One layer of a style's render, written through the encoder, the layers
/// taken on first under the job's account. The caller holds the session's
/// lock.
[[nodiscard]] std::expected<void, std::string> render_layer_for_export(Session& session, Style style, StarLayer layer,
                                                                       const std::string& path,
                                                                       const exporting::EncodeOptions& options);

/// The files of `export_everything`, in the order written.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> export_everything_job(
    SessionEntry& entry, Style style, const std::string& dir, const std::string& stem);

/// The largest data URL `save_data_url` takes.
inline constexpr std::size_t kMaxDataUrlBytes = std::size_t{256} * 1000 * 1000;

[[nodiscard]] std::expected<std::string, std::string> save_data_url_job(const AppState& state,
                                                                        const std::string& session_id,
                                                                        const std::string& path,
                                                                        const std::string& data_url);

/// Adds the handlers of export_image, export_everything,
/// export_starless_layer and save_data_url.
void add_export_commands(CommandHandlers& handlers);

}  // namespace nightloom::api
