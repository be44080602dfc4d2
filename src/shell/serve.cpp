/*
 * Serves HTTP on the loopback address from one epoll thread, which owns the sockets and the
 * connection table while it runs; slower work goes to a thread pool. Bytes gather in a connection
 * until its head is authorised and its body complete, then the request is handed to the pool or
 * the connection becomes an event stream. Pool threads do not write to sockets: they post an
 * answer under the connection's id to the mailbox, which wakes the loop to deliver it.
 * `set_upload` belongs before `start`, because the running threads read that function without a
 * lock.
 */
#include "shell/serve.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "crash/crash_notes.hpp"
#include "lib/blocking_pool.hpp"
#include "lib/caller.hpp"
#include "lib/commands.hpp"
#include "shell/assets.hpp"
#include "shell/drop_store.hpp"
#include "util/uuid.hpp"

namespace nightloom::shell {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLoopback = "127.0.0.1";
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
constexpr std::size_t kMaxArgumentBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxDataUrlBytes = std::size_t{16} << 20;
// A stream whose unsent bytes pass this is dropped, so that a reader that stalls cannot make the
// buffer grow without end.
constexpr std::size_t kMaxStreamBacklog = std::size_t{4} << 20;
constexpr auto kKeepAliveEvery = std::chrono::seconds(15);
// Both the longest sleep of the loop and the least time between two deadline checks, so a timeout
// may be noticed a little late.
constexpr auto kTick = std::chrono::milliseconds(200);

// Compares in a time that does not depend on where the bytes differ. The length is compared first
// and is not hidden. Empty values do not match, even with each other.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_own_host(std::string_view host, std::uint16_t port) {
  return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
}

bool is_own_origin(std::string_view origin, std::uint16_t port) {
  return origin == fmt::format("http://127.0.0.1:{}", port) ||
         origin == fmt::format("http://localhost:{}", port);
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// The page address carries the token; it must not leak to sites the page
// links to. Every answer carries these once.
constexpr std::string_view kCommonHeaders =
    "Referrer-Policy: no-referrer\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: DENY\r\n";

// The body may hold arbitrary bytes, since its length is sent ahead of it. `close` writes the
// header alone; the connection ends through the `close_after` given to `queue` or `post`, so the
// two must agree.
std::string response(int status, std::string_view content_type, std::string_view body,
                     bool close) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}",
                                status, reason_phrase(status), content_type, body.size(),
                                kCommonHeaders);
  out += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
  out += body;
  return out;
}

// Announces a close, so it is sent with `close_after` true.
std::string refusal(int status) { return response(status, "text/plain", "", true); }

// `ok` carries the outcome of a command, so that a rejected one can still travel in a 200 answer.
Json envelope(bool ok, Json value) {
  Json out = Json::object();
  out["ok"] = ok;
  out["value"] = std::move(value);
  return out;
}

std::string json_response(int status, const Json& body, bool close) {
  return response(status, "application/json", json::dump(body), close);
}

// One chunk of a chunked body, its size in hexadecimal: 26 bytes go out after "1a". `data` must
// not be empty, because a chunk of size 0 ends the body.
std::string chunk(std::string_view data) {
  return fmt::format("{:x}\r\n", data.size()) + std::string(data) + "\r\n";
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a request target: the query left out, %XX escapes decoded.
std::optional<std::string> decode_path(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::string out;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      out += target[i];
      continue;
    }
    // Both digits must be there: "/a%41" has size 5 with the escape at 2 and gives "/aA", while
    // "/a%4" has size 4 and is refused.
    if (i + 2 >= target.size()) return std::nullopt;
    const int hi = hex_value(target[i + 1]);
    const int lo = hex_value(target[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    out += c;
    // Skips the two digits, so the text is decoded once: "%2541" becomes "%41" and not "A".
    i += 2;
  }
  return out;
}

// A page named in the request's query under `key` ("page": the page an
// event stream is for; "replaces": the page it took the place of on a
// reload), when it names one plainly; empty otherwise.
std::string page_in_query(std::string_view query, std::string_view key) {
  std::string_view rest = query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    // The '=' must follow the key directly, so "pages=x" is not taken for "page". The size test
    // comes first and keeps the index in range.
    if (pair.size() > key.size() && pair.starts_with(key) && pair[key.size()] == '=') {
      const std::string_view value = pair.substr(key.size() + 1);
      // The value is taken as sent, without decoding escapes. One that is no caller id is passed
      // over, and a later pair with the same key may still count.
      if (is_caller_id(value)) return std::string(value);
    }
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return {};
}

std::string lower(std::string_view s) {
  std::string out(s);
  // `tolower` is undefined for a negative `char`, hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One parsed request head.
struct Head {
  std::string method;
  std::string path;
  std::string query;  ///< the target's query, as sent
  bool keep_alive = true;
  std::map<std::string, std::string> headers;  ///< names in lower case

  // `name` must be in lower case. The view points into this head and dies with it or when the head
  // is replaced.
  [[nodiscard]] std::optional<std::string_view> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return std::string_view(it->second);
  }
};

// Parses "METHOD target HTTP/1.x" and the header lines. None: malformed,
// or a header that decides access or length given twice.
std::optional<Head> parse_head(std::string_view text) {
  Head h;
  const std::size_t line_end = text.find("\r\n");
  const std::string_view line = text.substr(0, line_end);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.rfind(' ');
  // The target lies between the first and the last space. With one space the two positions are
  // equal and there is no target.
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  h.method = std::string(line.substr(0, sp1));
  const std::string_view version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  auto path = decode_path(target);
  if (!path || path->empty() || path->front() != '/') return std::nullopt;
  h.path = std::move(*path);
  if (const std::size_t q = target.find('?'); q != std::string_view::npos) h.query = std::string(target.substr(q + 1));
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 2);
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (field.empty()) continue;
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string name = lower(field.substr(0, colon));
    const std::string value(trim(field.substr(colon + 1)));
    // A repeated header is joined to the first with a comma, as HTTP allows for lists. For the
    // headers below two values would leave open which one counts, so the request is refused.
    auto [it, fresh] = h.headers.emplace(name, value);
    if (!fresh) {
      if (name == "host" || name == "origin" || name == "x-nightloom-token" ||
          name == "content-length" || name == "transfer-encoding") {
        return std::nullopt;
      }
      it->second += ", " + value;
    }
  }
  const std::string connection = lower(h.header("connection").value_or(""));
  // HTTP/1.0 connections are closed after the answer whatever they ask for; HTTP/1.1 ones stay
  // open unless the client says "close".
  h.keep_alive = version == "HTTP/1.1" && connection.find("close") == std::string::npos;
  return h;
}

std::optional<std::size_t> parse_length(std::string_view v) {
  // Eighteen digits at most: 999,999,999,999,999,999 fits in 64 bits, so the sum below cannot wrap
  // there. Signs and spaces are refused with the other non-digits.
  if (v.empty() || v.size() > 18) return std::nullopt;
  std::size_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

}  // namespace

// The largest body a route may announce, asked before the body is read. Zero means that the route
// takes none, so a GET that announces a body is answered with 413.
std::size_t max_body_bytes(std::string_view method, std::string_view route) {
  if (method != "POST") return 0;
  if (route.starts_with("/drop/")) return kMaxDropChunkBytes;
  constexpr std::string_view kInvoke = "/invoke/";
  if (!route.starts_with(kInvoke)) return 0;
  const CommandInfo* entry = find_command(route.substr(kInvoke.size()));
  if (entry != nullptr) {
    for (const ArgInfo& a : entry->args()) {
      if (a.key == "dataUrl") return kMaxDataUrlBytes;
    }
  }
  // Also the limit for a command that is not known: its body is read, and `invoke` is left to
  // answer for the name.
  return kMaxArgumentBytes;
}

// Answers the route with the token taken off, or nothing when the request is refused. With token
// T, "/T" gives "/" and "/T/invoke/x" gives "/invoke/x"; with T in the header, "/invoke/x" stays
// as it is. Host and Origin are checked first and must pass even when the token is right.
std::optional<std::string> authorize_request(const RequestFacts& request, std::uint16_t port,
                                             std::string_view token) {
  if (!request.host || !is_own_host(*request.host, port)) return std::nullopt;
  // A missing Origin passes, since browsers leave it out of ordinary page loads; one that is sent
  // must be this server's.
  if (request.origin && !is_own_origin(*request.origin, port)) return std::nullopt;
  std::string_view path = request.path;
  if (path.empty() || path.front() != '/') return std::nullopt;
  // "/<token>" alone, or "/<token>/rest".
  const std::size_t end = path.find('/', 1);
  // For "/abc/x" the next slash is at 4, so three characters are taken from position 1. Without a
  // second slash the rest of the path is the candidate.
  const std::string_view first = path.substr(1, end == std::string_view::npos ? end : end - 1);
  if (same_secret(first, token)) {
    if (end == std::string_view::npos) return std::string("/");
    return std::string(path.substr(end));
  }
  if (request.token_header && same_secret(*request.token_header, token)) {
    return std::string(path);
  }
  return std::nullopt;
}

std::string new_serve_token() {
  std::array<unsigned char, 32> bytes{};
  if (!system_random_bytes(bytes.data(), bytes.size())) {
    // Without the kernel's random source there is no safe token to offer.
    std::fprintf(stderr, "Nightloom: no random source for the server token.\n");
    std::abort();
  }
  std::string hex;
  // Two digits for each byte, leading zero kept, so the token has 64 characters, none of which
  // needs escaping in an address.
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// Answers handed to the loop from other threads (request threads, command
// tasks, event emitters). Shared with every resolver, so that an answer
// arriving after the server stopped is simply dropped.
struct Mailbox {
  struct Letter {
    std::uint64_t connection = 0;
    std::string bytes;
    bool close_after = false;
  };

  // Non-blocking, so that neither a thread that posts nor the loop that reads the counter can
  // stall on it.
  Mailbox() : wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Mailbox() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Called from any thread. The connection is named by its id and not by a reference, because the
  // loop may drop it before the letter is read.
  void post(std::uint64_t connection, std::string bytes, bool close_after) {
    {
      std::lock_guard lock(mutex);
      // Checked under the lock that guards the push, so no letter can slip in behind `close`.
      if (closed) return;
      letters.push_back({connection, std::move(bytes), close_after});
    }
    wake();
  }
  // The eventfd adds up its writes, so several wakes before the loop reads become one event. That
  // is enough, because the loop then takes all letters at once.
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd, &one, sizeof one);
  }
  std::vector<Letter> take() {
    std::lock_guard lock(mutex);
    // Swaps the list out, so that letters are delivered without the lock and posting threads do
    // not wait for socket writes.
    return std::exchange(letters, {});
  }
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    letters.clear();
  }

  const int wake_fd;
  std::mutex mutex;
  std::vector<Letter> letters;
  bool closed = false;
};

// One client socket and the request it is on. The state goes from head to body to busy and back to
// head once the answer is queued; streaming is left only by dropping the connection.
struct Connection {
  enum class State { head, body, busy, streaming };
  int fd = -1;
  // Not handed out twice, unlike `fd`, which the system reuses. A late letter or event therefore
  // cannot reach a newer connection.
  std::uint64_t id = 0;
  State state = State::head;
  // Begins with the request being read; bytes of the next one may already stand behind it.
  std::string in;
  std::size_t head_bytes = 0;
  std::size_t body_bytes = 0;
  Head head;
  std::string route;
  Clock::time_point deadline;  ///< for the head or the body being read
  std::string out;
  // The bytes of `out` before this offset have been sent.
  std::size_t out_sent = 0;
  Clock::time_point write_since;  ///< when `out` last stopped being empty
  bool close_after_write = false;
  std::shared_ptr<EventHub::Stream> stream;
  Clock::time_point last_stream_write;
  // The events now registered with epoll, kept so that `watch` can skip a call that changes
  // nothing.
  std::uint32_t interest = 0;
};

// These tags share epoll's 64-bit field with connection ids, which is why `next_id` starts at 2.
constexpr std::uint64_t kListenTag = 0;
constexpr std::uint64_t kWakeTag = 1;

struct DevServer::Impl {
  InvokeFunction invoke;
  UploadFunction upload;
  std::shared_ptr<EventHub> events;
  std::uint16_t port = 0;
  std::string token;

  int listen_fd = -1;
  int epoll_fd = -1;
  int reserve_fd = -1;  ///< given up to accept-and-close when out of descriptors
  std::size_t max_connections = 1024;
  std::shared_ptr<Mailbox> mailbox;
  std::unordered_map<std::uint64_t, Connection> connections;
  std::uint64_t next_id = 2;
  std::atomic<bool> stopping{false};
  std::thread loop;
  // Its tasks hold a plain pointer to this object, so `stop` empties the pool before the object
  // goes.
  std::unique_ptr<BlockingPool> request_threads;
  // Sync commands run one at a time, as on the window's main thread: they
  // read and write shared files (the install key) without locks of their own.
  std::shared_ptr<std::mutex> sync_commands = std::make_shared<std::mutex>();

  ~Impl() { close_all(); }

  void run_loop();
  void accept_all();
  void on_ready(std::uint64_t id, std::uint32_t what);
  void read_from(Connection& c);
  void advance(Connection& c);
  void start_request(Connection& c);
  void finish_request(Connection& c);
  void deliver(const Mailbox::Letter& letter);
  void drain_streams();
  void flush(Connection& c);
  void queue(Connection& c, std::string bytes, bool close_after);
  void watch(Connection& c, std::uint32_t interest);
  void drop(std::uint64_t id);
  void check_deadlines();
  void close_all();
  void evict_oldest_waiting();

  void handle_page(std::uint64_t id, std::string route, bool keep_alive);
  void handle_invoke(std::uint64_t id, std::string command, std::string content_type, std::string body,
                     bool keep_alive, std::string page, std::uint64_t arrival);
};

void DevServer::Impl::watch(Connection& c, std::uint32_t interest) {
  if (c.interest == interest) return;
  epoll_event ev{};
  ev.events = interest;
  ev.data.u64 = c.id;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &ev);
  c.interest = interest;
}

// Ends the connection and destroys its `Connection`. A caller that holds a reference must not
// touch it afterwards, so callers keep the id and look it up again. An id that is already gone is
// ignored.
void DevServer::Impl::drop(std::uint64_t id) {
  auto it = connections.find(id);
  if (it == connections.end()) return;
  Connection& c = it->second;
  if (c.stream) events->unsubscribe(c.stream);
  ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
  ::close(c.fd);
  connections.erase(it);
}

void DevServer::Impl::close_all() {
  // The ids are copied first because `drop` erases from the map. The connections go before
  // `epoll_fd` is closed, since `drop` still uses it. Descriptors become -1, so a second call
  // finds nothing to close.
  std::vector<std::uint64_t> ids;
  for (auto& [id, c] : connections) ids.push_back(id);
  for (auto id : ids) drop(id);
  for (int* fd : {&listen_fd, &epoll_fd, &reserve_fd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// Past the connection limit, the connection that has waited longest for its
// request's head goes: it is either idle or trickling, and a real client
// sends its request at once.
void DevServer::Impl::evict_oldest_waiting() {
  std::uint64_t oldest = 0;
  Clock::time_point oldest_deadline = Clock::time_point::max();
  for (auto& [id, c] : connections) {
    // All head deadlines lie the same time after their start, so the earliest one belongs to the
    // longest wait. Connections in another state are spared.
    if (c.state == Connection::State::head && c.deadline < oldest_deadline) {
      oldest = id;
      oldest_deadline = c.deadline;
    }
  }
  // No connection has the id 0, so it stands for "none found".
  if (oldest != 0) drop(oldest);
}

void DevServer::Impl::accept_all() {
  while (true) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if ((errno == EMFILE || errno == ENFILE) && reserve_fd >= 0) {
        // Out of descriptors: make room by dropping a waiting connection,
        // and take the pending one off the queue so the loop does not spin.
        evict_oldest_waiting();
        ::close(reserve_fd);
        // Uses the descriptor just released to accept one client and close it at once; the reserve
        // is then opened again for the next shortage. If more clients are queued, epoll reports
        // the listening socket again.
        const int extra = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (extra >= 0) ::close(extra);
        reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      }
      return;
    }
    if (connections.size() >= max_connections) evict_oldest_waiting();
    // Eviction finds nothing when no connection is waiting for a head. The newcomer is then the
    // one that is closed.
    if (connections.size() >= max_connections) {
      ::close(fd);
      continue;
    }
    Connection c;
    c.fd = fd;
    c.id = next_id++;
    c.deadline = Clock::now() + kHeadTimeout;
    c.interest = EPOLLIN | EPOLLRDHUP;
    epoll_event ev{};
    ev.events = c.interest;
    ev.data.u64 = c.id;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      continue;
    }
    connections.emplace(c.id, std::move(c));
  }
}

// Adds bytes to the output and tries to send them right away. The flush may drop `c`, so callers
// return afterwards or look the connection up again.
void DevServer::Impl::queue(Connection& c, std::string bytes, bool close_after) {
  // The write clock restarts only when nothing was left to send. With 100 of 300 bytes sent, new
  // bytes join the rest and the old time stays, so a client that reads too slowly still reaches
  // the write timeout.
  if (c.out.size() == c.out_sent) {
    c.out.clear();
    c.out_sent = 0;
    c.write_since = Clock::now();
  }
  c.out += bytes;
  c.close_after_write = c.close_after_write || close_after;
  flush(c);
}

void DevServer::Impl::flush(Connection& c) {
  const std::uint64_t id = c.id;
  while (c.out_sent < c.out.size()) {
    // `MSG_NOSIGNAL` turns a write to a closed peer into an error here instead of a SIGPIPE that
    // would end the process.
    const ssize_t n =
        ::send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The socket is full; the rest goes out when epoll reports it writable.
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return drop(id);
    }
    c.out_sent += static_cast<std::size_t>(n);
  }
  const bool pending = c.out_sent < c.out.size();
  if (!pending && c.close_after_write) {
    // Stop reading, then close: what the client still sends is discarded.
    ::shutdown(c.fd, SHUT_WR);
    return drop(id);
  }
  std::uint32_t interest = EPOLLRDHUP;
  if (pending) interest |= EPOLLOUT;
  // Input is watched only while a request is being read. Epoll reports unread bytes again and
  // again, so watching it in the other states would keep the loop spinning.
  if (c.state == Connection::State::head || c.state == Connection::State::body) interest |= EPOLLIN;
  watch(c, interest);
}

void DevServer::Impl::on_ready(std::uint64_t id, std::uint32_t what) {
  auto it = connections.find(id);
  // An earlier event of the same batch may have dropped this connection.
  if (it == connections.end()) return;
  Connection& c = it->second;
  if (what & EPOLLERR) return drop(id);
  if (what & EPOLLOUT) {
    flush(c);
    if (!connections.contains(id)) return;
  }
  const bool reading = c.state == Connection::State::head || c.state == Connection::State::body;
  // Reads even on a hang-up, so that bytes sent before it are still taken; `recv` then reports the
  // end and the connection is dropped.
  if (reading && (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP))) return read_from(c);
  // A client that goes away while its answer is pending or its stream is
  // open releases both.
  if (what & (EPOLLRDHUP | EPOLLHUP)) return drop(id);
}

void DevServer::Impl::read_from(Connection& c) {
  const std::uint64_t id = c.id;
  char buf[64 * 1024];
  while (c.state == Connection::State::head || c.state == Connection::State::body) {
    // Read no further than the request being assembled can use.
    const std::size_t want =
        c.state == Connection::State::head
            ? kMaxHeadBytes + 4 - std::min(c.in.size(), kMaxHeadBytes + 4)
            : c.head_bytes + c.body_bytes - std::min(c.in.size(), c.head_bytes + c.body_bytes);
    // With a head of 200 bytes, a body of 1000 and 500 bytes held, 700 are wanted. For a head the
    // bound is 16,384 bytes plus the 4 of the blank line.
    if (want == 0) break;
    const ssize_t n = ::recv(c.fd, buf, std::min(want, sizeof buf), 0);
    if (n == 0) return drop(id);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return drop(id);
    }
    c.in.append(buf, static_cast<std::size_t>(n));
    advance(c);
    // `advance` may have answered and dropped the connection, which would leave `c` dangling for
    // the loop condition.
    if (!connections.contains(id)) return;
  }
}

// Moves a connection on as far as the bytes it has allow: head parsed and
// checked, body complete, request handed on.
void DevServer::Impl::advance(Connection& c) {
  if (c.state == Connection::State::head) {
    const std::size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (c.in.size() > kMaxHeadBytes) queue(c, refusal(431), true);
      return;
    }
    // For "GET / HTTP/1.1" and a blank line, `end` is 14: the head takes 18 bytes, and 16 go to
    // the parser, which keeps the line break of the last line but not the blank one.
    c.head_bytes = end + 4;
    auto head = parse_head(std::string_view(c.in).substr(0, end + 2));
    if (!head) return queue(c, refusal(400), true);
    c.head = std::move(*head);
    if (c.head.method != "GET" && c.head.method != "POST") return queue(c, refusal(403), true);
    const auto route = authorize_request(
        RequestFacts{c.head.path, c.head.header("host"), c.head.header("origin"),
                     c.head.header("x-nightloom-token")},
        port, token);
    // Refused before a byte of the body is read; the connection closes.
    if (!route) return queue(c, refusal(403), true);
    c.route = *route;
    // Chunked bodies are not read; a body must announce its length.
    if (c.head.header("transfer-encoding")) return queue(c, refusal(411), true);
    const auto length_text = c.head.header("content-length");
    // No Content-Length counts as an empty body, while one that cannot be parsed is refused.
    const auto length = length_text ? parse_length(*length_text) : std::optional<std::size_t>(0);
    if (!length) return queue(c, refusal(400), true);
    // The limit depends on the route, so it can be checked only after authorisation has produced
    // one.
    if (*length > max_body_bytes(c.head.method, c.route)) return queue(c, refusal(413), true);
    c.body_bytes = *length;
    c.state = Connection::State::body;
    c.deadline = Clock::now() + kBodyTimeout;
  }
  // Not an `else`: a request without a body, or whose body came with the head, starts in the same
  // call.
  if (c.state == Connection::State::body && c.in.size() >= c.head_bytes + c.body_bytes) {
    start_request(c);
  }
}

void DevServer::Impl::start_request(Connection& c) {
  c.state = Connection::State::busy;
  std::string body = c.in.substr(c.head_bytes, c.body_bytes);
  // What remains is the start of the next request, which `deliver` takes up after this answer.
  c.in.erase(0, c.head_bytes + c.body_bytes);
  const bool keep_alive = c.head.keep_alive;
  const std::string& route = c.route;
  // Stops reading while the request is handled, so a connection has one request under way and its
  // answers keep their order. A hang-up is still reported.
  watch(c, EPOLLRDHUP | (c.out_sent < c.out.size() ? EPOLLOUT : 0u));
  const std::uint64_t id = c.id;

  if (c.head.method == "POST" && route.starts_with("/drop/")) {
    if (!upload) return queue(c, refusal(404), true);
    BlockingPool::Task task;
    // Runs on a pool thread, perhaps after the connection is gone, so it holds copies and the id
    // but no reference to `c`. "/drop/" has six characters, so "/drop/abc" passes "abc" on.
    task.run = [this, id, rest = route.substr(6), body = std::move(body), keep_alive](std::uint64_t) {
      mailbox->post(id, json_response(200, upload(rest, body), !keep_alive), !keep_alive);
    };
    request_threads->post(std::move(task));
    return;
  }
  if (c.head.method == "POST") {
    constexpr std::string_view kInvoke = "/invoke/";
    if (!route.starts_with(kInvoke) || route.size() == kInvoke.size()) {
      return queue(c, refusal(404), true);
    }
    std::string command = route.substr(kInvoke.size());
    std::string content_type(c.head.header("content-type").value_or(""));
    // The page that sends it, when it names itself plainly.
    const std::string_view named = c.head.header("x-nightloom-page").value_or("");
    std::string page = is_caller_id(named) ? std::string(named) : std::string();
    // Numbered here, on the loop that also opens event streams, so that a
    // command is known to have come before or after its page came back.
    const std::uint64_t arrival = next_arrival();
    BlockingPool::Task task;
    task.run = [this, id, command = std::move(command), content_type = std::move(content_type),
                body = std::move(body), keep_alive, page = std::move(page), arrival](std::uint64_t) mutable {
      handle_invoke(id, std::move(command), std::move(content_type), std::move(body), keep_alive, std::move(page),
                    arrival);
    };
    request_threads->post(std::move(task));
    return;
  }
  if (route == "/events") {
    auto box = mailbox;
    // The callback holds the mailbox and not this object, so that an event sent after the server
    // is gone still has something valid to wake. The stream's messages are read later, in
    // `drain_streams`.
    c.stream = events->subscribe(kMaxEventStreams, [box] { box->wake(); }, page_in_query(c.head.query, "page"),
                                 page_in_query(c.head.query, "replaces"));
    if (!c.stream) return queue(c, refusal(429), true);
    // Set before the first write, so that `flush` does not ask for input again.
    c.state = Connection::State::streaming;
    c.last_stream_write = Clock::now();
    // A stream has no known length, hence the chunks, and its connection takes no further request.
    // The "retry" field below asks the browser to wait 1000 ms before it reconnects.
    std::string start = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n{}"
        "Connection: close\r\n\r\n",
        kCommonHeaders);
    // Something to flush at once, so that the browser sees the stream open.
    start += chunk("retry: 1000\n: connected\n\n");
    return queue(c, std::move(start), false);
  }
  BlockingPool::Task task;
  // Every GET route other than "/events" ends here and is looked up among the page's assets.
  task.run = [this, id, route = route, keep_alive](std::uint64_t) mutable {
    handle_page(id, std::move(route), keep_alive);
  };
  request_threads->post(std::move(task));
}

void DevServer::Impl::handle_page(std::uint64_t id, std::string route, bool keep_alive) {
  auto asset = serve_asset(route);
  if (!asset) {
    // 404 when no such asset exists, 500 when it exists but could not be served.
    mailbox->post(id, refusal(find_asset(route) == nullptr ? 404 : 500), true);
    return;
  }
  mailbox->post(id, response(200, asset->mime, asset->bytes, !keep_alive), !keep_alive);
}

void DevServer::Impl::handle_invoke(std::uint64_t id, std::string command, std::string content_type,
                                    std::string body, bool keep_alive, std::string page, std::uint64_t arrival) {
  InvokeBody args;
  if (content_type.starts_with("application/octet-stream")) {
    args = RawBytes{std::vector<std::uint8_t>(body.begin(), body.end())};
  } else {
    // An empty body counts as an object without arguments.
    auto parsed = json::parse_strict(body.empty() ? std::string_view("{}") : std::string_view(body));
    if (!parsed) {
      mailbox->post(id,
                    json_response(400,
                                  envelope(false, fmt::format("The arguments are not valid JSON: {}",
                                                              parsed.error())),
                                  !keep_alive),
                    !keep_alive);
      return;
    }
    args = std::move(*parsed);
  }
  // Frees the text, which may be 16 MiB, before the command runs.
  body = std::string();
  // The answer goes through the loop whenever it comes: task and job
  // commands answer from their own threads, long after this one moved on.
  auto box = mailbox;
  // The status is 200 even for a rejected command, with the outcome in the envelope. Holding the
  // mailbox keeps it alive for as long as the answer is outstanding.
  Resolver resolver = [box, id, keep_alive](Reply reply) {
    box->post(id, json_response(200, envelope(reply.resolved, std::move(reply.value)), !keep_alive),
              !keep_alive);
  };
  const CommandInfo* entry = find_command(command);
  if (entry != nullptr && entry->mode == CommandMode::sync) {
    // Held until `invoke` returns, so a slow sync command holds up the others on their pool
    // threads but not the loop. An unknown command takes the path below without the lock.
    std::lock_guard lock(*sync_commands);
    invoke(Invoke{std::move(command), std::move(args), std::move(resolver), std::move(page), arrival});
    return;
  }
  invoke(Invoke{std::move(command), std::move(args), std::move(resolver), std::move(page), arrival});
}

void DevServer::Impl::deliver(const Mailbox::Letter& letter) {
  auto it = connections.find(letter.connection);
  if (it == connections.end()) return;  // the client went away
  Connection& c = it->second;
  // Only a busy connection waits for an answer; a letter that finds another state is dropped.
  if (c.state != Connection::State::busy) return;
  // Set before the answer is queued, so that the flush inside `queue` watches for input again.
  c.state = Connection::State::head;
  c.deadline = Clock::now() + kHeadTimeout;
  const std::uint64_t id = c.id;
  queue(c, letter.bytes, letter.close_after);
  // A request the client sent right behind the last one.
  if (auto again = connections.find(id); again != connections.end() && !again->second.in.empty()) {
    // These bytes have already left the socket, so epoll would not report them; without this call
    // the request would lie there until its deadline.
    advance(again->second);
  }
}

void DevServer::Impl::drain_streams() {
  // Collected first, because `queue` may drop a connection and so change the map.
  std::vector<std::uint64_t> ids;
  for (auto& [id, c] : connections) {
    if (c.state == Connection::State::streaming) ids.push_back(id);
  }
  for (auto id : ids) {
    auto it = connections.find(id);
    if (it == connections.end()) continue;
    Connection& c = it->second;
    std::string out;
    while (auto message = c.stream->next(std::chrono::milliseconds(0))) out += chunk(*message);
    // Asked after the messages have been taken, so that the last ones go out before the empty
    // chunk that ends the body.
    const bool ended = c.stream->closed();
    if (ended) out += "0\r\n\r\n";
    if (!out.empty()) {
      c.last_stream_write = Clock::now();
      queue(c, std::move(out), ended);
    }
  }
}

// Finds the connections that have run out of time, then drops them after the walk so that the map
// does not change under it. A busy connection has no limit on how long its command takes.
void DevServer::Impl::check_deadlines() {
  const auto now = Clock::now();
  std::vector<std::uint64_t> late;
  std::vector<std::uint64_t> quiet_streams;
  for (auto& [id, c] : connections) {
    const bool reading = c.state == Connection::State::head || c.state == Connection::State::body;
    if (reading && now > c.deadline) late.push_back(id);
    else if (c.out_sent < c.out.size() && now - c.write_since > kWriteTimeout) late.push_back(id);
    else if (c.state == Connection::State::streaming) {
      // A stream that is read, but more slowly than it is filled, is caught here by size.
      if (c.out.size() - c.out_sent > kMaxStreamBacklog) late.push_back(id);
      else if (now - c.last_stream_write > kKeepAliveEvery) quiet_streams.push_back(id);
    }
  }
  for (auto id : late) drop(id);
  // A line that begins with a colon is a comment to the browser and raises no event. Writing it
  // keeps a silent stream in use and brings a dead connection to light.
  for (auto id : quiet_streams) {
    auto it = connections.find(id);
    if (it == connections.end()) continue;
    it->second.last_stream_write = now;
    queue(it->second, chunk(": keep-alive\n\n"), false);
  }
}

void DevServer::Impl::run_loop() {
  crash::install_alternate_signal_stack();
  std::array<epoll_event, 128> ready{};
  auto last_check = Clock::now();
  while (!stopping.load(std::memory_order_acquire)) {
    // Wakes at least every 200 ms, so deadlines are checked even without traffic. Events beyond
    // the 128 slots are reported by the next call.
    const int n = ::epoll_wait(epoll_fd, ready.data(), static_cast<int>(ready.size()),
                               static_cast<int>(kTick.count()));
    // An interrupted wait gives -1, and the loop below then handles no event.
    if (n < 0 && errno != EINTR) break;
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = ready[static_cast<std::size_t>(i)].data.u64;
      if (tag == kListenTag) {
        accept_all();
      } else if (tag == kWakeTag) {
        std::uint64_t count = 0;
        // Resets the counter before the letters are taken. A letter posted after that raises a new
        // event, so none is left lying.
        [[maybe_unused]] const auto r = ::read(mailbox->wake_fd, &count, sizeof count);
        woken = true;
      } else {
        on_ready(tag, ready[static_cast<std::size_t>(i)].events);
      }
    }
    if (woken) {
      // Delivered after the socket events of the batch, so answers for clients that have just gone
      // find no connection.
      for (const auto& letter : mailbox->take()) deliver(letter);
      drain_streams();
    }
    const auto now = Clock::now();
    if (now - last_check >= kTick) {
      last_check = now;
      check_deadlines();
    }
  }
  // Closed before the connections go, so that later answers are discarded at once instead of
  // piling up.
  mailbox->close();
  close_all();
}

DevServer::DevServer(InvokeFunction invoke, std::shared_ptr<EventHub> events)
    : impl_(std::make_unique<Impl>()) {
  impl_->invoke = std::move(invoke);
  impl_->events = std::move(events);
}

DevServer::~DevServer() { stop(); }

void DevServer::set_upload(UploadFunction upload) { impl_->upload = std::move(upload); }

// Prepares all that the loop needs before its thread starts. A failure on the way closes what was
// opened, so `start` may be called again.
std::expected<void, std::string> DevServer::start(std::uint16_t port, std::string token) {
  Impl& impl = *impl_;
  if (impl.loop.joinable()) return std::unexpected(std::string("The server is already running."));
  impl.token = token.empty() ? new_serve_token() : std::move(token);
  const auto failed = [&] {
    impl.close_all();
    return std::unexpected(fmt::format("Could not listen on {}:{}.", kLoopback, port));
  };
  impl.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (impl.listen_fd < 0) return failed();
  // Lets the server take its port again while connections of an earlier run are still winding
  // down.
  const int on = 1;
  ::setsockopt(impl.listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl.listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl.listen_fd, SOMAXCONN) != 0) {
    return failed();
  }
  socklen_t length = sizeof address;
  // Port 0 lets the system choose, so the real number is read back. The Host and Origin checks
  // compare against it, and `url` shows it.
  if (::getsockname(impl.listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return failed();
  }
  impl.port = ntohs(address.sin_port);

  // Connections may use what the descriptor limit leaves after a margin for
  // the rest of the program (files, pipes, the page's own work).
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    // A limit of 1024 leaves 896 connections; a limit of 200 is halved to 100. The result is kept
    // between 16 and 4096.
    const auto room = files.rlim_cur > 256 ? files.rlim_cur - 128 : files.rlim_cur / 2;
    impl.max_connections = std::clamp<std::size_t>(static_cast<std::size_t>(room), 16, 4096);
  } else {
    impl.max_connections = 4096;
  }
  // Opened while descriptors are still to be had, for `accept_all` to release when they run out.
  impl.reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  impl.mailbox = std::make_shared<Mailbox>();
  impl.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (impl.epoll_fd < 0 || impl.mailbox->wake_fd < 0) return failed();
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenTag;
  if (::epoll_ctl(impl.epoll_fd, EPOLL_CTL_ADD, impl.listen_fd, &ev) != 0) return failed();
  ev.data.u64 = kWakeTag;
  if (::epoll_ctl(impl.epoll_fd, EPOLL_CTL_ADD, impl.mailbox->wake_fd, &ev) != 0) return failed();

  // The pool and the flag must be set before the thread starts, because the loop uses both without
  // a lock.
  impl.request_threads = std::make_unique<BlockingPool>(kRequestThreads);
  impl.stopping = false;
  impl.loop = std::thread([&impl] { impl.run_loop(); });
  port_ = impl.port;
  token_ = impl.token;
  return {};
}

// The order matters: the hub is closed, the loop is told to end and woken so that it need not sit
// out its wait, and it is joined before the pool goes, since it posts tasks there. A second call
// finds no thread to join and returns.
void DevServer::stop() {
  if (!impl_ || !impl_->loop.joinable()) return;
  impl_->events->close();
  impl_->stopping.store(true, std::memory_order_release);
  impl_->mailbox->wake();
  impl_->loop.join();
  // Requests still being handled finish; their answers find no connection.
  impl_->request_threads.reset();
}

std::string DevServer::url() const {
  // The closing slash makes relative addresses in the page resolve below the token, so "invoke/x"
  // becomes "/T/invoke/x". The port and token are set by a successful `start`.
  return fmt::format("http://{}:{}/{}/", kLoopback, port_, token_);
}

}  // namespace nightloom::shell
