#include "pipeline/stack/stack_memory.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "engine/stacking/master_frame.hpp"
#include "imagebuf/loader.hpp"
#include "pipeline/stack/stack_cache.hpp"
#include "pipeline/stack/stack_outcome.hpp"
#include "pipeline/stack/stack_session.hpp"
#include "util/numeric.hpp"

namespace nightloom::pipeline {
namespace {

constexpr auto sat_mul = num::sat_mul<std::uint64_t>;
constexpr auto sat_add = num::sat_add<std::uint64_t>;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// A calibration file while it is decoded, in bytes a pixel beyond the float
// planes it ends as: its samples as stored and, for a mosaic, the float
// mosaic the debayering reads (8); another file's samples as it stores
// them, beside its floats (the list's sample bytes a plane).
constexpr std::uint64_t kMosaicDecodeBytes = 8;
// What the building keeps whatever the frames' size: the threads' median
// bands and working memory.
constexpr std::uint64_t kMastersFixedBytes = 96 * kMiB;

// The per-frame pass, in bytes a pixel of a light of c planes once
// debayered. The reference stays prepared through the pass: its planes,
// with its background and star maps beside them (8 + 8c). A light being
// read holds its warped planes and, while it is made, its samples as read,
// its float planes before debayering and its star map (4 + 4c); a light
// that waits for the cache, its warped planes and, while the cache codes
// it, some of their coding (1 + 4c). Measured at 12 MP colour: five lights
// read at once, 112 bytes a pixel against 32 + 5 x 16; a batch of eight
// read beside eight waiting, 211 to 253 as the two halves happen to
// overlap, against 32 + 8 x 16 + 8 x 13; grey, five at once, 46 against
// 16 + 5 x 8.
constexpr std::uint64_t kReferenceFixedBytes = 8;
constexpr std::uint64_t kReferenceBytesPerPlane = 8;
constexpr std::uint64_t kFrameFixedBytes = 4;
constexpr std::uint64_t kFrameBytesPerPlane = 4;
constexpr std::uint64_t kWaitingFixedBytes = 1;
constexpr std::uint64_t kWaitingBytesPerPlane = 4;
// What the pass keeps whatever the picture's size: the threads' working
// memory, the star lists, the cache's coding buffers.
constexpr std::uint64_t kPassFixedBytes = 96 * kMiB;

// The finishing half, in float planes a pixel of the master. Per plane of
// the master: the stack, the session's master, the linear copy and the
// before picture (4), one for each look rendered in full, and what the
// render of a look works in beside its input (5); grey planes beside them
// (8): the sky weight map, the star masks and the luminance the learned
// and detail stages read. Measured at 3 to 24 MP: the active look's
// render peaks at 36 planes a pixel for colour with the others deferred
// and 14 to 17.5 for grey, and each other look rendered in full adds one
// plane a plane (its render, kept in the session).
constexpr std::uint64_t kKeptPlanes = 4;
constexpr std::uint64_t kRenderWorkPlanes = 5;
constexpr std::uint64_t kGreyPlanes = 8;
// A drizzled master's finishing holds fewer grey planes beside it: measured
// on 12 MP lights drizzled at 2x, 13 planes a pixel of the finer grid for
// grey and 31 for colour, against 18 and 38 counted with all eight.
constexpr std::uint64_t kDrizzledGreyPlanes = 6;
// What the finishing half keeps whatever the picture's size: the reduced
// looks, the previews' PNG text (their longest edge is at most 3840
// pixels), the learned stages' networks and the threads' working memory.
constexpr std::uint64_t kFinishFixedBytes = 128 * kMiB;

// What a finished run leaves in the session, in float planes a plane: its
// master, linear copy and before picture (3) and each look rendered in full;
// beside them the sky weights and the star layer of the look on screen (2
// grey planes) and the reduced looks and previews.
constexpr std::uint64_t kRunKeptPlanes = 3;
constexpr std::uint64_t kRunKeptGreyPlanes = 2;
constexpr std::uint64_t kRunKeptFixedBytes = 64 * kMiB;

std::uint64_t pixels_of(const CalibrationListShape& list) { return sat_mul(list.width, list.height); }

/// Bytes a pixel one file holds while it is decoded.
std::uint64_t load_bytes_per_pixel(const CalibrationListShape& list) {
  return 4 * list.planes + (list.mosaic ? kMosaicDecodeBytes : sat_mul(list.sample_bytes, list.planes));
}

/// What a list's building holds whatever its batch, and what each file
/// decoded side by side adds to it. Whole: every frame held, each load
/// adding its decoding beside the frame it becomes. Bands: every file's band
/// and the band's median, the master, and each load whole beside them.
struct BuildingCost {
  std::uint64_t held = 0;
  std::uint64_t per_load = 0;
};

BuildingCost building_cost(const CalibrationListShape& list) {
  const std::uint64_t pixels = pixels_of(list);
  const std::uint64_t frame = sat_mul(pixels, 4 * list.planes);
  const std::uint64_t load = sat_mul(pixels, load_bytes_per_pixel(list));
  BuildingCost cost;
  if (calibrate::master_fits_whole(list.width, list.height, list.planes, list.files, calibrate::master_budget_bytes)) {
    cost.held = sat_mul(frame, list.files);
    cost.per_load = load - frame;
  } else {
    const std::uint64_t row_bytes = 4 * list.width * list.planes;
    const std::uint64_t rows =
        calibrate::band_rows(row_bytes, static_cast<std::size_t>(list.height), static_cast<std::size_t>(list.files),
                             calibrate::master_budget_bytes);
    const std::uint64_t slot = sat_mul(rows, row_bytes);
    cost.held = sat_add(sat_add(sat_mul(slot, list.files), slot), frame);
    cost.per_load = load;
  }
  cost.held = sat_add(cost.held, kMastersFixedBytes);
  return cost;
}

}  // namespace

std::vector<CalibrationListShape> calibration_list_shapes(const CalibrationSet& lists) {
  std::vector<CalibrationListShape> out;
  std::uint8_t index = 0;
  for (const std::vector<std::string>* paths : {&lists.bias, &lists.darks, &lists.flats}) {
    const std::uint8_t kind = index++;
    for (const std::string& path : *paths) {
      auto meta = read_frame_info(path);
      if (!meta || meta->width == 0 || meta->height == 0) continue;
      CalibrationListShape list;
      list.width = meta->width;
      list.height = meta->height;
      list.mosaic = meta->bayer_pattern.has_value() && meta->channels <= 1;
      list.planes = list.mosaic ? 3 : std::clamp<std::uint64_t>(meta->channels, 1, 3);
      // FITS gives its sample size; other files count as 4 bytes a sample.
      if (meta->bit_depth != 0) list.sample_bytes = std::max<std::uint64_t>(std::abs(meta->bit_depth) / 8, 1);
      list.files = paths->size();
      list.list = kind;
      out.push_back(list);
      break;
    }
  }
  return out;
}

bool MastersPlan::holds_for(const CalibrationSet& given) const {
  return priced[0] == given.bias && priced[1] == given.darks && priced[2] == given.flats &&
         batches.size() == lists.size();
}

PricedMasters plan_masters(const CalibrationSet& given, std::uint64_t room_bytes, std::uint64_t processors) {
  PricedMasters out;
  out.plan.priced = {given.bias, given.darks, given.flats};
  out.plan.lists = calibration_list_shapes(given);
  const MastersRoad road = masters_road(out.plan.lists, room_bytes, processors);
  out.plan.batches = road.batches;
  out.peak_bytes = road.peak_bytes;
  return out;
}

RunMasters run_masters(const CalibrationSet& lists, const StackMachine& machine, std::uint64_t kept_bytes) {
  RunMasters out;
  if (machine.masters && machine.masters->holds_for(lists)) {
    out.plan = *machine.masters;
    return out;
  }
  const std::uint64_t room = job_memory_room(machine.memory);
  PricedMasters priced = plan_masters(lists, room > kept_bytes ? room - kept_bytes : 0, machine.processors);
  out.plan = std::move(priced.plan);
  out.peak_bytes = priced.peak_bytes;
  out.priced_here = true;
  return out;
}

std::uint64_t master_bytes(const CalibrationListShape& list) { return sat_mul(pixels_of(list), 4 * list.planes); }

std::size_t master_load_batch(const CalibrationListShape& list, std::uint64_t held_beside, std::uint64_t room_bytes,
                              std::uint64_t processors) {
  const std::size_t most = std::clamp<std::uint64_t>(processors, 2, 8);
  const BuildingCost cost = building_cost(list);
  const std::uint64_t held = sat_add(held_beside, cost.held);
  if (cost.per_load == 0) return most;
  const std::uint64_t fits = room_bytes > held ? (room_bytes - held) / cost.per_load : 0;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(fits, 1, most));
}

MastersRoad masters_road(std::span<const CalibrationListShape> lists, std::uint64_t room_bytes,
                         std::uint64_t processors, std::span<const std::size_t> batches) {
  MastersRoad road;
  const bool given = !batches.empty() && batches.size() == lists.size();
  for (std::size_t k = 0; k < lists.size(); ++k) {
    const CalibrationListShape& list = lists[k];
    const std::size_t batch =
        given ? std::max<std::size_t>(batches[k], 1) : master_load_batch(list, road.held_bytes, room_bytes, processors);
    const BuildingCost cost = building_cost(list);
    const std::uint64_t peak = sat_add(sat_add(road.held_bytes, cost.held), sat_mul(batch, cost.per_load));
    road.peak_bytes = std::max(road.peak_bytes, peak);
    road.held_bytes = sat_add(road.held_bytes, master_bytes(list));
    road.batches.push_back(batch);
  }
  return road;
}

std::uint64_t stack_pass_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t planes,
                               std::uint64_t frames_in_flight, std::uint64_t frames_read) {
  planes = std::clamp<std::uint64_t>(planes, 1, 3);
  const std::uint64_t read = std::min(frames_read, frames_in_flight);
  const std::uint64_t per_frame = kFrameFixedBytes + kFrameBytesPerPlane * planes;
  const std::uint64_t per_waiting = kWaitingFixedBytes + kWaitingBytesPerPlane * planes;
  const std::uint64_t reference = kReferenceFixedBytes + kReferenceBytesPerPlane * planes;
  const std::uint64_t per_pixel =
      sat_add(reference, sat_add(sat_mul(read, per_frame), sat_mul(frames_in_flight - read, per_waiting)));
  return working_memory_bytes(width, height, per_pixel, kPassFixedBytes);
}

std::uint64_t stack_finish_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t planes,
                                 std::uint64_t full_looks, bool drizzled) {
  planes = std::clamp<std::uint64_t>(planes, 1, 3);
  const std::uint64_t grey = drizzled ? kDrizzledGreyPlanes : kGreyPlanes;
  const std::uint64_t finish_planes = planes * (kKeptPlanes + full_looks + kRenderWorkPlanes) + grey;
  return working_memory_bytes(width, height, sat_mul(4, finish_planes), kFinishFixedBytes);
}

std::uint64_t held_masters_bytes(const calibrate::CalibrationMasters& masters) {
  std::uint64_t bytes = 0;
  for (const calibrate::MasterFrame* m : {&masters.bias, &masters.dark, &masters.flat}) {
    if (*m) bytes = sat_add(bytes, sat_mul((*m)->data.size(), sizeof(float)));
  }
  return bytes;
}

std::uint64_t drizzled_road_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t planes, float scale,
                                  std::uint64_t full_looks, std::uint64_t masters_bytes) {
  planes = std::clamp<std::uint64_t>(planes, 1, 3);
  const PictureShape fine = stacked_master_shape(width, height, planes > 1, scale);
  const std::uint64_t pass =
      sat_add(sat_add(drizzle_memory_bytes(width, height, planes, scale), stack_pass_bytes(width, height, planes, 1, 1)),
              masters_bytes);
  return std::max(pass, stack_finish_bytes(fine.width, fine.height, planes, full_looks, true));
}

std::uint64_t finished_run_kept_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t planes,
                                      std::uint64_t full_looks) {
  planes = std::clamp<std::uint64_t>(planes, 1, 3);
  const std::uint64_t kept_planes = planes * (kRunKeptPlanes + full_looks) + kRunKeptGreyPlanes;
  return working_memory_bytes(width, height, sat_mul(4, kept_planes), kRunKeptFixedBytes);
}

PictureShape stacked_master_shape(std::uint64_t width, std::uint64_t height, bool colour, float drizzle_scale) {
  const double scale = std::isnan(drizzle_scale) ? 1.0 : std::clamp(static_cast<double>(drizzle_scale), 1.0, 3.0);
  const auto side = [scale](std::uint64_t s) {
    return std::max<std::uint64_t>(static_cast<std::uint64_t>(std::llround(scale * static_cast<double>(s))), 1);
  };
  const std::uint64_t planes = colour ? 3 : 1;
  // The stack's sums and weights (two floats a sample) beside the road.
  return PictureShape{side(width), side(height), 8 * planes, planes};
}

std::uint64_t full_looks_on(std::uint64_t width, std::uint64_t height, std::uint64_t planes,
                            const StackMachine& machine, std::uint8_t finishing_kind) {
  const bool deferred = defer_other_looks(static_cast<std::size_t>(width), static_cast<std::size_t>(height),
                                          static_cast<std::size_t>(planes), defer_facts(machine, finishing_kind));
  return deferred ? 1 : 3;
}

StackRoad stack_road(std::uint64_t width, std::uint64_t height, bool colour, float drizzle_scale,
                     std::uint64_t frames, std::uint8_t finishing_kind, const StackMachine& machine,
                     std::span<const CalibrationListShape> calibration, std::uint64_t room_bytes,
                     std::span<const std::size_t> batches) {
  StackRoad road;
  road.master = stacked_master_shape(width, height, colour, drizzle_scale);
  road.frame_width = width;
  road.frame_height = height;
  const std::uint64_t planes = road.master.planes;
  // The stack sizes its batch from the reference as prepared (debayered).
  const WorkingSet set = size_working_set(sat_mul(sat_mul(width, height), planes), machine.memory, machine.processors);
  const std::uint64_t others = frames > 1 ? frames - 1 : 0;
  const std::uint64_t batch = std::max<std::uint64_t>(set.batch, 1);
  road.frames_in_flight = std::max<std::uint64_t>(std::min(others, batch > 1 ? 2 * batch : 1), 1);
  road.frames_read = std::min(road.frames_in_flight, batch);
  road.full_looks = full_looks_on(road.master.width, road.master.height, planes, machine, finishing_kind);
  if (!calibration.empty()) road.masters = masters_road(calibration, room_bytes, machine.processors, batches);
  return road;
}

StackRoad stack_road(std::uint64_t width, std::uint64_t height, bool colour, float drizzle_scale,
                     std::uint64_t frames, std::uint8_t finishing_kind, const StackMachine& machine,
                     const MastersPlan& plan) {
  return stack_road(width, height, colour, drizzle_scale, frames, finishing_kind, machine, plan.lists, 0,
                    plan.batches);
}

std::uint64_t stack_road_bytes(const StackRoad& road) {
  const std::uint64_t pass = sat_add(
      stack_pass_bytes(road.frame_width, road.frame_height, road.master.planes, road.frames_in_flight,
                       road.frames_read),
      road.masters.held_bytes);
  const std::uint64_t finish =
      stack_finish_bytes(road.master.width, road.master.height, road.master.planes, road.full_looks,
                         road.master.width != road.frame_width || road.master.height != road.frame_height);
  return std::max({road.masters.peak_bytes, pass, finish});
}

std::uint64_t run_kept_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t planes,
                             const StackMachine& machine, std::uint8_t finishing_kind) {
  return finished_run_kept_bytes(width, height, planes, full_looks_on(width, height, planes, machine, finishing_kind));
}

std::uint64_t session_kept_bytes(const Session& session) {
  if (!session.master) return 0;
  const ImageBuf& master = *session.master;
  // The looks put off until they are asked for are not rendered in full.
  const std::uint64_t looks = kLooks.size();
  const std::uint64_t deferred = std::min<std::uint64_t>(session.deferred_looks.size(), looks - 1);
  return finished_run_kept_bytes(master.width, master.height, master.channels, looks - deferred);
}

std::uint64_t road_beside(const RunBeside* beside, std::uint64_t run_bytes, std::uint64_t width,
                          std::uint64_t height) {
  if (beside == nullptr) return run_bytes;
  const std::uint64_t with_kept = sat_add(beside->kept_bytes, run_bytes);
  return beside->after ? std::max(with_kept, beside->after(width, height)) : with_kept;
}

}  // namespace nightloom::pipeline
