/*
 * Turns a frame's metadata into a JSON object and repairs arbitrary bytes into valid UTF-8. The
 * JSON side builds one flat object, with small helpers supplying the frame type's name, the
 * optional integers and the nested WCS. The UTF-8 repair stands apart from it and also serves the
 * capture notes reader, whose decoder depends on its output being well formed. Nothing here keeps
 * state between calls.
 */
#include "imagebuf/frame_meta.hpp"

namespace nightloom {

// The returned view refers to a string literal, so it stays valid for the whole run. A value
// outside the enumerators also ends up as "unknown".
std::string_view frame_type_text(FrameType t) noexcept {
  switch (t) {
    case FrameType::Light:
      return "light";
    case FrameType::Dark:
      return "dark";
    case FrameType::Flat:
      return "flat";
    case FrameType::Bias:
      return "bias";
    case FrameType::Unknown:
      break;
  }
  return "unknown";
}

std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  // Only a starting size: one bad byte becomes a three-byte replacement, so the output can outgrow
  // the input.
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Sequence length and the allowed range of the second byte by lead
    // byte (excluding overlong forms, surrogates and code points above
    // U+10FFFF).
    struct Lead {
      unsigned char first, last;
      std::size_t len;
      unsigned char lo, hi;
    };
    // Bytes in no row (0x80 to 0xC1 and 0xF5 to 0xFF) cannot start a sequence, so len stays 0 and
    // each becomes its own replacement.
    static constexpr Lead kLeads[] = {
        {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
        {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
        {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
    };
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    for (const Lead& l : kLeads) {
      if (b >= l.first && b <= l.last) {
        len = l.len;
        lo = l.lo;
        hi = l.hi;
        break;
      }
    }
    if (len == 0) {
      out += replacement;
      ++i;
      continue;
    }
    // One replacement per maximal ill-formed prefix.
    std::size_t k = 1;
    // Only the second byte has a lead-specific range. E0 80 stops at k = 1 because E0 needs at
    // least A0 next; the 80 is then examined by itself and gives a second replacement. Input that
    // ends mid-sequence also leaves k below len.
    while (k < len && i + k < n) {
      const unsigned char c = s[i + k];
      const unsigned char l = (k == 1) ? lo : 0x80;
      const unsigned char h = (k == 1) ? hi : 0xBF;
      if (c < l || c > h) break;
      ++k;
    }
    if (k == len)
      out.append(bytes.substr(i, len));
    else
      out += replacement;
    // Skips only the accepted bytes, so the one that broke the sequence is read again as a
    // possible lead: F0 9F 41 gives one replacement, then "A". k is at least 1, so the loop always
    // advances.
    i += k;
  }
  return out;
}

namespace {

Json wcs_json(const std::optional<Wcs>& wcs) {
  if (!wcs) return nullptr;
  Json o = Json::object();
  o["crpix"] = Json::array({json::f64(wcs->crpix[0]), json::f64(wcs->crpix[1])});
  o["crval"] = Json::array({json::f64(wcs->crval[0]), json::f64(wcs->crval[1])});
  // Written row by row: cd[0] is the first inner array, cd[1] the second.
  o["cd"] = Json::array({Json::array({json::f64(wcs->cd[0][0]), json::f64(wcs->cd[0][1])}),
                         Json::array({json::f64(wcs->cd[1][0]), json::f64(wcs->cd[1][1])})});
  return o;
}

template <class T>
Json opt_int(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

// Every key is written on every call, and a missing WCS, orientation or binning appears as null.
// Keys are spelled out apart from the member names (exposure_s becomes "exposureSec"), so renaming
// a member leaves the output unchanged, while changing a key affects whoever reads the JSON.
Json frame_meta_to_json(const FrameMeta& m) {
  Json o = Json::object();
  o["path"] = m.path;
  o["fileName"] = m.file_name;
  o["width"] = m.width;
  o["height"] = m.height;
  o["channels"] = m.channels;
  o["bitDepth"] = m.bit_depth;
  o["isCfa"] = m.is_cfa;
  o["bayerPattern"] = json::opt_text(m.bayer_pattern);
  o["exposureSec"] = json::opt_f64(m.exposure_s);
  o["gain"] = json::opt_f64(m.gain);
  o["iso"] = json::opt_f64(m.iso);
  o["offset"] = json::opt_f64(m.offset);
  o["sensorTempC"] = json::opt_f64(m.sensor_temp_c);
  o["telescope"] = json::opt_text(m.telescope);
  o["camera"] = json::opt_text(m.camera);
  o["focalLengthMm"] = json::opt_f64(m.focal_length_mm);
  o["lensFocalMm"] = json::opt_f64(m.lens_focal_mm);
  o["orientation"] = opt_int(m.orientation);
  o["apertureMm"] = json::opt_f64(m.aperture_mm);
  o["pixelSizeUm"] = json::opt_f64(m.pixel_size_um);
  o["binning"] = opt_int(m.binning);
  o["dateObs"] = json::opt_text(m.date_obs);
  o["filter"] = json::opt_text(m.filter);
  o["object"] = json::opt_text(m.object);
  o["raDeg"] = json::opt_f64(m.ra_deg);
  o["decDeg"] = json::opt_f64(m.dec_deg);
  o["frameType"] = std::string(frame_type_text(m.frame_type));
  o["software"] = json::opt_text(m.software);
  o["site"] = json::opt_text(m.site);
  o["pixelScaleArcsec"] = json::opt_f64(m.pixel_scale_arcsec);
  o["wcs"] = wcs_json(m.wcs);
  o["isPlate"] = m.is_plate;
  o["fullScale"] = json::opt_f32(m.full_scale);
  return o;
}

}  // namespace nightloom
