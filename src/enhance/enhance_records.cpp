/*
 * Writes the enhancement records as words and JSON. The check record has two forms fed by one
 * member list: put_check_members hands each name and value to a callback, which check_json uses to
 * fill the object in call order and check_numbers_json to fill a SortedObject, so a member added
 * there reaches both. pass, why and bandTurnDeg are written by each form itself and must be
 * changed in both places.
 */
#include "enhance/enhance_records.hpp"

#include <map>

namespace nightloom::enhance {

std::string_view subject_class_word(SubjectClass c) noexcept {
  switch (c) {
    case SubjectClass::planet: return "planet";
    case SubjectClass::moon: return "moon";
    case SubjectClass::sun: return "sun";
    case SubjectClass::deepsky: return "deepsky";
    case SubjectClass::nightscape: return "nightscape";
  }
  // Reached only by a byte outside the enumerators. The switch has no default, so a compiler can
  // warn when a new enumerator lacks its case.
  return "planet";
}

std::string_view measure_kind_word(MeasureKind k) noexcept {
  switch (k) {
    case MeasureKind::planet: return "planet";
    case MeasureKind::deepsky: return "deepsky";
    case MeasureKind::nightscape: return "nightscape";
  }
  return "planet";
}

std::string_view care_level_word(bool strict) noexcept { return strict ? "strict" : "beginner"; }

namespace {

/// Builds an object whose keys come out in ascending byte order, whatever
/// the order of insertion (a later insertion of the same key replaces).
class SortedObject {
 public:
  // std::map compares std::string keys byte by byte, so capitals come before small letters:
  // starMedianShiftPx precedes starsChecked here, though it follows it in the record.
  void put(std::string key, Json value) { members_[std::move(key)] = std::move(value); }
  // Moves the values out and leaves the builder spent, so it can be called only on an rvalue, as
  // in std::move(o).done().
  [[nodiscard]] Json done() && {
    Json out = Json::object();
    for (auto& [k, v] : members_) out[k] = std::move(v);
    return out;
  }

 private:
  std::map<std::string, Json> members_;
};

Json opt_u64(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

/// The members every form shares, in field order, after pass/why/bandTurnDeg.
template <class Put>
void put_check_members(const EnhanceCheck& c, Put&& put) {
  put("aspectIn", json::f32(c.aspectIn));
  put("aspectOut", json::f32(c.aspectOut));
  put("bodyIou", json::opt_f32(c.bodyIou));
  put("bodyAreaChange", json::opt_f32(c.bodyAreaChange));
  put("centreShiftPx", json::opt_f32(c.centreShiftPx));
  put("bodyLevel", json::opt_f32(c.bodyLevel));
  put("objectIou", json::opt_f32(c.objectIou));
  put("angleChangeDeg", json::opt_f32(c.angleChangeDeg));
  put("lengthChange", json::opt_f32(c.lengthChange));
  put("flatnessIn", json::opt_f32(c.flatnessIn));
  put("flatnessOut", json::opt_f32(c.flatnessOut));
  put("starsChecked", opt_u64(c.starsChecked));
  put("starsMatchedShare", json::opt_f32(c.starsMatchedShare));
  put("starMedianShiftPx", json::opt_f32(c.starMedianShiftPx));
  put("starsInventedShare", json::opt_f32(c.starsInventedShare));
  put("nebulaIou", json::opt_f32(c.nebulaIou));
  put("correctionScale", json::opt_f32(c.correctionScale));
  put("correctionTurnDeg", json::opt_f32(c.correctionTurnDeg));
  put("correctionShiftPx", json::opt_f32(c.correctionShiftPx));
  put("matchedBlurPx", json::opt_f32(c.matchedBlurPx));
}

}  // namespace

Json body_metrics_json(const BodyMetrics& m) {
  SortedObject o;
  // An unset measure leaves its key out, unlike the check forms, where an unset starsChecked is
  // written as null.
  auto put = [&](const char* key, const std::optional<float>& v) {
    if (v) o.put(key, json::f32(*v));
  };
  if (m.modelRefused) o.put("modelRefused", *m.modelRefused);
  put("bodyP99", m.bodyP99);
  put("edgeChroma", m.edgeChroma);
  put("burntShare", m.burntShare);
  put("limbPx", m.limbPx);
  put("limbShare", m.limbShare);
  put("grain", m.grain);
  put("faintSnr", m.faintSnr);
  put("levelP99", m.levelP99);
  return std::move(o).done();
}

Json check_json(const std::optional<EnhanceCheck>& check) {
  if (!check) return nullptr;
  const EnhanceCheck& c = *check;
  Json out = Json::object();
  out["pass"] = c.pass;
  out["why"] = json::opt_text(c.why);
  // An unset turn has no key at all; when set, it is put between why and aspectIn.
  if (c.bandTurnDeg) out["bandTurnDeg"] = json::f32(*c.bandTurnDeg);
  put_check_members(c, [&](const char* key, Json v) { out[key] = std::move(v); });
  return out;
}

Json check_numbers_json(const EnhanceCheck& c) {
  SortedObject o;
  o.put("pass", c.pass);
  o.put("why", json::opt_text(c.why));
  if (c.bandTurnDeg) o.put("bandTurnDeg", json::f32(*c.bandTurnDeg));
  put_check_members(c, [&](const char* key, Json v) { o.put(key, std::move(v)); });
  return std::move(o).done();
}

Json why_json(const std::optional<std::string>& why) { return json::opt_text(why); }

// No faults gives an empty array, not null.
Json faults_json(const std::vector<EnhanceFault>& faults) {
  Json out = Json::array();
  for (const EnhanceFault& f : faults) {
    Json item = Json::object();
    item["name"] = f.name;
    item["severity"] = json::f32(f.severity);
    item["value"] = json::f32(f.value);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace nightloom::enhance
