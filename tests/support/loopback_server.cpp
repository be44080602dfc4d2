/*
 * Runs small local servers that let tests see what an HTTP client sends and how it copes with a
 * lost connection. The main server reads each request into a record, stores it under a mutex
 * within a fixed bound, then lets the test's handler fill the reply. Its loop runs on an own
 * thread, started by the constructor and joined by the destructor. The second server works on raw
 * sockets: it takes one connection, reads the head and aborts it.
 */
#include "support/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace nightloom::testsupport {

// Lengths are compared first, because std::equal reads as many characters from the name as the key
// has.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return value;
  }
  return std::nullopt;
}

TlsFiles make_self_signed(const std::filesystem::path& folder, const std::string& host) {
  TlsFiles files{folder / (host + ".crt"), folder / (host + ".key")};
  const bool ip = host.find_first_not_of("0123456789.") == std::string::npos;
  const std::string san = ip ? "IP:" + host : "DNS:" + host;
  // The -nodes option leaves the key without a passphrase, so the server can load it without a
  // prompt. Output is discarded, which leaves the exit status as the sign of failure.
  const std::string command = fmt::format(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN={}' -addext "
      "'subjectAltName={}' -keyout '{}' -out '{}' >/dev/null 2>&1",
      host, san, files.key.string(), files.certificate.string());
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
  return files;
}

LoopbackServer::LoopbackServer(std::size_t max_requests, Handler handler, std::optional<TlsFiles> tls)
    : tls_(tls.has_value()), max_requests_(max_requests), handler_(std::move(handler)) {
  if (tls) {
    server_ = std::make_unique<httplib::SSLServer>(tls->certificate.c_str(), tls->key.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // All three routes share this function. Reader is null for GET, so such a record keeps an empty
  // body and no parts.
  const auto serve = [this](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader* reader) {
    RecordedRequest record;
    record.method = req.method;
    record.path = req.path;
    for (const auto& [key, value] : req.headers) record.headers.emplace_back(key, value);
    if (reader != nullptr && req.is_multipart_form_data()) {
      (*reader)(
          [&](const httplib::MultipartFormData& part) {
            // A part is opened when its header arrives; the content callback below may run several
            // times for it and appends to the newest part.
            record.parts.push_back(RecordedPart{part.name, part.filename, part.content_type, {}});
            return true;
          },
          [&](const char* data, std::size_t n) {
            record.parts.back().body.append(data, n);
            return true;
          });
    } else if (reader != nullptr) {
      (*reader)([&](const char* data, std::size_t n) {
        record.body.append(data, n);
        return true;
      });
    }
    {
      // The bound check and the insertion share one lock, so two requests arriving together cannot
      // both take the last place.
      std::lock_guard lock(mutex_);
      if (requests_.size() >= max_requests_) {
        res.status = 503;  // past the bound: neither recorded nor handled
        return;
      }
      requests_.push_back(record);
    }
    // The handler runs outside the lock and on the local record. Holding the mutex here would
    // deadlock a handler that calls pause(), and would block requests().
    handler_(record, res);
  };
  // The server stops listening once the last allowed reply has been written
  // (stopping earlier would cut a reply that is still streaming).
  server_->set_logger([this](const httplib::Request&, const httplib::Response&) {
    // fetch_add returns the count before this reply, hence the + 1: with a bound of 2 the second
    // logged reply stops the server.
    if (answered_.fetch_add(1) + 1 >= max_requests_) server_->stop();
  });
  server_->Post(".*", [serve](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) { serve(req, res, &reader); });
  server_->Put(".*", [serve](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) { serve(req, res, &reader); });
  server_->Get(".*", [serve](const httplib::Request& req, httplib::Response& res) { serve(req, res, nullptr); });
  // Binding happens before the thread starts, so the port is known, and a failure throws while
  // there is no thread to join.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the loopback server could not bind");
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    // Lets the wait below finish even if the loop returned before it was ever seen running.
    loop_ended_ = true;
  });
  // stop() only ends a server whose loop runs; the socket already listens,
  // so clients may connect meanwhile.
  while (!server_->is_running() && !loop_ended_) std::this_thread::yield();
}

// Handlers waiting in pause() are woken before the join; otherwise the join would have to wait for
// a slow stream to run its course. The flag is set under the mutex so that a handler about to wait
// cannot miss the notification.
LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_->stop();
  thread_.join();
}

std::string LoopbackServer::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// The wait releases the mutex, so other requests can be recorded meanwhile. If the flag is already
// set it returns false without waiting.
bool LoopbackServer::pause(std::chrono::milliseconds step) {
  std::unique_lock lock(mutex_);
  return !stop_cv_.wait_for(lock, step, [this] { return stopping_; });
}

ResetServer::ResetServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname reads the choice back below.
  address.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 4) != 0)
    throw std::runtime_error("the reset server could not listen");
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([fd = listen_fd_] {
    const int connection = ::accept(fd, nullptr, nullptr);
    if (connection < 0) return;
    std::string head;
    char buffer[4096];
    // Reading ends at the blank line that closes the head, at 1 MiB, or when the peer closes or an
    // error occurs.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < (1u << 20)) {
      const auto n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const linger abort_close{1, 0};  // close with RST instead of FIN
    ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    ::close(connection);
  });
}

ResetServer::~ResetServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes an accept that never got a client
  // The descriptor is closed only after the join, so the thread never calls accept on a number the
  // system has reused.
  thread_.join();
  ::close(listen_fd_);
}

std::string ResetServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

}  // namespace nightloom::testsupport
