// What a deep-sky stacking run holds on its way, priced before the work so
// that the job can take it on (lib/memory_budget) rather than be killed
// half-way.
//
// The road, step by step:
//   masters   each calibration list becomes a master before the reference
//             is read: the list held whole or in bands (engine/stacking/
//             master_frame), the files decoded side by side beside it, and
//             the masters built before it;
//   pass      the reference and its preparation, the lights in flight as
//             each is read, debayered and warped, beside the masters;
//   finish    the stack, the session's master, the linear copy and the
//             before picture, the looks rendered in full and the working
//             planes of the one being rendered. The masters are gone by then:
//             nothing after the last stacking step reads them.
// The road's cost is the largest of the three.
//
// A list's master decodes as many files side by side as the processors
// allow (2..8), narrowed to what fits beside the rest of its building in
// the memory the job may take, never fewer than one: the master is the same
// at any batch, and a small machine builds it more slowly instead of running
// out of memory.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/stacking/calibration_set.hpp"
#include "engine/stacking/master_frame.hpp"
#include "lib/memory_budget.hpp"
#include "pipeline/stack/stack_run.hpp"

namespace nightloom::pipeline {

/// One calibration list as its master's building sees it.
struct CalibrationListShape {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t planes = 1;  ///< as read: 3 for a mosaic, which is debayered on read
  std::uint64_t files = 0;   ///< every path of the list, readable or not
  bool mosaic = false;       ///< stored as a one-plane mosaic
  std::uint8_t list = 0;     ///< which list: 0 bias frames, 1 darks, 2 flats
  std::uint64_t sample_bytes = 4;  ///< bytes a sample as the file stores it (a FITS file's BITPIX; 4 when unknown)
};

/// The session's lists in the order their masters are built (bias frames,
/// darks, flats), each with the size and planes its first readable file
/// gives when read; a list with no readable file builds no master and is
/// left out. Reads headers only (a camera raw file is decoded).
[[nodiscard]] std::vector<CalibrationListShape> calibration_list_shapes(const CalibrationSet& lists);

/// Bytes one master of `list` holds.
[[nodiscard]] std::uint64_t master_bytes(const CalibrationListShape& list);

/// Files a master of `list` decodes side by side: the processors clamped to
/// 2..8, narrowed to the loads that fit in `room_bytes` beside
/// `held_beside` (the masters already built) and what the building holds
/// itself; at least one.
[[nodiscard]] std::size_t master_load_batch(const CalibrationListShape& list, std::uint64_t held_beside,
                                            std::uint64_t room_bytes, std::uint64_t processors);

/// The masters' road over the lists in build order.
struct MastersRoad {
  std::uint64_t peak_bytes = 0;      ///< the most the building holds at once
  std::uint64_t held_bytes = 0;      ///< the masters, once built
  std::vector<std::size_t> batches;  ///< each list's load batch
};
/// Each list's batch sized in `room_bytes`, or, when `batches` gives one
/// for every list, those.
[[nodiscard]] MastersRoad masters_road(std::span<const CalibrationListShape> lists, std::uint64_t room_bytes,
                                       std::uint64_t processors, std::span<const std::size_t> batches = {});

/// The masters as a job's command priced them, carried with the job so that
/// its runs build them so: each readable list's shape, read once for the job
/// (a camera raw file is decoded whole to learn it), and the files its
/// master decodes side by side.
struct MastersPlan {
  /// The files each list held when it was priced, in build order (bias
  /// frames, darks, flats), a list none of whose files could be read
  /// included: the plan holds for these very files only.
  std::array<std::vector<std::string>, 3> priced;
  std::vector<CalibrationListShape> lists;  ///< build order, as calibration_list_shapes gives them
  std::vector<std::size_t> batches;         ///< one a list

  /// Whether the plan was priced on these very lists.
  [[nodiscard]] bool holds_for(const CalibrationSet& lists) const;
};

/// The plan of the session's lists: each readable list's shape, read once,
/// and its batch sized in `room_bytes`, with what the building holds at its
/// peak.
struct PricedMasters {
  MastersPlan plan;
  std::uint64_t peak_bytes = 0;
};
[[nodiscard]] PricedMasters plan_masters(const CalibrationSet& lists, std::uint64_t room_bytes,
                                         std::uint64_t processors);

/// The masters a run builds of `lists` on `machine`: the command's plan
/// (`machine.masters`) while it holds for these very lists; otherwise
/// priced here (`priced_here`, with its peak), each batch sized in what the
/// job may take less the `kept_bytes` it keeps beside the run.
struct RunMasters {
  MastersPlan plan;
  std::uint64_t peak_bytes = 0;  ///< priced here only
  bool priced_here = false;
};
[[nodiscard]] RunMasters run_masters(const CalibrationSet& lists, const StackMachine& machine,
                                     std::uint64_t kept_bytes);

/// What the per-frame pass holds for lights of width x height, `planes`
/// planes once debayered, with `frames_in_flight` lights alive at once, of
/// which `frames_read` (the batch) are being read and the others wait,
/// aligned, for the cache (the masters not included).
[[nodiscard]] std::uint64_t stack_pass_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t planes,
                                             std::uint64_t frames_in_flight, std::uint64_t frames_read);

/// What the finishing half holds for a master of width x height and
/// `planes` planes with `full_looks` looks rendered in full, `drizzled`
/// when the master was drizzled onto a finer grid than the lights'.
[[nodiscard]] std::uint64_t stack_finish_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t planes,
                                               std::uint64_t full_looks, bool drizzled = false);

/// Bytes the masters a run holds take.
[[nodiscard]] std::uint64_t held_masters_bytes(const calibrate::CalibrationMasters& masters);

/// What a drizzle at `scale` of a stack of width x height and `planes`
/// planes holds on its way: its pass (the accumulator on the finer grid,
/// the stack it checks each light against, one light being prepared and
/// the masters held, `masters_bytes`) or the finishing at the finer grid
/// with `full_looks` looks rendered in full, whichever is more.
[[nodiscard]] std::uint64_t drizzled_road_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t planes,
                                                float scale, std::uint64_t full_looks, std::uint64_t masters_bytes);

/// What a grey or colour session keeps of a finished run at width x
/// height (its master, linear copy, before picture and looks) while the
/// next run of the same job works beside it.
[[nodiscard]] std::uint64_t finished_run_kept_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t planes,
                                                    std::uint64_t full_looks);

/// The master a stack of frames of width x height makes (scaled by the
/// drizzle, clamped to 1..3 as the drizzle step does), with the stack's sums
/// and weights counted as its decoding.
[[nodiscard]] PictureShape stacked_master_shape(std::uint64_t width, std::uint64_t height, bool colour,
                                                float drizzle_scale);

/// Looks a run renders in full on a master of width x height x planes on
/// `machine` (1 when it defers the looks not on screen, else 3), as the
/// finishing decides (defer_other_looks).
[[nodiscard]] std::uint64_t full_looks_on(std::uint64_t width, std::uint64_t height, std::uint64_t planes,
                                          const StackMachine& machine, std::uint8_t finishing_kind);

/// What decides the road of one stacking run on the machine at hand.
struct StackRoad {
  PictureShape master;            ///< the stack's master (stacked_master_shape)
  std::uint64_t frame_width = 0;  ///< a light as read (before any drizzle)
  std::uint64_t frame_height = 0;
  /// Lights the per-frame pass holds at once: the batch being aligned
  /// beside the one being cached, no more than the lights besides the
  /// reference.
  std::uint64_t frames_in_flight = 1;
  /// Of those, the lights being read at once (the batch); the others are
  /// aligned and wait for the cache.
  std::uint64_t frames_read = 1;
  /// Looks rendered in full (1 when the looks not on screen are deferred,
  /// else 3); the others are rendered on reduced copies.
  std::uint64_t full_looks = 3;
  /// The calibration masters' road (none without calibration files).
  MastersRoad masters;
};

/// The road of a stack of `frames` selected lights of width x height on
/// `machine` (its pool's threads among its facts): the working-set
/// batch the stack will size (stack_cache) and the looks it will defer
/// (defer_other_looks), from the same facts the stack reads; the masters of
/// `calibration` built within `room_bytes`, or with `batches` when given.
[[nodiscard]] StackRoad stack_road(std::uint64_t width, std::uint64_t height, bool colour, float drizzle_scale,
                                   std::uint64_t frames, std::uint8_t finishing_kind, const StackMachine& machine,
                                   std::span<const CalibrationListShape> calibration = {},
                                   std::uint64_t room_bytes = 0, std::span<const std::size_t> batches = {});
/// The same with the masters of `plan`.
[[nodiscard]] StackRoad stack_road(std::uint64_t width, std::uint64_t height, bool colour, float drizzle_scale,
                                   std::uint64_t frames, std::uint8_t finishing_kind, const StackMachine& machine,
                                   const MastersPlan& plan);

/// What a run holds at its peak on this road: the masters' building, the
/// per-frame pass beside the masters, or the finishing half (the masters
/// dropped by then), whichever is the most.
[[nodiscard]] std::uint64_t stack_road_bytes(const StackRoad& road);

/// What a session will keep of a run whose master is width x height x
/// planes on `machine`, with the looks the finishing will render in full
/// there (full_looks_on).
[[nodiscard]] std::uint64_t run_kept_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t planes,
                                           const StackMachine& machine, std::uint8_t finishing_kind);

/// What the session keeps of the run that finished in it last (its master's
/// grid and planes, and the looks rendered in full), as
/// finished_run_kept_bytes prices it; 0 without a master.
[[nodiscard]] std::uint64_t session_kept_bytes(const Session& session);

/// A run's own road of `run_bytes`, for a master that comes out at width x
/// height, beside what the job holds (`beside`, which may be null): what the
/// job keeps beside the run and the run together, or the job's road after
/// the run, whichever is more.
[[nodiscard]] std::uint64_t road_beside(const RunBeside* beside, std::uint64_t run_bytes, std::uint64_t width,
                                        std::uint64_t height);

}  // namespace nightloom::pipeline
