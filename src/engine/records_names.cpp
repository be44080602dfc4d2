// Names under which the record enumerations travel in JSON.
#include "engine/analysis/capture_class.hpp"
#include "engine/planetary/planetary_records.hpp"
#include "engine/analysis/target.hpp"

namespace nightloom {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// newly added kind. The views refer to string literals, which live for the whole program, so a
// caller may keep them.
std::string_view target_kind_name(TargetKind kind) noexcept {
  switch (kind) {
    case TargetKind::nebula: return "nebula";
    case TargetKind::planetaryNebula: return "planetaryNebula";
    case TargetKind::supernovaRemnant: return "supernovaRemnant";
    case TargetKind::galaxy: return "galaxy";
    case TargetKind::globularCluster: return "globularCluster";
    case TargetKind::openCluster: return "openCluster";
    case TargetKind::solarSystem: return "solarSystem";
    case TargetKind::sun: return "sun";
    case TargetKind::milkyWay: return "milkyWay";
    case TargetKind::unknown: return "unknown";
  }
  // Reached only by a value that matches no case above, such as an out-of-range integer cast to
  // the enum.
  return "unknown";
}

std::string_view capture_device_name(CaptureDevice device) noexcept {
  switch (device) {
    case CaptureDevice::phone: return "phone";
    case CaptureDevice::kitCamera: return "kitCamera";
    case CaptureDevice::smartTelescope: return "smartTelescope";
    case CaptureDevice::astroCamera: return "astroCamera";
    // An enumerator added later travels as unknown until it gets a case here.
    default: return "unknown";
  }
}

std::string_view capture_subject_name(CaptureSubject subject) noexcept {
  switch (subject) {
    case CaptureSubject::planet: return "planet";
    case CaptureSubject::deepSky: return "deepSky";
    case CaptureSubject::nightscape: return "nightscape";
    default: return "unknown";
  }
}

std::string_view video_format_name(SourceFormat format) noexcept {
  switch (format) {
    case SourceFormat::ser: return "ser";
    case SourceFormat::avi: return "avi";
    case SourceFormat::stills: return "stills";
  }
  // There is no unknown here, unlike the other names: a value that matches no case is reported as
  // stills.
  return "stills";
}

}  // namespace nightloom
