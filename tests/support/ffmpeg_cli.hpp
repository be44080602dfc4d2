// Debian's ffmpeg and ffprobe programs (installed by tools/deps.d), run at
// test time to make small test videos and to read files independently of
// the code under test.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/video_files.hpp"

namespace nightloom::testsupport {

/// True when both programs can be run.
[[nodiscard]] bool have_ffmpeg();
/// Runs `ffmpeg -v error -y ARGS`; true on exit status 0. Every command
/// here is ended after two minutes.
[[nodiscard]] bool run_ffmpeg(const std::string& args);
/// Runs a whole command line and returns its standard output, none on a
/// non-zero exit status.
[[nodiscard]] std::optional<Bytes> run_capture(const std::string& command);
/// A path quoted for the shell.
[[nodiscard]] std::string shell_quote(const std::string& text);

}  // namespace nightloom::testsupport
