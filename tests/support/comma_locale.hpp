// A thread-local numeric locale whose decimal point is a comma, as a user's
// locale may be once the window toolkit has taken it. Tests use it to prove
// that numbers in files and JSON are read and written with ".".
#pragma once

#include <locale.h>

#include "support/temp_dir.hpp"

namespace nightloom::testsupport {

class CommaLocale {
 public:
  /// Builds the locale with localedef in a temporary folder; `active()` is
  /// false when that is not possible here (the caller then skips).
  CommaLocale();
  ~CommaLocale();
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;

  [[nodiscard]] bool active() const { return locale_ != locale_t{}; }

 private:
  TempDir dir_;
  locale_t locale_{};
  locale_t previous_{};
};

}  // namespace nightloom::testsupport
