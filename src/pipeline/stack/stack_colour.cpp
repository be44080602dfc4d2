// Colour, photometric calibration, the Sun and planet touches, the
// deconvolution and the framing of a stacking run.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "engine/finishing/colour_balance.hpp"
#include "engine/finishing/scene_measurement.hpp"
#include "engine/planetary/disc_levels.hpp"
#include "engine/planetary/fine_detail.hpp"
#include "engine/planetary/frame_measures.hpp"
#include "engine/planetary/limb_sharpening.hpp"
#include "engine/planetary/planet_tests.hpp"
#include "engine/platesolve/photometric.hpp"
#include "engine/restoration/deep_sky_deconvolution.hpp"
#include "pipeline/finish/render_progress.hpp"
#include "engine/restoration/model_files.hpp"
#include "engine/restoration/packed_models.hpp"
#include "engine/restoration/signal_mask.hpp"
#include "engine/solar/limb_darkening.hpp"
#include "engine/solar/solar_finishing.hpp"
#include "engine/stars/stars.hpp"
#include "imagebuf/capture_notes.hpp"
#include "imagebuf/stats.hpp"
#include "pipeline/stack/deblur_luminance.hpp"
#include "pipeline/finish/render_stars.hpp"
#include "pipeline/stack/stack_finish.hpp"

namespace nightloom::pipeline {

namespace {

/// The sharpening a Moon or planet stack's fine-detail measure starts from.
constexpr WaveletParams planet_stack_wavelets{{13.0f, 6.75f, 2.95f, 1.575f, 1.1f, 1.0f},
                                              {0.95f, 0.475f, 0.225f, 0.065f, 0.015f, 0.0f}};
/// The sharpening a Sun stack's fine-detail measure starts from.
constexpr WaveletParams sun_stack_wavelets{{2.2f, 2.0f, 1.9f, 1.4f, 1.1f, 1.0f}, {0.32f, 0.14f, 0.05f, 0.0f, 0.0f, 0.0f}};
constexpr const char* lunar_note =
    "Lunar or planetary frames: normalised against the disc rather than the whole frame, because the deep-sky "
    "stretch exists to lift a faint sky and there is no faint sky here.";

// The planetary half of the answer rests on `planetary_run`, which touch_sun_and_planets sets, so
// ask only after that step has run; the Sun is known from the kind alone.
bool planetary_or_sun(const StackFinish& finish, TargetKind kind) {
  return finish.planetary_run || kind == TargetKind::sun;
}

// The result is a view into the session's own vector and must not outlive it or a change to it.
// Weights whose count differs from the stack's pixels per plane, as after a join that changed the
// size, come back as an empty span instead of being read against the wrong pixels.
std::span<const float> session_sky(const Session& session, const ImageBuf& stack) {
  if (session.sky_weight.size() != stack.plane_size()) return {};
  return session.sky_weight;
}

// Copies only the figures and the note; the picture stays in `run` for the caller to take when
// `applied` is set. Without a measured star shape the report's psf stays unset.
DeconvolutionReport report_of(const deconvolve::DeepSkyDeconvolution& run) {
  DeconvolutionReport report;
  report.applied = run.applied;
  report.iterations = run.iterations;
  if (run.psf) report.psf = PsfReport{run.psf->fwhm, run.psf->eccentricity, run.psf->stars_used};
  report.note = run.note;
  return report;
}

}  // namespace

// Works in place, channel by channel, on at most the first three. Each channel is scaled about its
// own median rather than about zero, so the gain acts on the distance from the sky level and the
// background balance reached earlier is not shifted by it.
void apply_photometric_gains(ImageBuf& image, const std::array<float, 3>& gains) {
  const std::size_t n = image.plane_size();
  std::vector<float> sample;
  // Enough for one sample in every 13 without growing again: a plane of 27 pixels gives indices 0,
  // 13 and 26, which is 27 / 13 + 1 = 3.
  sample.reserve(n / 13 + 1);
  for (std::size_t c = 0; c < std::min<std::size_t>(image.channels, 3); ++c) {
    const auto plane = image.plane_mut(c);
    sample.clear();
    for (std::size_t i = 0; i < n; i += 13) {
      // A NaN has no place in an ordering, so it would spoil the median; pixels without a finite
      // value are passed over.
      if (std::isfinite(plane[i])) sample.push_back(plane[i]);
    }
    const float median = stats::upper_median(sample);
    imagebuf::scale_about_level(plane, median, gains[c]);
  }
}

// The limit itself is already too much: 0.149 applies, 0.15 does not. A NaN residual compares
// false and so is turned down as well.
bool photometric_applies(const PhotometricResult& result) noexcept { return result.residual < 0.15f; }

// Gives one line when the calibration failed, one line when the fit was too loose to use, and two
// lines when the gains were used. The middle case asks the same test as balance_colour, so the log
// and the picture cannot disagree.
std::vector<std::string> photometric_notes(const std::expected<PhotometricResult, std::string>& answer) {
  if (!answer) return {fmt::format("Photometric calibration was not possible: {}", answer.error())};
  const PhotometricResult& r = *answer;
  if (!photometric_applies(r)) return {fmt::format("Photometric: {} Not applied.", r.note)};
  return {fmt::format("Photometric: {} (R x{:.2f}, G x{:.2f}, B x{:.2f})", r.note, r.gains[0], r.gains[1], r.gains[2]),
          fmt::format("Plate solved at {:.2f}\"/px, {:.1f}° rotation, {} stars matched.", r.solution.pixel_scale,
                      r.solution.rotation_deg, r.solution.matched_stars)};
}

// The neutral balance comes first and the photometric gains are worked out on its result, so the
// two steps add up rather than compete. A failed photometric calibration only leaves a note in the
// log; the one error returned here is cancellation, which is looked at after the work is done.
StepOutcome balance_colour(StackRunState& state, StackFinish& finish, const Session& session,
                           const ProcessOptions& options, Job* job) {
  enter_stage(state, job, JobStage::color);
  const colour_balance::ColourBalanceReport report = colour_balance::neutralise_and_balance(
      state.stack, session.analysis.filter, session_sky(session, state.stack), true);
  finish.colour_text = report.text;
  state.log.push_back(fmt::format("Colour: {}", report.text));

  // The three gains need three colour channels, so a mono stack passes by without a note even when
  // the option is set.
  if (options.photometric && state.stack.channels >= 3) {
    const std::vector<float> lum = imagebuf::luminance(state.stack);
    const stars::StarList found = stars::detect_stars(lum, state.stack.width, state.stack.height,
                                                      deconvolve::deep_sky_detect_options(is_small_aperture(session)));
    // A reference index beyond the analysed frames falls back to blank metadata instead of reading
    // past the list.
    const FrameMeta meta =
        state.reference < session.analysis.frames.size() ? session.analysis.frames[state.reference].meta : FrameMeta{};
    const auto answer = photometric::photometric_calibrate(state.stack, found.stars, meta);
    if (answer && photometric_applies(*answer)) apply_photometric_gains(state.stack, answer->gains);
    for (std::string& note : photometric_notes(answer)) state.log.push_back(std::move(note));
    // Kept even when the gains were turned down, since the answer still holds a plate solution.
    // The stack's size is stored beside it because the solution holds only for that pixel grid;
    // frame_subject drops it after a crop.
    if (answer) {
      finish.photometric = *answer;
      finish.plate_solution = StoredPlateSolution{answer->solution, state.stack.width, state.stack.height};
    }
  }
  if (job) set_job_progress(*job, 1.0f);
  if (run_cancelled(job)) return std::unexpected(std::string(cancelled_text));
  return {};
}

// The Sun is finished completely here and returns early. A Moon or planet stack is only stretched
// and measured: its detail gains go into the session and the picture itself is not sharpened.
// Other kinds pass through unchanged.
void touch_sun_and_planets(StackRunState& state, StackFinish& finish, Session& session,
                           const ProcessOptions& options) {
  if (state.kind == TargetKind::sun) {
    const solar::LimbResult limb = solar::flatten_limb_darkening(state.stack, true);
    // An empty picture means there is no flattened disc to take over, so the stack goes on as it
    // was; the disc's centre, radius and `found` flag are still handed to the steps below.
    if (!limb.image.empty()) state.stack = limb.image;
    {
      // The disc's fine detail sets the sharpening; the limb band hands the
      // rim back to the unsharpened disc.
      const planetary::SolarDisc disc{limb.cx, limb.cy, limb.radius, limb.found};
      const planetary::DetailBox box = planetary::solar_disc_box(disc, state.stack.width, state.stack.height);
      const planetary::FineDetail detail = planetary::fine_detail_measure(state.stack, sun_stack_wavelets, box);
      const ImageBuf sharpened = planetary::detail_boost_clamped(state.stack, detail.gains, 1.0f);
      state.stack = planetary::limb_band(sharpened, state.stack, disc);
    }
    // The finishing reads only the disc data of `limb`, not its picture.
    // White light when the session names no palette.
    const SolarPalette palette = options.solar_palette.value_or(SolarPalette::whiteLight);
    solar::SolarResult finished = solar::finish_solar(state.stack, limb, palette);
    state.stack = std::move(finished.image);
    state.log.push_back(std::move(finished.note));
    state.log.push_back(fmt::format("Palette: {}.", solar::palette_display_name(palette)));
    return;
  }
  // Without a named target the stack is neither stretched nor measured and `planetary_run` is not
  // set, so the later steps treat it like a deep-sky picture.
  if (state.kind == TargetKind::solarSystem && session.analysis.target) {
    state.stack = planetary::stretch_to_disc(state.stack);
    // Taken after the stretch, so the disc is looked for in the same pixel values that the detail
    // measure then reads.
    const std::vector<float> lum = imagebuf::luminance(state.stack);
    const planetary::SubjectBox subject = planetary::find_disc_box(lum, state.stack.width, state.stack.height);
    const planetary::FineDetail detail = planetary::fine_detail_measure(
        state.stack, planet_stack_wavelets, {subject.x0, subject.y0, subject.x1, subject.y1});
    // A measure the session already holds wins over the new one, while the log line below still
    // quotes this stack's own figures.
    if (!session.planetary_detail) session.planetary_detail = detail;
    state.log.push_back(lunar_note);
    // Scaling of 2 % or less is not worth a line: 1.01 stays silent, 1.50 is logged as "1.50x".
    if (detail.scale_up > 1.02f) {
      state.log.push_back(fmt::format("The stack carries little fine detail ({:.3f}), so the sharpening was scaled up "
                                      "{:.2f}x.",
                                      detail.fine, detail.scale_up));
    }
    finish.planetary_run = true;
  }
}

// The kind is tested first, so the name and the picture are looked at for solar-system runs alone.
// A missing target is passed on as an empty name, which leaves the decision to is_colour_planet.
bool is_colour_planet_session(const Session& session, TargetKind kind, const ImageBuf& stack) {
  if (kind != TargetKind::solarSystem) return false;
  const std::string name = session.analysis.target ? session.analysis.target->name : std::string();
  return planetary::is_colour_planet(name, stack);
}

// Combines what the pixels show with what the session knows about filter, aperture and frame
// count. It reads the stack as it stands, so it has to be called again once the picture is
// sharpened or cropped; frame_subject does that.
SceneMeasurement measure_stack_scene(const StackRunState& state, const StackFinish& finish, const Session& session) {
  (void)finish;
  SceneMeasurement scene = autotune::measure_scene(state.stack, session_sky(session, state.stack));
  scene.narrowband = filter_is_narrowband(session.analysis.filter);
  scene.small_aperture = is_small_aperture(session);
  scene.deep_stack = state.frames_in_stack >= 60;
  const auto& capture = session.analysis.capture;
  // Only a capture that carries a restoration text can change `single_frame` here; otherwise the
  // value from measure_scene stands. With such a text, 3 stacked frames and an object share of
  // 0.05 give true, while 4 frames or a share of 0.03 give false.
  if (capture && capture->restoration && !capture->restoration->text.empty()) {
    scene.single_frame = state.frames_in_stack < 4 && scene.object_fraction > 0.03f;
  }
  scene.banded_planet = is_colour_planet_session(session, state.kind, state.stack);
  return scene;
}

// Must run after touch_sun_and_planets, whose flag decides the default, and before
// deconvolve_stack, which reads `session.learned` to choose its model. An explicit option wins
// over the default in both directions.
void record_render_choices(const StackFinish& finish, Session& session, const ProcessOptions& options,
                           TargetKind kind) {
  session.learned = options.learned.value_or(!planetary_or_sun(finish, kind));
  // A palette asked for on a session that is not dual-band is ignored, so the natural palette is
  // stored whatever the options say.
  session.dual_band_palette =
      session.analysis.dual_band ? options.dual_band_palette.value_or(DualBandPalette::natural)
                                 : DualBandPalette::natural;
}

// Takes one of four roads: Richardson-Lucy alone when no model is chosen, Richardson-Lucy followed
// by the network, the network under a signal mask, or the network without a mask. Each road
// changes the stack in place and leaves one report in `finish.deconvolution`.
StepOutcome deconvolve_stack(StackRunState& state, StackFinish& finish, Session& session,
                             const ProcessOptions& options, const EnvLookup& env, Job* job) {
  DeconvolutionReport& record = finish.deconvolution;
  if (!options.deconvolve.value_or(true)) {
    // Cleared first, so that no star shape or iteration count from an earlier report stands beside
    // the note that nothing was done.
    record = {};
    record.note = "Deconvolution skipped: this is one channel of a colour composite.";
    state.log.push_back(record.note);
    return {};
  }
  if (state.kind == TargetKind::milkyWay) {
    record = {};
    record.note =
        "Deconvolution skipped: a lens frame's stars change shape across the field, so no single blur describes "
        "them.";
    state.log.push_back(record.note);
    return {};
  }
  enter_stage(state, job, JobStage::finishing);
  const bool small = is_small_aperture(session);
  const bool suppressed = planetary_or_sun(finish, state.kind);
  // A drizzled stack has finer pixels, so the same blur covers more of them; the scale is passed
  // on so that the deconvolution can allow for it. An ordinary stack has a grid of 1.
  const float grid = state.drizzled ? state.drizzle_scale : 1.0f;
  const std::optional<learned::Model> model =
      learned::choose_deblur_model(session.learned, small, suppressed, state.stack.channels, env);
  // The stage's progress: the deconvolution's iterations or tiles take it to
  // 90 % (both halves of the hybrid share it); the framing and the scene
  // measure after them take the rest.
  std::optional<ForwardProgress> moving;
  if (job != nullptr) moving.emplace(*job, 0.0f, 0.9f);
  // Settled before the Richardson-Lucy lambda is called, because that lambda reads it to know
  // whether it owns the whole progress range or just the first half.
  bool hybrid = false;
  if (model && small) {
    if (const auto m = learned::deblur_small_mode(env)) hybrid = m->hybrid;
  }
  // Maps a step's own 0 to 1 onto its slice of the stage: with the slice 0.5 to 1.0, a step at 0.4
  // reports 0.5 + 0.5 x 0.4 = 0.7. The returned function refers to the local `moving`, so it must
  // not be kept beyond this call. Without a job it is empty.
  const auto part = [&](float from, float to) -> std::function<void(float)> {
    if (!moving) return {};
    return [&moving, from, to](float f) { moving->at(from + (to - from) * f); };
  };
  // Overwrites the whole record, so in the hybrid road it has to run before the network's own
  // entries are written; its iteration count then survives in the final report.
  auto richardson_lucy = [&] {
    const auto run =
        deconvolve::deconvolve_deep_sky(state.stack, small, finish.scene, grid, env, part(0.0f, hybrid ? 0.5f : 1.0f));
    state.log.push_back(run.note);
    record = report_of(run);
    if (run.applied) state.stack = run.picture;
  };
  if (!model) {
    richardson_lucy();
  } else {
    const std::vector<float> lum = imagebuf::luminance(state.stack);
    const stars::StarList found =
        stars::detect_stars(lum, state.stack.width, state.stack.height, deconvolve::deep_sky_detect_options(false));
    // Measured on the stack as it arrives, before either sharpening, so the report describes the
    // blur that was there and not what is left of it.
    const std::optional<deconvolve::StarPsf> psf = deconvolve::star_psf(found.stars);
    const std::optional<learned::DeblurSmallMode> mode =
        small ? learned::deblur_small_mode(env) : std::optional<learned::DeblurSmallMode>{};
    std::string text;
    if (mode && mode->hybrid) {
      richardson_lucy();
      // Worked out afresh from the stack, because Richardson-Lucy may just have replaced the
      // picture and `lum` still belongs to the one before it.
      const std::vector<float> mask =
          deconvolve::normalise_plane(imagebuf::luminance(state.stack), state.stack.width, state.stack.height);
      deblur_luminance(state.stack, *model, std::span<const float>(mask), mode->strength, part(0.5f, 1.0f));
      text =
          "Deconvolution: Richardson-Lucy, then our deblur network sharpened the stars on the brightness; the sky "
          "was left as it was.";
    } else if (mode && mode->masked) {
      // Nothing has touched the stack since `lum` was taken, so it can be used again here.
      const std::vector<float> mask = deconvolve::normalise_plane(lum, state.stack.width, state.stack.height);
      deblur_luminance(state.stack, *model, std::span<const float>(mask), mode->strength, part(0.0f, 1.0f));
      text =
          "Deconvolution: our deblur network sharpened the stars on the brightness where there is signal; the sky "
          "was left as it was.";
    } else {
      deblur_luminance(state.stack, *model, std::nullopt, 1.0f, part(0.0f, 1.0f));
      text =
          "Deconvolution: our deblur network sharpened the stars on the brightness; cores the sensor clipped were "
          "left as they were.";
    }
    record.applied = true;
    // Replaces the star shape that Richardson-Lucy may have recorded; when this measurement found
    // none, the recorded one stays.
    if (psf) record.psf = PsfReport{psf->fwhm, psf->eccentricity, psf->stars_used};
    record.note = text;
    state.log.push_back(text);
  }
  if (run_cancelled(job)) return std::unexpected(std::string(cancelled_text));
  return {};
}

// Grows the subject to 2.2 times its size, keeps the sides within 2:1 and fits the box into the
// frame. A subject at x 100 to 200, y 100 to 140 in a 1000 x 800 frame gives 220 x 88, then 220 x
// 110, and the box 40 to 260 by 65 to 175. The box must match the cut of the framed stack, or the
// pictures cropped with it no longer line up.
framing::SubjectBox framing_crop_box(const framing::SubjectBox& subject, std::size_t width, std::size_t height) {
  const double sw = static_cast<double>(subject.x1 - subject.x0);
  const double sh = static_cast<double>(subject.y1 - subject.y0);
  double bw = std::max(sw * 2.2, 1.0);
  double bh = std::max(sh * 2.2, 1.0);
  // The shorter side is lengthened and the longer never cut, so the margin round the subject
  // stays. The frame limits below come afterwards and can bring the sides past 2:1 again in a
  // narrow frame.
  if (bw > 2.0 * bh) bh = bw / 2.0;
  if (bh > 2.0 * bw) bw = bh / 2.0;
  bw = std::min(bw, static_cast<double>(width));
  bh = std::min(bh, static_cast<double>(height));
  const double cx = (static_cast<double>(subject.x0) + static_cast<double>(subject.x1)) / 2.0;
  const double cy = (static_cast<double>(subject.y0) + static_cast<double>(subject.y1)) / 2.0;
  // A subject near an edge slides the box inwards instead of shrinking it. The upper bound cannot
  // be negative because the box was limited to the frame just above, and std::clamp needs its
  // bounds in order.
  const double left = std::clamp(cx - bw / 2.0, 0.0, static_cast<double>(width) - bw);
  const double top = std::clamp(cy - bh / 2.0, 0.0, static_cast<double>(height) - bh);
  framing::SubjectBox box;
  box.x0 = static_cast<std::uint64_t>(std::llround(left));
  box.y0 = static_cast<std::uint64_t>(std::llround(top));
  box.x1 = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::llround(left + bw)), width);
  box.y1 = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::llround(top + bh)), height);
  // Rounding can put both edges on the same pixel; the box is kept at least one pixel wide and
  // high so that the crop is never empty.
  box.x1 = std::max(box.x1, box.x0 + 1);
  box.y1 = std::max(box.y1, box.y0 + 1);
  return box;
}

// Crops only when the option asks for it. Otherwise a deep-sky stack gets a note on what framing
// would give, and the Sun, solar-system and Milky Way kinds get neither crop nor note. In each
// case the session receives the scene measurement that fits the final picture.
StepOutcome frame_subject(StackRunState& state, StackFinish& finish, Session& session,
                          const ProcessOptions& options, Job* job) {
  const bool asked = options.frame_subject.value_or(false);
  const bool own_framing = state.kind == TargetKind::solarSystem || state.kind == TargetKind::sun ||
                           state.kind == TargetKind::milkyWay;
  bool applied = false;
  if (asked) {
    // Located before the stack is replaced: the box has to be in uncropped pixels to cut the other
    // pictures of the run.
    const std::optional<framing::SubjectBox> subject = framing::locate_subject(state.stack);
    framing::FramingResult result = framing::suggest_framing(state.stack);
    state.log.push_back(result.note);
    FramingReport report{result.applied, result.width, result.height, result.subject_before, result.subject_after,
                         result.note};
    if (result.applied) {
      const std::size_t w = state.stack.width;
      const std::size_t h = state.stack.height;
      state.stack = std::move(result.image);
      applied = true;
      // The solution was made for the uncropped stack.
      finish.plate_solution.reset();
      if (subject) {
        const framing::SubjectBox box = framing_crop_box(*subject, w, h);
        // The box is in pixels of the uncropped stack, so a kept picture of another size cannot be
        // cut with it and stays as it is.
        if (finish.before.width == w && finish.before.height == h) finish.before = framing::crop_image(finish.before, box);
        if (finish.linear.width == w && finish.linear.height == h) finish.linear = framing::crop_image(finish.linear, box);
        // The weights are wrapped as a one-channel image to go through the same crop. Left uncut,
        // their count would no longer match the stack and session_sky would drop them from the
        // measurement below.
        if (session.sky_weight.size() == w * h) {
          const ImageBuf weights(SampleVector(session.sky_weight), w, h, 1);
          session.sky_weight = framing::crop_image(weights, box).data;
        }
      }
    }
    finish.framing = report;
  } else if (!own_framing) {
    const framing::FramingResult result = framing::suggest_framing(state.stack);
    std::string note = result.note;
    if (result.applied) {
      note = fmt::format(
          "The whole frame is kept. Framing on the subject would give {} x {} with the subject at {:.0f}% of the "
          "picture instead of {:.1f}%.",
          result.width, result.height, result.subject_after * 100.0f, result.subject_before * 100.0f);
    }
    state.log.push_back(note);
    finish.framing = FramingReport{false, result.width, result.height, result.subject_before, result.subject_after,
                                   note};
  }
  if (run_cancelled(job)) return std::unexpected(std::string(cancelled_text));
  // Sharpening and cropping both change what the scene measure sees, so it is taken again after
  // either; otherwise the measurement from finish_stack still holds.
  if (finish.deconvolution.applied || applied) finish.scene = measure_stack_scene(state, finish, session);
  session.measurement = finish.scene;
  return {};
}

}  // namespace nightloom::pipeline
