#include "util/text.hpp"

#include <string_view>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace nightloom::text
