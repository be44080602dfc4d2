// The development server's event sink: every event emitted by the back end is
// copied, as one server-sent-events message, into the queue of each connected
// event stream. A stream that falls too far behind loses its oldest messages
// (an event that cannot be delivered is dropped, as for the window).
//
// Message form: `data: {"event":<name>,"payload":<payload>}` and a blank line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/job_watcher.hpp"

namespace nightloom::shell {

/// One event as a server-sent-events message.
[[nodiscard]] std::string sse_message(std::string_view name, const Json& payload);

class EventHub final : public EventSink {
 public:
  /// Messages kept per stream before the oldest are dropped.
  static constexpr std::size_t kQueueLimit = 1024;

  class Stream {
   public:
    /// The next message, waiting at most `timeout`; none on timeout or once
    /// the hub is closed.
    [[nodiscard]] std::optional<std::string> next(std::chrono::milliseconds timeout);
    [[nodiscard]] bool closed() const;

   private:
    friend class EventHub;
    void shut();
    std::function<void()> on_change_;  ///< set once, before the stream is shared
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> queue_;
    bool closed_ = false;
  };

  /// A new stream that receives every event emitted from now on; none when
  /// `max_streams` streams are open or the hub is closed. `on_change`, when
  /// given, is called (on the emitting thread, with no lock held) after each
  /// message is queued and when the stream closes, so that a reader need not
  /// wait in `next`.
  [[nodiscard]] std::shared_ptr<Stream> subscribe(std::size_t max_streams,
                                                  std::function<void()> on_change = {});
  /// Ends a stream (its reader's `next` answers none from then on).
  void unsubscribe(const std::shared_ptr<Stream>& stream);
  /// Whether any stream is open.
  [[nodiscard]] bool has_streams();
  /// Closes every stream and refuses new ones.
  void close();

  void emit(std::string_view name, const Json& payload) override;

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Stream>> streams_;
  bool closed_ = false;
};

}  // namespace nightloom::shell
