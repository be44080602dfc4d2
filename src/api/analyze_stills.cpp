/*
 * Turns dropped paths into a planetary session made from still pictures. The paths are filtered by
 * name and sorted, the first picture gives the sequence its shape, and memory is checked before
 * the capture analysis takes the source over. Star-field evidence is measured on the middle
 * picture beforehand and written into the analysis afterwards. Failures travel back as sentences,
 * and a shared answering step turns either outcome into the command's reply and closes the job
 * run.
 */
#include "api/analyze_stills.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engine/planetary/capture_analysis.hpp"
#include "imagebuf/loader.hpp"
#include "lib/memory_budget.hpp"
#include "pipeline/planetary/capture_session.hpp"
#include "pipeline/session/session_json.hpp"
#include "pipeline/session/still_checks.hpp"
#include "util/parallel.hpp"
#include "video/frames.hpp"

namespace nightloom::api {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStillKinds[] = {
    "fits", "fit", "fts", "fz",  "xisf", "cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2",
    "dng",  "raf", "orf", "pef", "rw2",  "raw", "3fr", "iiq", "mos", "png", "tif", "tiff", "jpg",
    "jpeg", "sr",  "ras", "sun"};

// The text after the last dot of the file name, none when the name has no
// dot or its only dot is its first character.
std::optional<std::string_view> name_extension(std::string_view name) {
  // "m42.tar.fits" gives "fits", ".fits" gives none, and "m42." gives an empty text, which matches
  // no kind.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Only `a` is folded, so `b` must already be lower case, as the entries of kStillKinds are.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

bool is_still_name(std::string_view name) {
  const auto ext = name_extension(name);
  if (!ext) return false;
  return std::any_of(std::begin(kStillKinds), std::end(kStillKinds),
                     [&](std::string_view k) { return equal_ignoring_ascii_case(*ext, k); });
}

}  // namespace

bool supported_extensions(const std::string& path) {
  return is_still_name(fs::path(path).filename().native());
}

std::vector<std::string> gather_stills(const std::vector<std::string>& paths) {
  std::vector<fs::path> kept;
  for (const std::string& given : paths) {
    const fs::path p(given);
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    // A path whose status cannot be read falls through to the name test below, so a missing file
    // with a still's name is kept and fails only when it is read.
    if (!ec && fs::is_directory(st)) {
      const fs::directory_iterator end;
      // The error-code forms keep an unreadable folder from throwing: the loop ends and the
      // entries gathered so far stay.
      for (fs::directory_iterator it(p, ec); !ec && it != end; it.increment(ec)) {
        const fs::path name = it->path().filename();
        if (is_still_name(name.native())) kept.push_back(p / name);
      }
      continue;
    }
    if (is_still_name(p.filename().native())) kept.push_back(p);
  }
  // Paths compare part by part, not as plain text: "a/z.fit" comes before "a-b/c.fit", though '-'
  // sorts before '/'. A file given twice stays in the list twice.
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (fs::path& k : kept) out.push_back(std::move(k).native());
  return out;
}

// An extension "fits" with 12 files gives "FITS image sequence, 12 files". Only a to z are raised;
// other bytes stay as they are.
std::string stills_codec(const std::string& first, std::size_t count) {
  std::string word = "image";
  if (const auto ext = lower_extension(first); ext && !ext->empty()) {
    word = *ext;
    for (char& c : word) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return fmt::format("{} image sequence, {} files", word, count);
}

// `files` must not be empty, since its front is read several times. The list is moved into the
// source last, after those reads.
VideoSource stills_source(std::vector<std::string> files, const ImageBuf& first) {
  VideoSource s;
  VideoInfo& info = s.info;
  info.format = SourceFormat::stills;
  info.path = lossy_utf8(files.front());
  info.file_name = path_file_name(files.front());
  info.codec = stills_codec(files.front(), files.size());
  info.width = first.width;
  info.height = first.height;
  info.channels = first.channels;
  info.bit_depth = 16;
  info.frame_count = files.size();
  s.pixel_format = first.channels > 2 ? PixelFormat::Rgb16 : PixelFormat::Mono16Le;
  s.file_path = files.front();
  s.stills = std::move(files);
  return s;
}

std::expected<Session, std::string> analyze_stills_job(const std::vector<std::string>& paths,
                                                       Job& job) {
  set_job_stage(job, JobStage::reading);
  std::vector<std::string> files = gather_stills(paths);
  if (files.empty()) return std::unexpected(std::string(kNoStillsFound));
  auto first = video::read_sequence_image(files.front());
  if (!first) return std::unexpected(std::move(first.error()));

  {
    // The grading reads a still on every thread at once, each beside its
    // floats and its luminance (about 6 x colours + 6 bytes a pixel, as
    // measured): taken on before the first of them is read.
    const std::uint64_t in_flight =
        std::min<std::uint64_t>(files.size(), static_cast<std::uint64_t>(std::max(par::thread_count(), 1)));
    // With 20 colour files and 8 threads this is 8 x (6 x 3 + 6) = 192 bytes a pixel; with 3 mono
    // files it is 3 x 12 = 36.
    const std::uint64_t per_pixel = in_flight * (6 * first->channels + 6);
    if (auto fits = check_memory_budget(first->width, first->height,
                                        working_memory_bytes(first->width, first->height, per_pixel,
                                                             std::uint64_t{32} << 20));
        !fits) {
      return std::unexpected(std::move(fits.error()));
    }
  }
  // The source gets its own copy of the list, because the middle picture and the analysis still
  // need `files`. The first picture has served once its shape is taken, so its pixels are released
  // before more are read.
  VideoSource source = stills_source(files, *first);
  *first = ImageBuf();
  // Five files give index 2 and a single file gives 0, so the index is always within the list.
  const std::size_t middle = files.size() / 2;
  std::optional<pipeline::StarFieldEvidence> evidence;
  {
    std::optional<double> exposure;
    if (const auto meta = read_frame_info(files[middle])) exposure = meta->exposure_s;
    // This has to come before the analysis, which takes `source` by move.
    if (auto frame = video::read_frame(source, middle)) {
      evidence = pipeline::measure_still_evidence(*frame, exposure);
    }
  }

  auto analysed = planetary::analyze_capture(std::move(source), files, pipeline::planetary_job(job));
  if (!analysed) return std::unexpected(std::move(analysed.error()));
  if (evidence) {
    const bool verdict = pipeline::looks_like_star_field(*evidence);
    if (std::getenv("NIGHTLOOM_DIAG_STATS") != nullptr) {
      std::fputs(fmt::format("star field: {} -> {}\n", pipeline::describe_evidence(*evidence), verdict)
                     .c_str(),
                 stderr);
    }
    analysed->analysis.star_field = verdict;
  }
  return pipeline::capture_session(std::move(*analysed));
}

CommandResult answer_planetary_opening(const CommandServices& services, JobRun& run,
                                      std::expected<Session, std::string> session) {
  // The failure text is made from the job before the run is finished as failed.
  if (!session) {
    std::string text = job_failure_answer(run.job(), std::move(session.error()));
    run.finish(false);
    return std::unexpected(Json(std::move(text)));
  }
  // The answer is written out before the session is moved into the store. A successful session
  // must carry its planetary part, which is dereferenced without a test.
  Json out = Json::object();
  out["jobId"] = run.id();
  serialize_session_analysis(out, session->analysis);
  out["planetary"] = planetary_analysis_json(*session->planetary);
  store_session(*services.state, std::move(*session));
  run.finish(true);
  return out;
}

void add_analyze_stills_command(CommandHandlers& handlers) {
  handlers["analyze_stills"] = [](const CommandServices& services,
                                  const CommandArgs& args) -> CommandResult {
    JobRun run(services, 0);
    return answer_planetary_opening(services, run, analyze_stills_job(args.paths("paths"), run.job()));
  };
}

}  // namespace nightloom::api
