// A web server on 127.0.0.1 for tests of the program's HTTP clients.
//
// It listens on a port of the system's choosing, handles at most a given
// number of requests (later ones get 503 unrecorded), stops listening by
// itself once the last of those replies is written, and records every
// request it read: method, path, headers, body and, for a multipart form,
// each part in arrival order. Replies come from the test's handler, which
// may also stream slowly; such streams end at once when the server stops.
// With certificate files it speaks TLS instead. `ResetServer` accepts one
// connection, reads the request head and resets the connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

namespace nightloom::testsupport {

struct RecordedPart {
  std::string name;
  std::string file_name;
  std::string content_type;
  std::string body;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                 ///< the whole body when it is no form
  std::vector<RecordedPart> parts;  ///< the form's parts in arrival order
  /// The first value of a header (names compared without case), or none.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct TlsFiles {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

/// A self-signed certificate for `host` (a name or an IPv4 address) made
/// with the openssl program into `folder`.
[[nodiscard]] TlsFiles make_self_signed(const std::filesystem::path& folder, const std::string& host);

class LoopbackServer {
 public:
  using Handler = std::function<void(const RecordedRequest&, httplib::Response&)>;

  LoopbackServer(std::size_t max_requests, Handler handler, std::optional<TlsFiles> tls = std::nullopt);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  [[nodiscard]] int port() const noexcept { return port_; }
  /// "http://127.0.0.1:{port}" (https with TLS).
  [[nodiscard]] std::string base_url() const;
  /// Every request read so far, in arrival order.
  [[nodiscard]] std::vector<RecordedRequest> requests() const;

  /// Waits up to `step` or until the server stops; false once it stops.
  /// For handlers that send their reply slowly.
  bool pause(std::chrono::milliseconds step);

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;
  std::size_t max_requests_;
  std::atomic<std::size_t> answered_{0};
  std::atomic<bool> loop_ended_{false};
  Handler handler_;
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
};

class ResetServer {
 public:
  ResetServer();
  ~ResetServer();
  ResetServer(const ResetServer&) = delete;
  ResetServer& operator=(const ResetServer&) = delete;
  [[nodiscard]] int port() const noexcept { return port_; }
  [[nodiscard]] std::string base_url() const;

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace nightloom::testsupport
