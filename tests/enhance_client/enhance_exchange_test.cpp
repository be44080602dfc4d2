// The enhancement exchange against a real server on 127.0.0.1: the form as
// it arrives, the reply table, hostile replies and the verdict notice.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "enhance_client/client_id.hpp"
#include "enhance_client/enhance_protocol.hpp"
#include "lib/machine.hpp"
#include "lib/outside_pages.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::enhance_request {
namespace {

using enhance::SubjectClass;
using testsupport::LoopbackServer;
using testsupport::RecordedRequest;

// Exchanges expected to fail get short limits, the others generous ones; no
// test asserts how long anything took.
const ExchangeLimits kShort{std::chrono::milliseconds(3000), std::chrono::milliseconds(3000)};
const ExchangeLimits kGenerous{std::chrono::seconds(120), std::chrono::seconds(120)};

// Only CertificatesAreVerified passes a CA file; the other exchanges with a server use plain http
// on the loopback host, which send_enhancement accepts.
http::ServiceSettings settings_for(const std::string& base, const std::string& ca = {}) {
  http::ServiceSettings s;
  s.enhance_url = base;
  s.ca_file = ca;
  return s;
}

// Only class and frame size are set. The rest stays at its defaults, so a changed default shows up
// in the brief text that TheFormArrivesInOrderWithIdentity expects.
enhance_brief::EnhanceBrief small_brief() {
  enhance_brief::EnhanceBrief b;
  b.cls = SubjectClass::moon;
  b.geometry.frameW = 1024;
  b.geometry.frameH = 1024;
  return b;
}

std::vector<http::FormPart> small_form(std::string_view install = "0123456789abcdef01234567") {
  // The form is dereferenced unchecked, so the arguments must stay ones that enhancement_form
  // accepts. The two nullopt arguments are the optional run and auto parts.
  return *enhancement_form(small_brief(), {0x89, 'P', 'N', 'G'}, true, install, std::nullopt, std::nullopt);
}

// The body need not be a real picture: replies of just P count as answers, so send_enhancement
// goes by status and content type and does not decode the bytes.
void png_reply(httplib::Response& res, std::string body) { res.set_content(std::move(body), "image/png"); }

template <class T>
const T& as(const EnhanceOutcome& outcome) {
  // EXPECT_TRUE only records the failure; std::get then throws on the wrong type and ends the
  // test. The returned reference points into outcome, so callers must keep the outcome in a
  // variable of its own.
  EXPECT_TRUE(std::holds_alternative<T>(outcome)) << "outcome index " << outcome.index();
  return std::get<T>(outcome);
}

TEST(EnhanceExchange, TheFormArrivesInOrderWithIdentity) {
  LoopbackServer server(1, [](const RecordedRequest&, httplib::Response& res) { png_reply(res, "PNG!"); });
  const std::string install = client_id_for("test-machine");
  auto form = enhancement_form(small_brief(), {1, 2, 0, 255}, false, install, "run-7", "auto-label");
  ASSERT_TRUE(form);
  LimitsStore limits;
  // The address ends in a slash here, yet the path must still arrive as /api/enhance with no
  // doubled slash.
  const auto outcome = send_enhancement(settings_for(server.base_url() + "/"), *form, SubjectClass::moon, limits, kGenerous);
  ASSERT_TRUE(outcome);
  const auto& answer = as<EnhanceAnswer>(*outcome);
  EXPECT_EQ(std::string(answer.png.begin(), answer.png.end()), "PNG!");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/enhance");
  EXPECT_EQ(r.header("user-agent"), fmt::format("Nightloom/{} (linux)", NIGHTLOOM_VERSION));
  EXPECT_EQ(r.header("origin"), fmt::format("http://127.0.0.1:{}", server.port()));

  // The loop below compares by position, so the order of the parts counts. The kind is planet
  // although the brief's class is moon, keep is 0 because the form was built with false, and the
  // image string is given its length because the zero byte would otherwise end it.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"kind", "planet"},
      {"trigger", "on_request"},
      {"brief", R"({"class":"moon","geometry":{"frameW":1024,"frameH":1024,"objectPx":0.0,"centreX":0.5,"centreY":0.5,"flatness":1.0},"faults":[]})"},
      {"install", install},
      {"version", NIGHTLOOM_VERSION},
      {"platform", "linux"},
      {"keep", "0"},
      {"image", std::string("\x01\x02\x00\xff", 4)},
      {"run", "run-7"},
      {"auto", "auto-label"}};
  ASSERT_EQ(r.parts.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(r.parts[i].name, expected[i].first) << i;
    EXPECT_EQ(r.parts[i].body, expected[i].second) << i;
    const bool image = expected[i].first == "image";
    EXPECT_EQ(r.parts[i].file_name, image ? "picture.png" : "") << i;
    EXPECT_EQ(r.parts[i].content_type, image ? "image/png" : "") << i;
  }
  // The install part is the first 24 digits of SHA-256(prefix ‖ machine id).
  EXPECT_EQ(install, sha256_hex(std::string(client_id_prefix()) + "test-machine").substr(0, 24));
  // A different prefix would change the install id of a machine that already has one.
  EXPECT_EQ(client_id_prefix(), "lumqar-spetzile-k7q9:");
}

// Each row pairs one raw reply with what send_enhancement must make of it. In these rows a reply
// is an answer when its status is 200 or 201 and its type is image/png in lower case, parameters
// allowed. The others are declines, named by the JSON reason when that is text and by http plus
// the status otherwise, so a 404 with the number 7 as reason gives http 404.
TEST(EnhanceExchange, ReplyTable) {
  struct Case {
    std::string name;
    int status;
    std::string type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // expected
    bool answer;
    std::string outcome;  // decline word
    std::string call;
    // These defaults are what a reply without the matching headers must give: not free, correct,
    // and the class that was sent.
    bool free = false;
    bool correct = true;
    SubjectClass cls = SubjectClass::moon;
  };
  // Header values are matched exactly: 1 sets free but true does not, 0 clears correct but 00 and
  // false do not, and Planet or deep-sky fall back to the class that was asked for. A call id with
  // non-ASCII bytes is dropped, but the reply still counts as an answer.
  const std::vector<Case> cases{
      {"plain answer", 200, "image/png", "P", {}, true, "", ""},
      {"png with parameters", 201, "image/png; q=1", "P", {{"x-enhance-call", "c-1"}}, true, "", "c-1"},
      {"capital type declines", 200, "IMAGE/PNG", "P", {}, false, "http 200", ""},
      {"jpeg with text", 200, "image/jpeg", "not json", {}, false, "http 200", ""},
      {"reason word", 404, "application/json", R"({"reason":"busy"})", {}, false, "busy", ""},
      {"reason not text", 404, "application/json", R"({"reason":7})", {}, false, "http 404", ""},
      {"free and correct", 200, "image/png", "P", {{"x-enhance-free", "1"}, {"x-enhance-correct", "0"}}, true, "", "", true, false},
      {"words are not flags", 200, "image/png", "P", {{"x-enhance-free", "true"}, {"x-enhance-correct", "00"}}, true, "", "", false, true},
      {"false is not 0", 200, "image/png", "P", {{"x-enhance-correct", "false"}}, true, "", "", false, true},
      {"class from reply", 200, "image/png", "P", {{"x-enhance-class", "planet"}}, true, "", "", false, true, SubjectClass::planet},
      {"class in capitals", 200, "image/png", "P", {{"x-enhance-class", "Planet"}}, true, "", "", false, true, SubjectClass::moon},
      {"class with hyphen", 200, "image/png", "P", {{"x-enhance-class", "deep-sky"}}, true, "", "", false, true, SubjectClass::moon},
      {"call id with high bytes", 200, "image/png", "P", {{"x-enhance-call", "caf\xc3\xa9"}}, true, "", ""},
  };
  for (const auto& c : cases) {
    LoopbackServer server(1, [&](const RecordedRequest&, httplib::Response& res) {
      res.status = c.status;
      for (const auto& [k, v] : c.headers) res.set_header(k, v);
      res.set_content(c.body, c.type);
    });
    LimitsStore limits;
    const auto outcome = send_enhancement(settings_for(server.base_url()), small_form(), SubjectClass::moon, limits, kGenerous);
    ASSERT_TRUE(outcome) << c.name;
    if (c.answer) {
      ASSERT_TRUE(std::holds_alternative<EnhanceAnswer>(*outcome)) << c.name;
      const auto& a = std::get<EnhanceAnswer>(*outcome);
      EXPECT_EQ(a.call_id, c.call) << c.name;
      EXPECT_EQ(a.free, c.free) << c.name;
      EXPECT_EQ(a.correct, c.correct) << c.name;
      EXPECT_EQ(a.cls, c.cls) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<EnhanceDecline>(*outcome)) << c.name;
      EXPECT_EQ(std::get<EnhanceDecline>(*outcome).outcome, c.outcome) << c.name;
    }
  }
}

/// Streams `total` bytes from one small buffer, with or without a length.
void stream_reply(httplib::Response& res, std::size_t total, const std::string& type, bool declared) {
  // Static because the provider runs after stream_reply has returned, when a local buffer would be
  // gone. One block serves the whole stream, so the server, which shares the test's process, adds
  // little to the memory measured below.
  static const std::string block(64 * 1024, 'x');
  // The offset is the count of bytes already sent. 100 MiB is exactly 1600 blocks; 200,000,000
  // bytes take 3051 full blocks and a last one of 49,664, which std::min cuts to size.
  auto provide = [total](std::size_t offset, httplib::DataSink& sink) {
    if (offset >= total) {
      sink.done();
      return true;
    }
    return sink.write(block.data(), std::min(block.size(), total - offset));
  };
  // With a declared length the client can refuse from the headers; without one it must notice the
  // cap while reading.
  if (declared) {
    res.set_content_provider(total, type, [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      return provide(offset, sink);
    });
  } else {
    res.set_chunked_content_provider(type, provide);
  }
}

TEST(EnhanceExchange, HostileRepliesAreOfflineWithBoundedMemory) {
  // The peak never goes down, so this reading must come before the first exchange.
  const auto before = read_memory_status().peak_resident_bytes;
  struct Case {
    std::string name;
    std::size_t total;
    std::string type;
    bool declared;
  };
  // All four bodies are larger than the 64 MiB cap, and each has to end as EnhanceOffline, the
  // JSON ones too, whether or not the length is announced.
  const std::vector<Case> cases{
      {"100 MiB answer, declared", std::size_t{100} << 20, "image/png", true},
      {"100 MiB answer, chunked", std::size_t{100} << 20, "image/png", false},
      {"200 MB decline, declared", std::size_t{200} * 1000 * 1000, "application/json", true},
      {"200 MB decline, chunked", std::size_t{200} * 1000 * 1000, "application/json", false},
  };
  for (const auto& c : cases) {
    LoopbackServer server(1, [&](const RecordedRequest&, httplib::Response& res) {
      res.set_header("x-enhance-check", R"({"centrePx":4})");
      stream_reply(res, c.total, c.type, c.declared);
    });
    LimitsStore limits;
    const auto outcome = send_enhancement(settings_for(server.base_url()), small_form(), SubjectClass::moon, limits, kShort);
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_TRUE(std::holds_alternative<EnhanceOffline>(*outcome)) << c.name;
    // The limits were kept from the headers although the body failed.
    EXPECT_EQ(current_limits(limits).centrePx, 4.0f) << c.name;
  }
  // At most one capped body (64 MiB) was ever held, plus small change.
  const auto after = read_memory_status().peak_resident_bytes;
  // The bound is 64 + 16 = 80 MiB, so buffering a whole 100 MiB body, or holding two capped ones
  // at once, would break it. The check is skipped where the system gives no peak.
  if (before && after) EXPECT_LE(*after - *before, http::kAnswerBodyCap + (std::uint64_t{16} << 20));
}

TEST(EnhanceExchange, TricklingReplyEndsAtTheTimeLimit) {
  LoopbackServer server(1, [&](const RecordedRequest&, httplib::Response& res) {
    res.set_chunked_content_provider("image/png", [&server](std::size_t, httplib::DataSink& sink) {
      if (!sink.write("x", 1)) return false;
      return server.pause(std::chrono::seconds(1));  // one byte a second until stopped
    });
  });
  LimitsStore limits;
  // A byte each second keeps arriving inside 1500 ms, so a timeout on silence alone would not
  // fire; the limit has to cover the whole exchange.
  const ExchangeLimits quick{std::chrono::milliseconds(1500), std::chrono::milliseconds(1500)};
  const auto outcome = send_enhancement(settings_for(server.base_url()), small_form(), SubjectClass::moon, limits, quick);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<EnhanceOffline>(*outcome));
}

TEST(EnhanceExchange, ResetConnectionIsOffline) {
  testsupport::ResetServer server;
  LimitsStore limits;
  const auto outcome = send_enhancement(settings_for(server.base_url()), small_form(), SubjectClass::moon, limits, kShort);
  // Transport failures are a normal outcome, EnhanceOffline; the error side of the result is used
  // for a bad address, as in NoAddressSendsNothing.
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<EnhanceOffline>(*outcome));
}

TEST(EnhanceExchange, RefusedConnectionIsOffline) {
  int port = 0;
  {
    // The server lives only in this block, so its port is a real one that it no longer listens on
    // by the time of the exchange.
    LoopbackServer closed(1, [](const RecordedRequest&, httplib::Response&) {});
    port = closed.port();
  }
  LimitsStore limits;
  const auto outcome = send_enhancement(settings_for(fmt::format("http://127.0.0.1:{}", port)), small_form(),
                                        SubjectClass::moon, limits, kShort);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<EnhanceOffline>(*outcome));
}

TEST(EnhanceExchange, CertificatesAreVerified) {
  testsupport::TempDir dir;
  const auto good = testsupport::make_self_signed(dir.path(), "127.0.0.1");
  const auto other = testsupport::make_self_signed(dir.path(), "other.example");
  {
    // Untrusted: the system roots do not know a self-signed certificate.
    LoopbackServer server(1, [](const RecordedRequest&, httplib::Response& res) { png_reply(res, "P"); }, good);
    LimitsStore limits;
    const auto outcome = send_enhancement(settings_for(server.base_url()), small_form(), SubjectClass::moon, limits, kShort);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(std::holds_alternative<EnhanceOffline>(*outcome));
    // The handshake fails before the form is sent, so the server records no request.
    EXPECT_TRUE(server.requests().empty());
  }
  {
    // Trusted through the CA file setting: the exchange goes through.
    LoopbackServer server(1, [](const RecordedRequest&, httplib::Response& res) { png_reply(res, "P"); }, good);
    LimitsStore limits;
    const auto outcome = send_enhancement(settings_for(server.base_url(), good.certificate.string()), small_form(),
                                          SubjectClass::moon, limits, kGenerous);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(std::holds_alternative<EnhanceAnswer>(*outcome));
  }
  {
    // Trusted but made out to another host: refused.
    LoopbackServer server(1, [](const RecordedRequest&, httplib::Response& res) { png_reply(res, "P"); }, other);
    LimitsStore limits;
    const auto outcome = send_enhancement(settings_for(server.base_url(), other.certificate.string()), small_form(),
                                          SubjectClass::moon, limits, kShort);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(std::holds_alternative<EnhanceOffline>(*outcome));
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST(EnhanceExchange, RedirectsAreNotFollowed) {
  // Declared before server, whose handler refers to it and so must not outlive it.
  LoopbackServer elsewhere(1, [](const RecordedRequest&, httplib::Response& res) { png_reply(res, "P"); });
  LoopbackServer server(1, [&](const RecordedRequest&, httplib::Response& res) {
    res.set_redirect(fmt::format("http://localhost:{}/api/enhance", elsewhere.port()), 302);
  });
  LimitsStore limits;
  const auto outcome = send_enhancement(settings_for(server.base_url()), small_form(), SubjectClass::moon, limits, kGenerous);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(std::holds_alternative<EnhanceDecline>(*outcome));
  EXPECT_EQ(std::get<EnhanceDecline>(*outcome).outcome, "http 302");
  // An empty list shows that the form, picture included, was not sent on to a second address.
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(EnhanceExchange, HostileCallIdAndReasonComeBackOnlyInsideJson) {
  // The reason is long and the call id has a path step and a quote, so a cut, an unescaped quote
  // or use in an address would show.
  const std::string reason(10000, 'r');
  const std::string call = "../\"x";
  LoopbackServer server(2, [&](const RecordedRequest& r, httplib::Response& res) {
    if (r.path == "/api/enhance") {
      res.status = 422;
      res.set_header("x-enhance-call", call);
      res.set_content(json::dump(Json{{"reason", reason}}), "application/json");
    }
  });
  LimitsStore limits;
  const auto settings = settings_for(server.base_url());
  const auto outcome = send_enhancement(settings, small_form(), SubjectClass::moon, limits, kGenerous);
  ASSERT_TRUE(outcome);
  const auto& decline = as<EnhanceDecline>(*outcome);
  EXPECT_EQ(decline.outcome, reason);
  EXPECT_EQ(decline.call_id, call);

  Json verdict = Json::object();
  verdict["why"] = decline.outcome;
  verdict["verdict"] = "fail";
  // The requests are read straight afterwards, so post_verdict must have finished its exchange by
  // the time it returns.
  post_verdict(settings, "install-id", verdict, decline.call_id, kGenerous);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& notice = requests[1];
  // The path is fixed; the call id travels in the body, not in the address.
  EXPECT_EQ(notice.path, "/api/enhance/verdict");
  EXPECT_EQ(notice.header("content-type"), "application/json");
  for (const auto& [key, value] : notice.headers) {
    EXPECT_EQ(value.find("../"), std::string::npos) << key;
    EXPECT_EQ(value.find(reason), std::string::npos) << key;
  }
  const auto body = json::parse_strict(notice.body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["call"], call);
  EXPECT_EQ((*body)["verdict"]["why"], reason);
}

TEST(EnhanceExchange, NoAddressSendsNothing) {
  LoopbackServer server(1, [](const RecordedRequest&, httplib::Response& res) { png_reply(res, "P"); });
  LimitsStore limits;
  const auto empty = send_enhancement(settings_for(""), small_form(), SubjectClass::moon, limits, kShort);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "No address is configured for the enhancement service (NIGHTLOOM_ENHANCE_URL is empty).");
  // A plain-http address off the loopback host is refused before any connection.
  const auto plain = send_enhancement(settings_for("http://svc.example"), small_form(), SubjectClass::moon, limits, kShort);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "NIGHTLOOM_ENHANCE_URL is not an https address.");
  post_verdict(settings_for(""), "install-id", Json::object(), "call-1", kShort);
  EXPECT_TRUE(server.requests().empty());
}

TEST(EnhanceExchange, EveryReplyReplacesTheLimits) {
  LoopbackServer server(2, [](const RecordedRequest&, httplib::Response& res) {
    // Static so the count carries over from the first request to the second; the first reply has
    // the header and the second has none.
    static int calls = 0;
    res.status = 429;
    if (calls++ == 0) res.set_header("x-enhance-check", R"({"centrePx":5})");
    res.set_content(R"({"reason":"busy"})", "application/json");
  });
  LimitsStore limits;
  const auto settings = settings_for(server.base_url());
  ASSERT_TRUE(send_enhancement(settings, small_form(), SubjectClass::moon, limits, kGenerous));
  EXPECT_EQ(current_limits(limits).centrePx, 5.0f);  // kept from a decline
  ASSERT_TRUE(send_enhancement(settings, small_form(), SubjectClass::moon, limits, kGenerous));
  EXPECT_EQ(current_limits(limits), Limits{});  // a reply without limits empties the store
}

TEST(VerdictNotice, SortedKeysAndNothingForAnEmptyCallId) {
  LoopbackServer server(1, [](const RecordedRequest&, httplib::Response& res) { res.status = 500; });
  const auto settings = settings_for(server.base_url());
  Json verdict = Json::object();
  verdict["stage"] = "export";
  verdict["exported"] = "both";
  post_verdict(settings, "inst", verdict, "", kGenerous);
  // Checked before the next post, so a request sent for the empty call id can't be mistaken for
  // that one.
  EXPECT_TRUE(server.requests().empty());
  post_verdict(settings, "inst", verdict, "call-9", kGenerous);  // the 500 is dropped silently
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"call":"call-9","install":"inst","verdict":{"exported":"both","stage":"export"}})");
  // Sorting reaches nested objects too: b, a under numbers comes out as a, b. A brief keeps its
  // own key order, class before geometry before faults, so the sorting belongs to verdict_notice
  // and not to json::dump.
  EXPECT_EQ(json::dump(verdict_notice("c", "i", Json{{"verdict", "pass"}, {"numbers", Json{{"b", 1}, {"a", 2}}}})),
            R"({"call":"c","install":"i","verdict":{"numbers":{"a":2,"b":1},"verdict":"pass"}})");
}

}  // namespace
}  // namespace nightloom::enhance_request
