/*
 * Checks the small text and path helpers behind crash reporting: shortening paths inside messages,
 * cutting text without splitting a UTF-8 character, building breadcrumb file names from job ids,
 * and finding the note's place from the environment. The tests only compare returned values and
 * touch no files, so the folders they name need not exist.
 */
#include "crash/crash.hpp"
#include "support/fixed_env.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace nightloom {
namespace {

using testsupport::fixed_env;

TEST(Crash, RedactPaths) {
  // A path is reduced to what follows its last separator. Spaces do not end a path, so in "see
  // /a/b and /c/d" everything from the first slash to the last one goes, leaving "see d". A web
  // address is left whole.
  const std::pair<const char*, const char*> cases[] = {
      {"failed to read /Users/ann/m31.fits: no such file", "failed to read m31.fits: no such file"},
      {"C:\\data\\x.fit", "x.fit"},
      {"a=(~/p/q.png)", "a=(q.png)"},
      {"see /a/b and /c/d", "see d"},
      {"fetch https://example.org/a/b failed", "fetch https://example.org/a/b failed"},
      {"no paths here", "no paths here"},
      {"", ""},
      {"/", ""},
      {"open \"/tmp/x y/z.fits\" now", "open \"z.fits\" now"},
      {"key='D:/cap/light_001.fit'", "key='light_001.fit'"},
      {"ratio 3/4", "ratio 3/4"},          // a slash inside a word starts no path
      {"x:/y at the start is a drive path", "y at the start is a drive path"},
      {"ab:/y stays", "ab:/y stays"},  // a drive letter must start the path
      {"~user/x stays", "~user/x stays"},  // a tilde must be followed by '/'
      {"\\\\server\\share\\f.txt", "f.txt"},
      {"two: /a/b.fit, then /c/d.fit", "two: d.fit"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(crash::redact_paths(in), out) << in;
}

TEST(Crash, TruncateAtCharBoundary) {
  EXPECT_EQ(crash::truncate_at_char_boundary("hello", 10), "hello");
  EXPECT_EQ(crash::truncate_at_char_boundary("hello", 3), "hel");
  EXPECT_EQ(crash::truncate_at_char_boundary("hello", 0), "");
  // "aé" is 3 bytes; cutting at 2 would split "é".
  EXPECT_EQ(crash::truncate_at_char_boundary("a\xC3\xA9", 2), "a");
  // A 4-byte character is never split.
  const std::string emoji = "\xF0\x9F\x8C\x8C";
  // Any limit below four bytes has to back up to the start of the character, which here leaves
  // nothing.
  for (std::size_t n = 0; n < 4; ++n) EXPECT_EQ(crash::truncate_at_char_boundary(emoji, n), "");
  EXPECT_EQ(crash::truncate_at_char_boundary(emoji, 4), emoji);
  std::string twobyte;
  for (int i = 0; i < 2500; ++i) twobyte += "\xC3\xA9";
  EXPECT_EQ(crash::truncate_at_char_boundary(twobyte, 4000).size(), 4000u);
  // 3999 falls inside a two-byte character, so the cut moves back one byte to 3998, which is 1999
  // characters.
  EXPECT_EQ(crash::truncate_at_char_boundary(twobyte, 3999).size(), 3998u);
}

TEST(Crash, BreadcrumbFileName) {
  // Characters that are not allowed are dropped, not replaced, so "a/b c" becomes "abc". Different
  // ids can therefore share one file name.
  EXPECT_EQ(breadcrumb_file_name("/data", "a/b c"), std::filesystem::path("/data/running-abc.txt"));
  EXPECT_EQ(breadcrumb_file_name("/data", "0f4e-AB_9.x"),
            std::filesystem::path("/data/running-0f4e-AB9x.txt"));
  EXPECT_EQ(breadcrumb_file_name("/d", ""), std::filesystem::path("/d/running-.txt"));
  // With dots and slashes gone, an id cannot lead out of the data folder.
  EXPECT_EQ(breadcrumb_file_name("/d", "../../etc/passwd"),
            std::filesystem::path("/d/running-etcpasswd.txt"));
  const std::string hundred(100, 'q');
  // At most 64 characters of the id reach the file name.
  EXPECT_EQ(breadcrumb_file_name("/d", hundred).filename().string(),
            "running-" + std::string(64, 'q') + ".txt");
  EXPECT_EQ(breadcrumb_file_name("/d", "\xC3\xA9t\xC3\xA9").filename().string(), "running-t.txt");
}

TEST(Crash, LastCrashPathFollowsTheDataFolder) {
  EXPECT_EQ(last_crash_path(fixed_env({{"HOME", "/home/ann"}})),
            std::filesystem::path("/home/ann/.local/share/nightloom/last-crash.txt"));
  // XDG_DATA_HOME wins over HOME, and the app's own folder is added below either.
  // NIGHTLOOM_DATA_DIR, in the next case, is used as the data folder itself with nothing added.
  EXPECT_EQ(last_crash_path(fixed_env({{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "/x/data"}})),
            std::filesystem::path("/x/data/nightloom/last-crash.txt"));
  EXPECT_EQ(last_crash_path(fixed_env({{"NIGHTLOOM_DATA_DIR", "/t/nl"}})),
            std::filesystem::path("/t/nl/last-crash.txt"));
  EXPECT_EQ(last_crash_path(fixed_env({})), std::nullopt);
}

}  // namespace
}  // namespace nightloom
