// The back end's share of telemetry reports: the store of pictures waiting
// for their signed upload address, the upload itself, and the small JPEG
// that a report carries inline when no picture could be made.
//
// Store:        at most two pictures, oldest first, behind one mutex held
//               only to append, take or discard (never across encoding or
//               network work). A third picture pushes the oldest out. A
//               picture leaves the store when its upload is attempted,
//               whatever the outcome.
// Upload:       a PUT of the exact bytes with their type and
//               "x-upsert: false", only to an address that
//               http::storage_upload_allowed accepts for the configured
//               storage host (otherwise nothing is sent); TLS verified; the
//               reply body is never read; the address (it carries a
//               signature) is never logged.
// Inline JPEG:  from a data URL of at most 64 MiB holding a PNG (decoded
//               within the enhancement decoder's limits) or a JPEG (its
//               declared size checked against the same limits before it is
//               decoded); shrunk to maxEdge with the previews' Lanczos-3
//               (maxEdge 0 gives 1 x 1); an all-dark picture (every sample
//               below 8) gives nothing; JPEG without a colour profile.
// Failure:      none reported: nothing, or false.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "enhance_client/http_client.hpp"

namespace nightloom::telemetry {

struct StoredPicture {
  std::string id;
  std::vector<std::uint8_t> bytes;
  std::string mime;
};

class PictureStore {
 public:
  static constexpr std::size_t kCapacity = 2;

  /// Appends, then drops the oldest entries beyond the capacity.
  void add(StoredPicture picture);
  /// Takes out the first entry with `id`, or none.
  [[nodiscard]] std::optional<StoredPicture> take(std::string_view id);
  /// Removes every entry with `id`.
  void discard(std::string_view id);
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<StoredPicture> entries_;
};

/// The opt-out marker in the application-data folder.
inline constexpr std::string_view kNoTelemetryFile = "no-telemetry";
/// The longest data URL `preview_jpeg` reads.
inline constexpr std::size_t kMaxDataUrlBytes = 64u << 20;

/// Whether the opt-out marker exists (any kind of entry); false without a folder.
[[nodiscard]] bool opted_out(const std::optional<std::filesystem::path>& data_dir);

/// Sends the picture to `url` (see above): true only for a 2xx reply.
[[nodiscard]] bool upload_picture(const StoredPicture& picture, const std::string& url,
                                  const http::ServiceSettings& settings,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(600));

/// The JPEG bytes of the inline preview, or none (see above).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> preview_jpeg(std::string_view data_url, std::uint32_t max_edge,
                                                                    std::uint32_t quality);

}  // namespace nightloom::telemetry
