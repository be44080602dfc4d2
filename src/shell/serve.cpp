#include "shell/serve.hpp"

#include <array>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <sodium.h>

#include "shell/assets.hpp"
#include "util/uuid.hpp"

namespace nightloom::shell {

namespace {

constexpr std::string_view kLoopback = "127.0.0.1";
constexpr std::size_t kMaxBodyBytes = std::size_t{16} << 20;
constexpr auto kKeepAliveEvery = std::chrono::seconds(15);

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

void set_common_headers(httplib::Response& res) {
  // The page address carries the token; it must not leak to sites the page links to.
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
}

void refuse(httplib::Response& res, int status) {
  res.status = status;
  set_common_headers(res);
  res.set_content("", "text/plain");
}

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  set_common_headers(res);
  res.set_content(json::dump(body), "application/json");
}

Json envelope(bool ok, Json value) {
  Json out = Json::object();
  out["ok"] = ok;
  out["value"] = std::move(value);
  return out;
}

std::optional<std::string_view> header(const httplib::Request& req, const char* name) {
  auto it = req.headers.find(name);
  if (it == req.headers.end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace

std::optional<std::string> authorize_request(const RequestFacts& request, std::uint16_t port,
                                             std::string_view token) {
  if (!request.host || !is_own_host(*request.host, port)) return std::nullopt;
  if (request.origin && !is_own_origin(*request.origin, port)) return std::nullopt;
  std::string_view path = request.path;
  if (path.empty() || path.front() != '/') return std::nullopt;
  // "/<token>" alone, or "/<token>/rest".
  const std::size_t end = path.find('/', 1);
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
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

struct DevServer::Impl {
  InvokeFunction invoke;
  std::shared_ptr<EventHub> events;
  httplib::Server server;
  std::thread thread;
  std::uint16_t port = 0;
  std::string token;

  void handle(const httplib::Request& req, httplib::Response& res);
  void serve_page(std::string_view path, httplib::Response& res);
  void serve_invoke(std::string_view command, const httplib::Request& req, httplib::Response& res);
  void serve_events(httplib::Response& res);
};

void DevServer::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  const auto route = authorize_request(
      RequestFacts{req.path, header(req, "Host"), header(req, "Origin"),
                   header(req, "X-Nightloom-Token")},
      port, token);
  if (!route) return refuse(res, 403);
  const std::string_view path = *route;
  if (req.method == "POST") {
    constexpr std::string_view kInvoke = "/invoke/";
    if (path.starts_with(kInvoke) && path.size() > kInvoke.size()) {
      return serve_invoke(path.substr(kInvoke.size()), req, res);
    }
    return refuse(res, 404);
  }
  if (path == "/events") return serve_events(res);
  serve_page(path, res);
}

void DevServer::Impl::serve_page(std::string_view path, httplib::Response& res) {
  auto asset = serve_asset(path);
  if (!asset) return refuse(res, find_asset(path) == nullptr ? 404 : 500);
  res.status = 200;
  set_common_headers(res);
  res.set_content(std::move(asset->bytes), std::string(asset->mime));
}

void DevServer::Impl::serve_invoke(std::string_view command, const httplib::Request& req,
                                   httplib::Response& res) {
  InvokeBody body;
  if (req.get_header_value("Content-Type").starts_with("application/octet-stream")) {
    body = RawBytes{std::vector<std::uint8_t>(req.body.begin(), req.body.end())};
  } else {
    auto parsed = json::parse_strict(req.body.empty() ? std::string_view("{}")
                                                      : std::string_view(req.body));
    if (!parsed) {
      return send_json(res, 400,
                       envelope(false, fmt::format("The arguments are not valid JSON: {}",
                                                   parsed.error())));
    }
    body = std::move(*parsed);
  }
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  invoke(Invoke{std::string(command), std::move(body),
                [promise](Reply r) { promise->set_value(std::move(r)); }});
  Reply reply = future.get();
  send_json(res, 200, envelope(reply.resolved, std::move(reply.value)));
}

void DevServer::Impl::serve_events(httplib::Response& res) {
  auto stream = events->subscribe(kMaxEventStreams);
  if (!stream) return refuse(res, 429);
  res.status = 200;
  set_common_headers(res);
  auto hub = events;
  res.set_chunked_content_provider(
      "text/event-stream",
      [stream, first = true](std::size_t, httplib::DataSink& sink) mutable {
        if (first) {
          // Something to flush at once, so that the browser sees the stream open.
          first = false;
          constexpr std::string_view kHello = "retry: 1000\n: connected\n\n";
          return sink.write(kHello.data(), kHello.size());
        }
        if (auto message = stream->next(kKeepAliveEvery)) {
          return sink.write(message->data(), message->size());
        }
        if (stream->closed()) {
          sink.done();
          return true;
        }
        constexpr std::string_view kKeepAlive = ": keep-alive\n\n";
        return sink.write(kKeepAlive.data(), kKeepAlive.size());
      },
      [hub, stream](bool) { hub->unsubscribe(stream); });
}

DevServer::DevServer(InvokeFunction invoke, std::shared_ptr<EventHub> events)
    : impl_(std::make_unique<Impl>()) {
  impl_->invoke = std::move(invoke);
  impl_->events = std::move(events);
}

DevServer::~DevServer() { stop(); }

std::expected<void, std::string> DevServer::start(std::uint16_t port, std::string token) {
  if (impl_->thread.joinable()) return std::unexpected(std::string("The server is already running."));
  Impl& impl = *impl_;
  impl.token = token.empty() ? new_serve_token() : std::move(token);
  auto& svr = impl.server;
  // Event streams hold a thread each; the rest serve pages and commands.
  svr.new_task_queue = [] { return new httplib::ThreadPool(kMaxEventStreams + 24); };
  svr.set_payload_max_length(kMaxBodyBytes);
  auto handler = [&impl](const httplib::Request& req, httplib::Response& res) {
    impl.handle(req, res);
  };
  svr.Get(".*", handler);
  svr.Post(".*", handler);
  auto refused = [](const httplib::Request&, httplib::Response& res) { refuse(res, 403); };
  svr.Options(".*", refused);
  svr.Put(".*", refused);
  svr.Delete(".*", refused);
  svr.Patch(".*", refused);
  svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    set_common_headers(res);
  });

  int bound = -1;
  if (port == 0) {
    bound = svr.bind_to_any_port(std::string(kLoopback));
  } else if (svr.bind_to_port(std::string(kLoopback), port)) {
    bound = port;
  }
  if (bound <= 0) {
    return std::unexpected(fmt::format("Could not listen on {}:{}.", kLoopback, port));
  }
  impl.port = static_cast<std::uint16_t>(bound);
  port_ = impl.port;
  token_ = impl.token;
  impl.thread = std::thread([&svr] { svr.listen_after_bind(); });
  // `stop` only reaches a server whose accept loop has begun.
  while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void DevServer::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->events->close();
  impl_->server.stop();
  impl_->thread.join();
}

std::string DevServer::url() const {
  return fmt::format("http://{}:{}/{}/", kLoopback, port_, token_);
}

}  // namespace nightloom::shell
