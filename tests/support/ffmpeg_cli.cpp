/*
 * Runs commands through the shell and reduces their wait status to success or failure: only a
 * normal exit with code 0 counts as success. run_capture first passes its command through
 * shell_quote, so that the time limit covers all of it, pipes included.
 */
#include "support/ffmpeg_cli.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

namespace nightloom::testsupport {

bool have_ffmpeg() {
  // The static runs both probes once per process; later calls return the stored answer.
  static const bool found = std::system("ffmpeg -version >/dev/null 2>&1") == 0 &&
                            std::system("ffprobe -version >/dev/null 2>&1") == 0;
  return found;
}

bool run_ffmpeg(const std::string& args) {
  // The shell splits args into words, so a path in it needs shell_quote first.
  const std::string cmd = "timeout 120 ffmpeg -nostdin -v error -y " + args + " </dev/null";
  const int status = std::system(cmd.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<Bytes> run_capture(const std::string& command) {
  // Nothing a test runs may hang it: every command has two minutes.
  const std::string bounded = "timeout 120 sh -c " + shell_quote(command);
  std::FILE* pipe = ::popen(bounded.c_str(), "r");
  if (!pipe) return std::nullopt;
  Bytes out;
  std::uint8_t buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.insert(out.end(), buf, buf + n);
  // pclose waits for the child to end, so the status is known only after the output was read.
  const int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
      // added and the quoting reopened: a'b becomes 'a'\''b'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace nightloom::testsupport
