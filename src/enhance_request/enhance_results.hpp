// The accepted enhancements of the open sessions: one process-wide map from
// session id to the session's last accepted result, behind one mutex.
//
// An entry is only ever replaced whole (by an accepted `ai_enhance` run) or
// removed (undo, forget); only its `picture` word changes in place. The
// mutex is held for the lookup, copy or change itself; pictures are copied
// out and worked on outside it, and a replaced entry is dropped after the
// unlock. Closing a session leaves its entry alone.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/finishing/finishing_records.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::enhance_request {

struct EnhanceResult {
  ImageBuf render;       ///< the style render the picture was taken from, as it was
  ImageBuf enhanced;     ///< that render with the accepted answer placed into it
  std::string call;      ///< the answer's call id, possibly empty
  std::string picture;   ///< "ai" or "yours": which one the session shows
  Style style = Style::natural;
};

class EnhanceResults {
 public:
  /// Stores `result` for the session, replacing any entry it had.
  void store(const std::string& session_id, EnhanceResult result);
  /// Changes the entry's `picture`; false when there is no entry.
  bool set_picture(std::string_view session_id, const std::string& picture);
  /// The entry's call id, or none without an entry.
  [[nodiscard]] std::optional<std::string> call_of(std::string_view session_id) const;
  /// A copy of the entry's enhanced picture, or none.
  [[nodiscard]] std::optional<ImageBuf> enhanced_of(std::string_view session_id) const;
  /// A copy of the whole entry, or none (diagnostics and tests).
  [[nodiscard]] std::optional<EnhanceResult> copy_of(std::string_view session_id) const;
  /// Removes the entry and hands back its call id; none when there was none.
  std::optional<std::string> remove(std::string_view session_id);
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, EnhanceResult, std::less<>> entries_;
};

}  // namespace nightloom::enhance_request
