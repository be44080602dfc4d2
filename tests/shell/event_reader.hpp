// The event stream of a `nightloom --serve` child, read on a thread of its
// own, and one command posted to it; every wait is bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "util/json.hpp"

namespace nightloom::shell {

inline constexpr auto kEventWait = std::chrono::seconds(600);

// Posts one command to the server at `port` with `token` and answers its
// reply object ({ok, value}), null when no reply came.
inline Json serve_invoke(std::uint16_t port, const std::string& token, std::string_view command, const Json& args) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(kEventWait);
  auto res = c.Post(fmt::format("/{}/invoke/{}", token, command).c_str(), args.dump(), "application/json");
  return res ? json::parse_strict(res->body).value_or(Json()) : Json();
}

// Reads the event stream on a thread of its own; every wait is bounded.
class EventReader {
 public:
  EventReader(std::uint16_t port, std::string token) : client_("127.0.0.1", port), token_(std::move(token)) {
    client_.set_read_timeout(kEventWait);
    std::promise<void> connected;
    auto ready = connected.get_future();
    thread_ = std::thread([this, c = std::move(connected)]() mutable {
      bool signalled = false;
      client_.Get(fmt::format("/{}/events", token_).c_str(), [&](const char* data, std::size_t n) {
        std::lock_guard lock(mutex_);
        received_.append(data, n);
        if (!signalled && received_.find(": connected") != std::string::npos) {
          signalled = true;
          c.set_value();
        }
        changed_.notify_all();
        return !stop_;
      });
      if (!signalled) c.set_value();
    });
    ready.wait_for(std::chrono::seconds(60));
  }
  ~EventReader() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    client_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Once the server has stopped (which ends the stream): waits for the
  // reader to take in the rest and answers every payload received.
  std::vector<Json> drained() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return parse_locked();
  }

  // The payloads received so far.
  std::vector<Json> payloads() {
    std::lock_guard lock(mutex_);
    return parse_locked();
  }
  // Waits (bounded) until some payload satisfies `want`; answers it.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& want) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    changed_.wait_for(lock, kEventWait, [&] {
      for (const Json& p : parse_locked()) {
        if (want(p)) {
          found = p;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::vector<Json> parse_locked() const {
    std::vector<Json> out;
    std::size_t pos = 0;
    while ((pos = received_.find("data: ", pos)) != std::string::npos) {
      const std::size_t end = received_.find("\n\n", pos);
      if (end == std::string::npos) break;
      auto e = json::parse_strict(received_.substr(pos + 6, end - pos - 6));
      if (e && e->contains("payload")) out.push_back((*e)["payload"]);
      pos = end;
    }
    return out;
  }

  httplib::Client client_;
  std::string token_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string received_;
  bool stop_ = false;
};

}  // namespace nightloom::shell
