/*
 * Turns the measures of a finished picture into a label and a sentence, or into nothing. Two
 * separate paths do this: body_metrics walks a fixed list of rules with built-in limits, while
 * auto_boost_label tests one measure against limits the user can change. Those limits come from
 * load_auto_boost, which reads a small file and passes its text to parse_auto_boost. Both paths
 * compare through above and below, so a measure is dereferenced for its sentence only after it is
 * known to be present.
 */
#include "enhance_session/weakness_rules.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "util/json.hpp"

namespace nightloom::enhance {
namespace {

constexpr std::string_view kBeginnerSentence =
    "a phone, a camera on its own lens or an unnamed camera: enhanced every time";

// A comparison that only an present, non-NaN member can satisfy (every
// comparison with NaN is false).
bool above(const std::optional<float>& v, float limit) { return v && *v > limit; }
bool below(const std::optional<float>& v, float limit) { return v && *v < limit; }

// Rules run from top to bottom and the first hit returns, so their order decides which label a
// picture with several weaknesses gets. With strict false the result is never empty, because the
// last rule catches whatever is left.
std::optional<Weakness> planet_rules(const BodyMetrics& m, bool strict) {
  // This limit is the same for both kinds of care. A share of 0.31 gives "31% ... over 25%";
  // exactly 0.25 does not trigger.
  if (above(m.limbShare, 0.25f)) {
    return Weakness{"planet_soft", fmt::format("planet limb {:.0f}% of its diameter after our pass, over {:.0f}%",
                                               *m.limbShare * 100.0f, 25.0f)};
  }
  if (m.modelRefused) {
    return Weakness{"planet_model_refused",
                    fmt::format("our planet model was refused by its guard: {}", *m.modelRefused)};
  }
  // A body at 0.40 is dim without strict care (under 0.45) but passes with it (not under 0.35).
  const float dim = strict ? 0.35f : 0.45f;
  if (below(m.bodyP99, dim)) {
    return Weakness{"planet_dim",
                    fmt::format("planet body brightness {:.2f} after our pass, under {:.2f}", *m.bodyP99, dim)};
  }
  const float fringe = strict ? 0.15f : 0.1f;
  if (above(m.edgeChroma, fringe)) {
    return Weakness{"planet_fringe",
                    fmt::format("planet edge colour {:.2f} after our pass, over {:.2f}", *m.edgeChroma, fringe)};
  }
  // A share of 0.20 is reported without strict care as 20% over 10%, and passes under strict care,
  // where the limit is 25%.
  const float burnt = strict ? 0.25f : 0.1f;
  if (above(m.burntShare, burnt)) {
    return Weakness{"planet_burnt", fmt::format("planet body {:.0f}% at white after our pass, over {:.0f}%",
                                                *m.burntShare * 100.0f, burnt * 100.0f)};
  }
  if (!strict) return Weakness{"beginner_capture", std::string(kBeginnerSentence)};
  return std::nullopt;
}

// Any kind other than nightscape is worded as deep sky here. Planets do not arrive, since
// body_metrics sends them to planet_rules.
std::optional<Weakness> deep_rules(MeasureKind kind, const BodyMetrics& m, bool strict) {
  const std::string_view tag = kind == MeasureKind::nightscape ? "nightscape" : "deepsky";
  const std::string_view subject = kind == MeasureKind::nightscape ? "nightscape" : "deep sky";
  // A value of 6.0 is faint without strict care (under 7) and passes with it (not under 5).
  const float faint = strict ? 5.0f : 7.0f;
  if (below(m.faintSnr, faint)) {
    return Weakness{fmt::format("{}_faint", tag),
                    fmt::format("{} faint signal {:.2f} grain levels after our pass, under {:.0f}", subject,
                                *m.faintSnr, faint)};
  }
  // The two limits need different precision in the sentence: 0.014 printed with two decimals would
  // read 0.01, so that case uses three.
  const float grain = strict ? 0.02f : 0.014f;
  if (above(m.grain, grain)) {
    return Weakness{fmt::format("{}_grain", tag),
                    strict ? fmt::format("{} sky grain {:.4f} after our pass, over {:.2f}", subject, *m.grain, grain)
                           : fmt::format("{} sky grain {:.4f} after our pass, over {:.3f}", subject, *m.grain, grain)};
  }
  // The sentence below spells these limits again as percentages, 2.0 and 0.5, so a change here
  // must be made there too.
  const float blown = strict ? 0.02f : 0.005f;
  if (above(m.burntShare, blown)) {
    return Weakness{fmt::format("{}_blown", tag),
                    fmt::format("{} {:.1f}% of the picture at white after our pass, over {:.1f}%", subject,
                                *m.burntShare * 100.0f, strict ? 2.0f : 0.5f)};
  }
  const float dark = strict ? 0.15f : 0.3f;
  if (below(m.levelP99, dark)) {
    return Weakness{fmt::format("{}_dark", tag),
                    fmt::format("{} picture dark: 99th percentile {:.2f} after our pass, under {:.2f}", subject,
                                *m.levelP99, dark)};
  }
  if (!strict) return Weakness{"beginner_capture", std::string(kBeginnerSentence)};
  return std::nullopt;
}

// A number of the file, or none when the value is not a number.
std::optional<float> number_of(const Json& v) {
  // Integers count as numbers, so 1 is read as 1.0; booleans and quoted numbers do not.
  if (!v.is_number()) return std::nullopt;
  return static_cast<float>(v.get<double>());
}

// Finiteness is tested first because std::clamp would hand a NaN straight back.
float held(float v, float lo, float hi, float fallback) { return std::isfinite(v) ? std::clamp(v, lo, hi) : fallback; }

}  // namespace

std::optional<Weakness> body_metrics(MeasureKind kind, const BodyMetrics& m, bool strict) {
  return kind == MeasureKind::planet ? planet_rules(m, strict) : deep_rules(kind, m, strict);
}

AutoBoost parse_auto_boost(std::string_view text) {
  // Each refusal below returns this untouched copy and not the partly filled one, so a valid "on":
  // false is dropped too when a threshold beside it has the wrong type.
  const AutoBoost defaults;
  // parse_strict refuses trailing text and repeated keys and allows white
  // space round the value.
  auto parsed = json::parse_strict(text);
  if (!parsed) return defaults;
  AutoBoost a;
  if (parsed->is_object()) {
    for (const auto& [key, value] : parsed->items()) {
      if (key == "on") {
        if (!value.is_boolean()) return defaults;
        a.on = value.get<bool>();
      } else if (key == "blurShareMin" || key == "faintSnrMax") {
        const auto n = number_of(value);
        if (!n) return defaults;
        (key == "blurShareMin" ? a.blurShareMin : a.faintSnrMax) = *n;
      }
    }
  } else if (parsed->is_array()) {
    // Elements are read by position, and each size test must precede its index. [false, 0.3]
    // switches the offer off, sets blurShareMin to 0.3 and leaves faintSnrMax at 5.0; [] gives the
    // defaults.
    const auto& items = *parsed;
    if (items.size() > 3) return defaults;
    if (items.size() >= 1) {
      if (!items[0].is_boolean()) return defaults;
      a.on = items[0].get<bool>();
    }
    if (items.size() >= 2) {
      const auto n = number_of(items[1]);
      if (!n) return defaults;
      a.blurShareMin = *n;
    }
    if (items.size() >= 3) {
      const auto n = number_of(items[2]);
      if (!n) return defaults;
      a.faintSnrMax = *n;
    }
  } else {
    return defaults;
  }
  // Out-of-range numbers are moved to the nearest bound and not refused: a blurShareMin of 2
  // becomes 1.0, and 0.05 becomes 0.1.
  a.blurShareMin = held(a.blurShareMin, 0.1f, 1.0f, defaults.blurShareMin);
  a.faintSnrMax = held(a.faintSnrMax, 0.0f, 10.0f, defaults.faintSnrMax);
  return a;
}

AutoBoost load_auto_boost(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return {};
  const auto path = *folder / kAutoBoostFile;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A missing file sets the error code, so it ends here with the defaults like one that is too
  // large.
  if (ec || size > kAutoBoostMaxBytes) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // Read at most one byte past the limit: a file that grew meanwhile is refused too.
  std::string text(static_cast<std::size_t>(kAutoBoostMaxBytes) + 1, '\0');
  // A file shorter than the buffer ends this read with the fail and end-of-file bits set, which is
  // the normal case. That is why bad() is tested afterwards and gcount() gives the real length.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return {};
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kAutoBoostMaxBytes) return {};
  return parse_auto_boost(text);
}

// Tests one measure per kind: the limb share for planets, the faint signal for the rest. A missing
// or NaN measure gives no label, and neither does an offer that is switched off.
std::optional<Weakness> auto_boost_label(MeasureKind kind, const BodyMetrics& m, const AutoBoost& a) {
  if (!a.on) return std::nullopt;
  if (kind == MeasureKind::planet) {
    if (!above(m.limbShare, a.blurShareMin)) return std::nullopt;
    return Weakness{"planet_soft", fmt::format("planet limb {:.0f}% of its diameter after our pass, over {:.0f}%",
                                               *m.limbShare * 100.0f, a.blurShareMin * 100.0f)};
  }
  if (!below(m.faintSnr, a.faintSnrMax)) return std::nullopt;
  return Weakness{fmt::format("{}_faint", kind == MeasureKind::nightscape ? "nightscape" : "deepsky"),
                  fmt::format("faint signal {:.2f} grain levels after our pass, under {:.1f}", *m.faintSnr,
                              a.faintSnrMax)};
}

}  // namespace nightloom::enhance
