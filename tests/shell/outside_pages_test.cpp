/*
 * Checks the web addresses the application builds and opens, and the key file behind its uninstall
 * page. The address tests call the builders directly or pass in a fake UrlOpener, so no browser
 * starts and an attempted open can be counted or recorded. Where a page command is tested, a
 * Dispatcher is built from the shell's command handlers with the settings and key folder given by
 * the test. The key tests work on one uninstall-key file in a temporary folder, so their steps
 * depend on their order.
 */
#include "lib/outside_pages.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "lib/dispatcher.hpp"
#include "shell/shell_commands.hpp"
#include "support/temp_dir.hpp"

namespace nightloom {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line breaks byte for byte. A missing file reads as an empty string, the same
// as an empty file.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncating matters because the tests rewrite one file with texts of different lengths. The
// stream closes on return, so the text is on file before the next call reads it.
void write_all(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

const SiteSettings kSite{"https://site.example/", "https://video.example/c"};

// A rating of 0 leaves the parameter out, 1 to 5 pass unchanged and larger values are capped, so 9
// is sent as rating=5.
TEST(OutsidePages, FeedbackRatingRule) {
  struct Case {
    std::uint8_t rating;
    const char* query_start;
  } cases[] = {{3, "rating=3&platform=linux"}, {9, "rating=5&platform=linux"},
               {0, "platform=linux"},          {1, "rating=1&"},
               {5, "rating=5&"},               {255, "rating=5&"}};
  for (const Case& c : cases) {
    const std::string url = feedback_page_url(kSite, c.rating, "1.2.3").value();
    const std::string prefix = "https://site.example/feedback/?";
    ASSERT_TRUE(url.starts_with(prefix)) << url;
    // The "&" that ends the shorter expectations keeps "rating=1&" from also matching a longer
    // number such as rating=10.
    EXPECT_TRUE(url.substr(prefix.size()).starts_with(c.query_start)) << url;
    EXPECT_TRUE(url.ends_with("&version=1.2.3")) << url;
  }
}

TEST(OutsidePages, QueryValuesAreEscaped) {
  // An unescaped "&" or "=" would split the value into further parameters, and a bare "+" is
  // commonly read as a space.
  EXPECT_EQ(percent_encode("1.0.0-rc.1+build 7&x=y"), "1.0.0-rc.1%2Bbuild%207%26x%3Dy");
  EXPECT_EQ(uninstall_page_url(kSite, "2.0.0+a&b", std::string("abc")).value(),
            "https://site.example/uninstall/?platform=linux&version=2.0.0%2Ba%26b&key=abc");
  // Without a key the parameter is dropped, not sent with an empty value.
  EXPECT_EQ(uninstall_page_url(kSite, "2.0.0", std::nullopt).value(),
            "https://site.example/uninstall/?platform=linux&version=2.0.0");
}

TEST(OutsidePages, NoAddressConfiguredSaysSoAndOpensNothing) {
  int opened = 0;
  UrlOpener opener = [&](const std::string&) -> std::expected<void, std::string> {
    ++opened;
    return {};
  };
  const SiteSettings none{};
  EXPECT_EQ(open_feedback_page(none, 3, opener).error(),
            "Could not open the feedback page: no web site address is configured "
            "(NIGHTLOOM_SITE_URL is empty).");
  EXPECT_EQ(open_channel(none, opener).error(),
            "No address is configured for the video channel (NIGHTLOOM_CHANNEL_URL is empty).");
  // These addresses are set but have other schemes, so the message differs from the one for an
  // empty setting.
  const SiteSettings odd{"file:///etc/passwd", "javascript:alert(1)"};
  EXPECT_EQ(open_uninstall_page(odd, std::nullopt, opener).error(),
            "Could not open the uninstall page: NIGHTLOOM_SITE_URL is not an http or https "
            "address.");
  EXPECT_EQ(open_channel(odd, opener).error(),
            "NIGHTLOOM_CHANNEL_URL is not an http or https address.");
  EXPECT_EQ(opened, 0);
}

TEST(OutsidePages, OpenerFailuresNameTheAddress) {
  UrlOpener failing = [](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no browser"));
  };
  // Rating 0 is left out, so the address starts at platform. The version is inserted here
  // unescaped, which matches only while NIGHTLOOM_VERSION needs no percent encoding.
  EXPECT_EQ(open_feedback_page(kSite, 0, failing).error(),
            fmt::format("Could not open https://site.example/feedback/?platform=linux&version={}: "
                        "no browser",
                        NIGHTLOOM_VERSION));
  // The channel passes the opener's error on unchanged, while the feedback page puts the address
  // in front of it.
  EXPECT_EQ(open_channel(kSite, failing).error(), "no browser");
  std::string seen;
  UrlOpener ok = [&](const std::string& u) -> std::expected<void, std::string> {
    seen = u;
    return {};
  };
  ASSERT_TRUE(open_channel(kSite, ok));
  EXPECT_EQ(seen, "https://video.example/c");
}

// The reports address reaches the page only when it is one the page may ask:
// https, or http to a loopback host. Unset, blank or anything else is handed
// over as empty (the page then sends nothing).
TEST(OutsidePages, ReportsAddressHandedToThePageOnlyWhenUsable) {
  struct Case {
    std::optional<std::string> env;
    std::string handed;
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {"  ", ""},
      {" https://reports.example/base/ \n", "https://reports.example/base/"},
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123"},
      {"http://reports.example", ""},
      {"file:///etc/passwd", ""},
      {"https://user@reports.example", ""},
  };
  BlockingPool pool;
  for (const Case& c : cases) {
    // The lookup stands in for the real environment and answers unset for other names, so
    // variables on the test machine cannot change the result.
    const SiteSettings site = SiteSettings::from_environment(
        [&c](std::string_view name) -> std::optional<std::string> {
          if (name == "NIGHTLOOM_REPORTS_URL") return c.env;
          return std::nullopt;
        });
    Dispatcher d(CommandServices{std::make_shared<AppState>(), nullptr}, pool,
                 shell::shell_command_handlers(shell::ShellCommandContext{shell::headless_platform(), site, std::nullopt}));
    const Json reply = d.call("page_settings", Json::object()).get().value;
    ASSERT_TRUE(reply.is_object()) << c.env.value_or("(unset)");
    // The null default makes a missing reportsUrl fail, where an empty default would hide it in
    // the rows that expect "".
    EXPECT_EQ(reply.value("reportsUrl", Json()), Json(c.handed)) << c.env.value_or("(unset)");
  }
}

TEST(InstallKey, ValidKeysAreKeptOthersReplaced) {
  EXPECT_TRUE(is_valid_install_key(std::string(32, 'a')));
  EXPECT_TRUE(is_valid_install_key(std::string(64, '0')));
  EXPECT_FALSE(is_valid_install_key(std::string(31, 'a')));
  EXPECT_FALSE(is_valid_install_key(std::string(65, 'a')));
  EXPECT_FALSE(is_valid_install_key(std::string(32, 'A')));
  EXPECT_FALSE(is_valid_install_key(std::string(32, 'g')));

  testsupport::TempDir dir;
  const fs::path file = dir.path() / "uninstall-key";
  const std::string lower = "0123456789abcdef0123456789abcdef";
  write_all(file, lower);
  EXPECT_EQ(uninstall_key(dir.path()), lower);
  EXPECT_EQ(read_all(file), lower);

  write_all(file, lower + "\n");
  EXPECT_EQ(uninstall_key(dir.path()), lower);
  EXPECT_EQ(read_all(file), lower + "\n");  // left as it is

  // The length is right but the letters are upper case, so the key is invalid and gets replaced.
  write_all(file, "0123456789ABCDEF0123456789ABCDEF");
  const std::optional<std::string> fresh = uninstall_key(dir.path());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 64u);
  EXPECT_TRUE(is_valid_install_key(*fresh));
  // Each UUID gives 32 hex digits without hyphens, with its version digit at index 12; in the
  // second half that is 32 + 12 = 44.
  EXPECT_EQ((*fresh)[12], '4');  // both halves are version-4 UUIDs
  EXPECT_EQ((*fresh)[44], '4');
  EXPECT_EQ(read_all(file), *fresh);  // no line break written

  EXPECT_FALSE(uninstall_key(std::nullopt));
  // Neither folder exists yet, so the call has to create both before it can write the key.
  const fs::path nested = dir.path() / "a" / "b";
  EXPECT_TRUE(uninstall_key(nested));
  EXPECT_TRUE(fs::exists(nested / "uninstall-key"));
}

// The whole file is the key once white space around it is trimmed, however
// much white space there is; anything else in the file makes it invalid.
TEST(InstallKey, WholeFileDecidesWhateverTheWhiteSpace) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "uninstall-key";
  const std::string key = "0123456789abcdef0123456789abcdef";
  // The key starts at byte 300 of 632, so reading only a short prefix would find nothing but
  // spaces.
  const std::string padded = std::string(300, ' ') + key + std::string(300, '\n');
  write_all(file, padded);
  EXPECT_EQ(uninstall_key(dir.path()), key);
  EXPECT_EQ(read_all(file), padded);  // kept as it is

  // The junk starts at byte 332, so a reader that stopped earlier would wrongly accept the key.
  write_all(file, key + std::string(300, ' ') + "junk");
  const std::optional<std::string> fresh = uninstall_key(dir.path());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 64u);
  EXPECT_EQ(read_all(file), *fresh);
}

TEST(InstallKey, HashIsStableUntilTheKeyFileGoes) {
  // Known digests pin sha256_hex itself, because the check further down uses it to compute its own
  // expectation.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  testsupport::TempDir dir;
  BlockingPool pool;
  Dispatcher d(CommandServices{std::make_shared<AppState>(), nullptr}, pool,
               shell::shell_command_handlers(
                   shell::ShellCommandContext{shell::headless_platform(), kSite, dir.path()}));
  // No key file exists yet: the first call creates it and the second must read the same key back.
  const Json first = d.call("uninstall_key_hash", Json::object()).get().value;
  const Json second = d.call("uninstall_key_hash", Json::object()).get().value;
  ASSERT_TRUE(first.is_string());
  EXPECT_EQ(first.get<std::string>().size(), 64u);
  EXPECT_EQ(first, second);
  // Hashing the raw file works because a fresh key is written without a line break.
  EXPECT_EQ(first, sha256_hex(read_all(dir.path() / "uninstall-key")));
  fs::remove(dir.path() / "uninstall-key");
  // A new hash shows that the key is read again on each call, not remembered by the dispatcher.
  EXPECT_NE(d.call("uninstall_key_hash", Json::object()).get().value, first);

  Dispatcher no_folder(CommandServices{std::make_shared<AppState>(), nullptr}, pool,
                       shell::shell_command_handlers(
                           shell::ShellCommandContext{shell::headless_platform(), kSite, std::nullopt}));
  EXPECT_EQ(no_folder.call("uninstall_key_hash", Json::object()).get().value, Json(nullptr));
  // The dispatcher refuses ratings outside 0..255 before the command runs.
  EXPECT_FALSE(no_folder.call("open_feedback_page", Json::parse(R"({"rating":300})")).get().resolved);
  // Narrowed to eight bits, -1 would become 255 and 300 would become 44, and both would then pass
  // as a rating of 5.
  EXPECT_FALSE(no_folder.call("open_feedback_page", Json::parse(R"({"rating":-1})")).get().resolved);
}

}  // namespace
}  // namespace nightloom
