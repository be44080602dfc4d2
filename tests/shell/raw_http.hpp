// A small HTTP client on plain sockets for the loopback server's tests: it
// sends exactly the bytes a test gives (hostile heads, trickled bytes,
// unread bodies) and reads answers with bounded waits.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace nightloom::shell::testing {

/// A socket connected to 127.0.0.1:port whose reads and writes give up after
/// `timeout_s`; -1 when the connection fails.
inline int connect_loopback(std::uint16_t port, int timeout_s = 10) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// Sends all of `bytes`; false when the peer refused them.
inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

/// Reads until the peer closes, an error, or the read timeout.
inline std::string read_to_end(int fd) {
  std::string out;
  char buf[16384];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

/// One request on a fresh connection (the head should say "Connection:
/// close"); the whole answer, or none when the connection failed.
inline std::optional<std::string> round_trip(std::uint16_t port, std::string_view request) {
  const int fd = connect_loopback(port);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> answer;
  if (send_all(fd, request)) answer = read_to_end(fd);
  ::close(fd);
  return answer;
}

/// The head of a POST to the invoke route of `command` with the token in
/// the path and the server's own Host.
inline std::string invoke_head(std::uint16_t port, std::string_view token, std::string_view command,
                               std::size_t length) {
  return fmt::format(
      "POST /{}/invoke/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n",
      token, command, port, length);
}

/// The status code of an answer, or 0.
inline int status_of(std::string_view answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::stoi(std::string(answer.substr(9, 3)));
}

/// The body of an answer (after the blank line).
inline std::string body_of(std::string_view answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string_view::npos ? std::string() : std::string(answer.substr(end + 4));
}

}  // namespace nightloom::shell::testing
