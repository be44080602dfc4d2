// The client's settings, address rules and identity headers, without a network.
#include "enhance_client/http_client.hpp"

#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

namespace nightloom::http {
namespace {

TEST(EnhanceSettings, ReadFromTheEnvironmentAndEmptyByDefault) {
  const std::map<std::string, std::string, std::less<>> vars{
      {"NIGHTLOOM_ENHANCE_URL", " https://svc.example/ "},
      {"NIGHTLOOM_STORAGE_HOST", "store.example"},
      {"NIGHTLOOM_CA_FILE", "/tmp/ca.pem"}};
  // The map's std::less<> comparator is transparent, so find takes the string_view without
  // building a string. A name that is not in the map gives nullopt, which the settings see as an
  // unset variable.
  const EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  // The spaces around the address are expected to go while its trailing slash stays; dropping
  // slashes is left to enhance_base and endpoint_url.
  const auto s = ServiceSettings::from_environment(env);
  EXPECT_EQ(s.enhance_url, "https://svc.example/");
  EXPECT_EQ(s.storage_host, "store.example");
  EXPECT_EQ(s.ca_file, "/tmp/ca.pem");
  const auto none = ServiceSettings::from_environment([](std::string_view) { return std::nullopt; });
  EXPECT_TRUE(none.enhance_url.empty());
  EXPECT_TRUE(none.storage_host.empty());
  EXPECT_TRUE(none.ca_file.empty());
}

TEST(EnhanceSettings, BaseAddressRules) {
  const std::string no_address(kNoEnhanceAddress);
  const std::string not_https(kEnhanceAddressNotHttps);
  struct Case {
    std::string url;
    std::string expected;  // the base, or the sentence
    bool ok;
  };
  const std::vector<Case> cases{
      {"", no_address, false},
      {"https://svc.example", "https://svc.example", true},
      {"https://svc.example///", "https://svc.example", true},
      {"https://svc.example:8443/root/", "https://svc.example:8443/root", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", true},
      {"http://localhost:9/", "http://localhost:9", true},
      {"http://svc.example", not_https, false},
      {"ftp://svc.example", not_https, false},
      {"https://user:pw@svc.example", not_https, false},
      {"https://svc.example/?q=1", not_https, false},
      {"https://svc.example/#top", not_https, false},
      {"svc example", not_https, false},
  };
  for (const auto& c : cases) {
    ServiceSettings s;
    s.enhance_url = c.url;
    const auto base = enhance_base(s);
    // This has to stop the test on a mismatch, because the next line reads the value or the error
    // according to c.ok, and reading the one that is not held is undefined.
    ASSERT_EQ(base.has_value(), c.ok) << c.url;
    EXPECT_EQ(c.ok ? *base : base.error(), c.expected) << c.url;
  }
}

TEST(EnhanceSettings, EndpointsGetExactlyOneSlash) {
  EXPECT_EQ(endpoint_url("https://svc.example//", "/api/enhance/verdict"),
            "https://svc.example/api/enhance/verdict");
  EXPECT_EQ(endpoint_url("https://svc.example", "/api/enhance"), "https://svc.example/api/enhance");
}

TEST(HttpIdentity, UserAgentAndOrigin) {
  EXPECT_EQ(user_agent(), fmt::format("Nightloom/{} (linux)", NIGHTLOOM_VERSION));
  struct Case {
    std::string url;
    std::optional<std::string> origin;
  };
  // A port that is the scheme's default drops out of the origin (443 for https, 80 for http),
  // while 8443 and 5000 stay. Text without a host gives no origin at all.
  const std::vector<Case> cases{
      {"https://svc.example/api/enhance", "https://svc.example"},
      {"https://svc.example:443/api", "https://svc.example"},
      {"https://svc.example:8443/api", "https://svc.example:8443"},
      {"http://127.0.0.1:5000/x", "http://127.0.0.1:5000"},
      {"http://127.0.0.1:80/x", "http://127.0.0.1"},
      {"mailto:someone@example.com", std::nullopt},
      {"not an address", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
}

TEST(HttpReplyHeaders, ValuesWithControlOrHighBytesAreAbsent) {
  Headers h;
  // The length 3 is needed for x-nul: built from the bare literal, the string would end at the
  // zero byte and hold just "a".
  h.fields = {{"x-tab", "a\tb"},     {"x-cr", "a\rb"},        {"x-lf", "a\nb"},
              {"x-high", "caf\xc3\xa9"}, {"x-nul", std::string("a\0b", 3)}, {"x-plain", "abc ~"}};
  EXPECT_EQ(h.get("x-tab"), "a\tb");
  EXPECT_EQ(h.get("x-plain"), "abc ~");
  // A refused value and a missing header look the same to the caller.
  for (const char* name : {"x-cr", "x-lf", "x-high", "x-nul", "x-missing"}) EXPECT_FALSE(h.get(name)) << name;
}

}  // namespace
}  // namespace nightloom::http
