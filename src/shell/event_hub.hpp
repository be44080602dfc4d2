// The development server's event sink: every event emitted by the back end is
// copied, as one server-sent-events message, into the queue of each connected
// event stream. A stream that falls too far behind loses its oldest messages
// (an event that cannot be delivered is dropped, as for the window).
//
// Several pages may be open on one server, each with its own stream, named
// by the page's id (lib/caller.hpp). What belongs to one page goes to its
// streams alone, by the caller of the emitting thread: a job's progress to
// the page whose command started the job (its watcher emits as the job's
// caller, also after the job has left the job table), a file dialog to the
// page whose command asked for it, the word that a page was given up to that
// page. The progress of a job no page started (a plain client of the command
// surface) goes only to the streams that name no page, so that no page takes
// it for its own. Everything else goes to every stream.
//
// The hub also tells when a page comes (its first stream opens, perhaps in
// place of the page it was before a reload) and goes (its last stream
// closes), so that what a page left behind can be ended.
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
#include <string_view>
#include <utility>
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
    std::string page_;                 ///< the page reading it; set once, as above
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> queue_;
    bool closed_ = false;
  };

  /// A new stream that receives every event emitted from now on; none when
  /// `max_streams` streams are open or the hub is closed. `on_change`, when
  /// given, is called (on the emitting thread, with no lock held) after each
  /// message is queued and when the stream closes, so that a reader need not
  /// wait in `next`. `page` names the page reading it; `replaces`, the page
  /// it took the place of when it was reloaded.
  [[nodiscard]] std::shared_ptr<Stream> subscribe(std::size_t max_streams,
                                                  std::function<void()> on_change = {},
                                                  std::string page = {}, std::string replaces = {});
  /// Hears that a page came (`present`: its first stream opened; `replaces`
  /// the page it took the place of, or empty) or went (its last stream
  /// closed). Called with no lock held, on the thread that opened or closed
  /// the stream; it must not block. Pages without a name are not told of.
  using PagePresence = std::function<void(const std::string& page, bool present, const std::string& replaces)>;
  void set_page_presence(PagePresence presence);
  /// Ends a stream (its reader's `next` answers none from then on).
  void unsubscribe(const std::shared_ptr<Stream>& stream);
  /// Whether any stream is open.
  [[nodiscard]] bool has_streams();
  /// Closes every stream and refuses new ones.
  void close();

  void emit(std::string_view name, const Json& payload) override;

 private:
  /// Which streams an event goes to.
  struct Route {
    enum class To { every, page, unnamed } to = To::every;
    std::string page;  ///< for `page`
  };
  [[nodiscard]] static Route route_of(std::string_view name);
  /// How many open streams `page` reads; the caller holds `mutex_`.
  [[nodiscard]] std::size_t streams_of(const std::string& page) const;

  std::mutex mutex_;
  std::vector<std::shared_ptr<Stream>> streams_;
  bool closed_ = false;
  PagePresence presence_;
};

}  // namespace nightloom::shell
