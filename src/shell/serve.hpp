// `nightloom --serve`: the page and the command dispatcher over HTTP on the
// loopback interface, for development, headless machines and browser tests.
//
// Safety: the server listens on 127.0.0.1 only, on a port the system picks,
// and every request must carry the per-launch random token, either as the
// first path segment ("/<token>/invoke/job_status", which is how the page
// reaches it) or in the "X-Nightloom-Token" header. The Host header must name
// this server (127.0.0.1 or localhost with its port), which stops a foreign
// name resolving to the loopback address from reaching it; an Origin header,
// when present, must be this server's own origin. No CORS headers are ever
// sent and pre-flight requests are refused. Any failed check answers 403 with
// no detail.
//
// Load: one event-loop thread owns every connection and reads requests
// without blocking, so idle or slowly trickling connections hold no thread.
// Host, Origin and token are checked as soon as a request's head has
// arrived, before any of its body is read; a refused request is answered and
// its connection closed. Bodies are bounded per route (`max_body_bytes`), a
// head must arrive within `kHeadTimeout` and a body within `kBodyTimeout`,
// and past `max_connections` the oldest connection still waiting for its
// request is dropped. A complete request goes to a small pool of request
// threads: pages, argument parsing and sync commands, which run one at a time
// as in the window. Task and job commands leave that thread at once and
// answer through the loop when they end; a client that goes away before the
// answer is dropped with its connection, and an event stream whose client
// has gone is unsubscribed.
//
// Routes (below the token):
//   GET  /, /index.html, /assets/...  the packed page
//   POST /invoke/<command>            body: JSON arguments (empty: {}), or
//                                     raw bytes with application/octet-stream;
//                                     answer: {"ok": true|false, "value": ...}
//   GET  /events                      server-sent events, one message per
//                                     back-end event ({"event", "payload"})
//   POST /drop/<rest>                 one chunk of a file dropped on the page
//                                     (raw bytes), handed to the upload
//                                     function with <rest>; answer {ok, value}
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/dispatcher.hpp"
#include "shell/event_hub.hpp"

namespace nightloom::shell {

/// Hands one invoke to the back end (the dispatcher, then any extra handlers).
using InvokeFunction = std::function<void(Invoke)>;
/// Takes one dropped chunk (route below "/drop/", body) and answers {ok, value}.
using UploadFunction = std::function<Json(std::string_view route, std::string_view body)>;

/// The facts of a request that decide whether it may go on.
struct RequestFacts {
  std::string_view path;  ///< decoded path, starting with '/'
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> token_header;
};

/// Where an allowed request goes: its path with the token segment removed.
/// none: refuse with 403.
[[nodiscard]] std::optional<std::string> authorize_request(const RequestFacts& request,
                                                           std::uint16_t port,
                                                           std::string_view token);

/// A fresh token: 32 random bytes as 64 lowercase hexadecimal digits.
[[nodiscard]] std::string new_serve_token();

/// The largest body a request to `route` (below the token) may carry: a
/// command's arguments are small, except a data URL (a picture); a page
/// request has none. Larger bodies are refused with 413 before they are read.
[[nodiscard]] std::size_t max_body_bytes(std::string_view method, std::string_view route);

class DevServer {
 public:
  /// Streams open at once; more are refused with 429.
  static constexpr std::size_t kMaxEventStreams = 8;
  /// Time for a request's head to arrive, counted from the connection or the
  /// previous answer; an idle connection is closed after it.
  static constexpr std::chrono::seconds kHeadTimeout{10};
  /// Time for a request's body to arrive once its head is in.
  static constexpr std::chrono::seconds kBodyTimeout{30};
  /// Time an answer may wait for a client that does not read it.
  static constexpr std::chrono::seconds kWriteTimeout{30};
  /// Threads that handle complete requests.
  static constexpr std::size_t kRequestThreads = 4;

  DevServer(InvokeFunction invoke, std::shared_ptr<EventHub> events);
  ~DevServer();

  /// Where "/drop/" chunks go (set before `start`); without one they get 404.
  void set_upload(UploadFunction upload);
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  /// Binds 127.0.0.1 on `port` (0: any free port) and starts serving on a
  /// thread of its own. `token` empty: a fresh random one.
  [[nodiscard]] std::expected<void, std::string> start(std::uint16_t port = 0,
                                                       std::string token = {});
  /// Closes the event streams, stops listening and joins the thread.
  void stop();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::string& token() const { return token_; }
  /// "http://127.0.0.1:<port>/<token>/": the address to open.
  [[nodiscard]] std::string url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::string token_;
};

}  // namespace nightloom::shell
