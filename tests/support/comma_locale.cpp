/*
 * Compiles a small LC_NUMERIC definition, loads it through a briefly redirected LOCPATH and makes
 * it the calling thread's locale until destruction.
 */
#include "support/comma_locale.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

namespace nightloom::testsupport {

CommaLocale::CommaLocale() {
  if (std::system("command -v localedef >/dev/null 2>&1") != 0) return;
  const auto source = dir_.file("comma.def");
  // The temporary stream closes at the end of this statement, so localedef reads a complete file.
  std::ofstream(source) << "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"<U002E>\"\n"
                           "grouping 3;3\nEND LC_NUMERIC\n";
  const std::string cmd = "localedef -c -i '" + source.string() + "' -f UTF-8 '" +
                          dir_.file("comma.UTF-8").string() + "' >/dev/null 2>&1";
  (void)std::system(cmd.c_str());  // warns (and fails) about the categories left out
  const char* old_path = std::getenv("LOCPATH");
  // Copied first, because setenv may invalidate the pointer from getenv.
  const std::string saved = old_path ? old_path : "";
  ::setenv("LOCPATH", dir_.path().c_str(), 1);
  locale_ = ::newlocale(LC_NUMERIC_MASK, "comma.UTF-8", locale_t{});
  if (old_path)
    ::setenv("LOCPATH", saved.c_str(), 1);
  else
    ::unsetenv("LOCPATH");
  if (locale_ != locale_t{}) previous_ = ::uselocale(locale_);
}

CommaLocale::~CommaLocale() {
  // Destroy on the constructing thread: uselocale is per thread, and a locale must not be freed
  // while in use.
  if (locale_ == locale_t{}) return;
  ::uselocale(previous_);
  ::freelocale(locale_);
}

}  // namespace nightloom::testsupport
