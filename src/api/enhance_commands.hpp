// The page's enhancement commands: `ai_enhance` (send a style's render to
// the enhancement service, vet the answer, tell the service the verdict and
// keep an accepted answer) and the commands acting on the kept result:
// `ai_enhance_select`, `ai_enhance_report`, `ai_enhance_undo`,
// `ai_enhance_forget`, `ai_enhance_full` and `export_ai_enhance`.
//
// ai_enhance order: the off switch (NIGHTLOOM_ENHANCE_OFF exactly "1"
// answers "off" before anything else); no usable service address fails
// with the settings' sentence with nothing prepared or sent; an unknown
// session fails with "Unknown session."; then preparation, the exchange,
// the alignment, the verdict post and, for an accepted answer, the result
// table entry (replaced whole under its mutex).
// Outcomes:    {status, why, beforeDataUrl, afterDataUrl, check}, status
//              "off", "offline", the service's decline word, "refused" or
//              "ready". Preparation, decoding and preview failures fail the
//              command with their sentence; nothing is stored and no
//              verdict is posted for them.
// Picture work runs on the calling worker (a blocking-pool task); no
// picture work and no network request runs under the result table's mutex.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "engine/export/export_records.hpp"
#include "engine/finishing/finishing_records.hpp"
#include "enhance_client/enhance_protocol.hpp"
#include "enhance_client/http_client.hpp"
#include "lib/app_state.hpp"
#include "lib/dispatcher.hpp"
#include "lib/folders.hpp"
#include "util/json.hpp"

namespace nightloom::api {

inline constexpr const char* kUnknownPicture = "Unknown picture.";
inline constexpr const char* kNoEnhancedPicture = "There is no enhanced picture.";

/// Where the enhancement commands reach the outside world.
struct EnhanceWorld {
  EnvLookup env;                          ///< NIGHTLOOM_ENHANCE_OFF
  http::ServiceSettings settings;         ///< the service's address
  std::function<std::string()> install;   ///< the client id, computed when first needed
  enhance_request::ExchangeLimits exchange;

  /// The process's environment, its settings and this machine's client id.
  [[nodiscard]] static EnhanceWorld from_process();
};

struct EnhanceArgs {
  std::string session_id;
  Style style = Style::natural;
  std::optional<std::string> run_ref;
  bool keep_pictures = false;
  std::optional<std::string> auto_label;
  bool nightscape = false;
};

/// Whether `ai_enhance` could send anything at all: not switched off and a
/// usable service address set. The page tells a user without one that no
/// enhancement service is configured, before anything is pressed.
[[nodiscard]] bool enhance_service_configured(const EnhanceWorld& world);

/// One `ai_enhance` run: the outcome object, or the sentence it fails with.
[[nodiscard]] std::expected<Json, std::string> ai_enhance(AppState& state, const EnhanceWorld& world,
                                                          const EnhanceArgs& args);

[[nodiscard]] std::expected<void, std::string> ai_enhance_select(AppState& state, const std::string& session_id,
                                                                 const std::string& picture);
void ai_enhance_report(AppState& state, const EnhanceWorld& world, const std::string& session_id,
                       const std::string& choice);
void ai_enhance_undo(AppState& state, const EnhanceWorld& world, const std::string& session_id);
void ai_enhance_forget(AppState& state, const std::string& session_id);
/// A PNG data URL of the enhanced picture with its longer side at most
/// maxEdge (raised to 256, lowered to 16384); none without an entry.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> ai_enhance_full(AppState& state,
                                                                                     const std::string& session_id,
                                                                                     std::uint32_t max_edge);
[[nodiscard]] std::expected<std::string, std::string> export_ai_enhance(AppState& state, const ExportRequest& request);

/// Adds the seven handlers above, reaching the world through `world`.
void add_enhance_commands(CommandHandlers& handlers, std::function<EnhanceWorld()> world = EnhanceWorld::from_process);

}  // namespace nightloom::api
