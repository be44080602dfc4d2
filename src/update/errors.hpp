// How an update fails, and the object {code, message} the page receives.
#pragma once

#include <string>

#include "util/json.hpp"

namespace nightloom::update {

struct UpdateError {
  enum class Kind {
    read_only,       ///< the install folder lies on a read-only file system
    system_install,  ///< not a portable install folder (a system package)
    no_permission,   ///< no right to create folders beside the install
    unsafe_path,     ///< an archive entry that would land outside, or is no plain file, folder or link
    io,              ///< any other failure; `detail` is the whole sentence
    not_nightloom,   ///< the package's marker or program is wrong
    not_started,     ///< the new program could not be started (rolled back)
  };
  Kind kind = Kind::io;
  std::string detail;  ///< a path, an entry, a version, or the sentence (io)

  /// The sentence for the user.
  [[nodiscard]] std::string message() const;
  /// "read_only" for read_only and system_install, else "other".
  [[nodiscard]] std::string code() const;
};

/// The reply object {code, message}.
[[nodiscard]] Json error_reply(const std::string& code, const std::string& message);
[[nodiscard]] Json error_reply(const UpdateError& e);

}  // namespace nightloom::update
