/*
 * Each method takes the one mutex by itself and finishes its lookup or change under it, so none
 * may call another while holding the lock: std::mutex is not recursive. What leaves the map is a
 * copy, a moved-out value or a flag, never a reference that a later store or remove could leave
 * dangling.
 */
#include "enhance_request/enhance_results.hpp"

#include <utility>

namespace nightloom::enhance_request {

void EnhanceResults::store(const std::string& session_id, EnhanceResult result) {
  std::optional<EnhanceResult> dropped;  // freed after the unlock
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(session_id);
    if (it == entries_.end()) {
      entries_.emplace(session_id, std::move(result));
    } else {
      dropped = std::exchange(it->second, std::move(result));
    }
  }
}

bool EnhanceResults::set_picture(std::string_view session_id, const std::string& picture) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return false;
  it->second.picture = picture;
  return true;
}

std::optional<std::string> EnhanceResults::call_of(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.call;
}

std::optional<ImageBuf> EnhanceResults::enhanced_of(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.enhanced;
}

std::optional<EnhanceResult> EnhanceResults::copy_of(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> EnhanceResults::remove(std::string_view session_id) {
  // Declared outside the locked block so that the entry's two pictures are freed after the unlock,
  // as in store; the move must come before erase, which destroys the map's node.
  std::optional<EnhanceResult> taken;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(session_id);
    if (it == entries_.end()) return std::nullopt;
    taken = std::move(it->second);
    entries_.erase(it);
  }
  return std::move(taken->call);
}

std::size_t EnhanceResults::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace nightloom::enhance_request
