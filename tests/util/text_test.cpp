/*
 * Checks trimming, which returns a view into its argument, and whole-file reading, which returns
 * an optional string. The file test builds its own folder and removes it at the end.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace nightloom::text {
namespace {

TEST(Trim, DropsAsciiSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\f\v", ""},
      {"max", "max"},
      {"  8 kB\n", "8 kB"},
      {"\ta  b\r\n", "a  b"},
      {"\vx\f", "x"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no-break space is not ASCII white space
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << '"' << c.in << '"';
  // The result views the input; nothing is copied.
  const std::string_view s = "  abc ";
  EXPECT_EQ(trim(s).data(), s.data() + 2);
}

TEST(ReadFile, WholeFileByteForByteOrNone) {
  // The process id keeps runs going on at the same time out of each other's folder.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("nightloom-text-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The explicit length keeps the zero byte and what follows it; a plain C string would end after
  // the a.
  const std::string bytes("a\0b\r\n\xff", 6);
  {
    std::ofstream out(dir / "f.bin", std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  { std::ofstream empty(dir / "empty"); }
  EXPECT_EQ(read_file(dir / "f.bin"), bytes);
  // An empty file gives an engaged, empty result, distinct from the nullopt of a missing one.
  EXPECT_EQ(read_file(dir / "empty"), std::string());
  EXPECT_EQ(read_file(dir / "missing"), std::nullopt);
  EXPECT_EQ(read_file(dir), std::nullopt);  // a folder is not a readable file
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nightloom::text
