/*
 * Turns each emitted event into one text message and queues it on the open streams its route
 * selects, where readers take it with a timed wait. The hub's mutex guards the stream list, the
 * closed flag and the presence callback; each stream's own mutex guards its queue and closed flag,
 * and the two are never held together. Callbacks run after both are released, so they may call
 * back into the hub.
 */
#include "shell/event_hub.hpp"

#include <algorithm>

#include "lib/caller.hpp"
#include "shell/page_chooser.hpp"
#include "shell/page_grace.hpp"

namespace nightloom::shell {

std::string sse_message(std::string_view name, const Json& payload) {
  Json envelope = Json::object();
  envelope["event"] = name;
  envelope["payload"] = payload;
  // A dumped JSON text has no raw line breaks, so it fits one data line.
  return "data: " + json::dump(envelope) + "\n\n";
}

std::optional<std::string> EventHub::Stream::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); });
  // Closing wins over a queue that still holds messages: they are not delivered. An empty queue
  // here means the wait timed out.
  if (closed_ || queue_.empty()) return std::nullopt;
  std::string out = std::move(queue_.front());
  queue_.pop_front();
  return out;
}

bool EventHub::Stream::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::shared_ptr<EventHub::Stream> EventHub::subscribe(std::size_t max_streams, std::function<void()> on_change,
                                                       std::string page, std::string replaces) {
  std::shared_ptr<Stream> s;
  PagePresence told;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || streams_.size() >= max_streams) return nullptr;
    s = std::make_shared<Stream>();
    s->on_change_ = std::move(on_change);
    s->page_ = std::move(page);
    // Counted before the new stream is added, so zero means this is the page's first. The callback
    // is only copied here and is called once the lock is gone.
    if (!s->page_.empty() && streams_of(s->page_) == 0) told = presence_;
    streams_.push_back(s);
  }
  // A page that names itself as the one it replaces is reported as replacing nobody.
  if (told) told(s->page_, true, replaces == s->page_ ? std::string() : replaces);
  return s;
}

std::size_t EventHub::streams_of(const std::string& page) const {
  return static_cast<std::size_t>(std::ranges::count_if(streams_, [&](const auto& s) { return s->page_ == page; }));
}

void EventHub::set_page_presence(PagePresence presence) {
  std::lock_guard lock(mutex_);
  presence_ = std::move(presence);
}

// Reads the caller of the current thread, so it has to run on the emitting thread. Without a
// caller, job progress goes to the unnamed streams, while the other two events go to every stream.
EventHub::Route EventHub::route_of(std::string_view name) {
  if (name == kFileDialogEvent || name == kPageGivenUpEvent || name == kJobProgressEvent) {
    std::string page = current_caller();
    if (!page.empty()) return Route{Route::To::page, std::move(page)};
    // A job nobody in particular started is no page's.
    if (name == kJobProgressEvent) return Route{Route::To::unnamed, {}};
  }
  return Route{};
}

void EventHub::Stream::shut() {
  {
    // Setting the flag under the lock keeps a reader from missing the wake-up between testing its
    // condition and going to sleep.
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
  if (on_change_) on_change_();
}

void EventHub::unsubscribe(const std::shared_ptr<Stream>& stream) {
  if (!stream) return;
  PagePresence told;
  {
    std::lock_guard lock(mutex_);
    // A repeated call erases nothing, so a page's departure is not told twice; the stream is still
    // shut again below.
    const bool was_open = std::erase(streams_, stream) > 0;
    // Streams the hub's own close ended go with the server: nobody is told.
    if (was_open && !stream->page_.empty() && streams_of(stream->page_) == 0) told = presence_;
  }
  stream->shut();
  if (told) told(stream->page_, false, std::string());
}

bool EventHub::has_streams() {
  std::lock_guard lock(mutex_);
  return !streams_.empty();
}

void EventHub::close() {
  std::vector<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    streams.swap(streams_);
  }
  for (auto& s : streams) s->shut();
}

void EventHub::emit(std::string_view name, const Json& payload) {
  const std::string message = sse_message(name, payload);
  const Route route = route_of(name);
  std::vector<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lock(mutex_);
    // Works on a copy, so streams may come and go meanwhile. The shared pointers keep a removed
    // stream alive, and its closed flag makes the loop skip it.
    streams = streams_;
  }
  for (auto& s : streams) {
    if (route.to == Route::To::page && s->page_ != route.page) continue;
    if (route.to == Route::To::unnamed && !s->page_.empty()) continue;
    {
      std::lock_guard lock(s->mutex_);
      if (s->closed_) continue;
      // At 1024 waiting messages the oldest goes before the new one is added, so the queue stays
      // at 1024.
      if (s->queue_.size() >= kQueueLimit) s->queue_.pop_front();
      s->queue_.push_back(message);
    }
    s->ready_.notify_one();
    if (s->on_change_) s->on_change_();
  }
}

}  // namespace nightloom::shell
