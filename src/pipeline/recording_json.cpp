#include "pipeline/recording_json.hpp"

#include <charconv>
#include <cmath>

#include "base/json_text.hpp"

namespace tavrine {

std::string json_number(double v) {
  if (!std::isfinite(v)) return "null";
  // Plain notation across the range a person reads as a number, exponent form
  // beyond it; both are the shortest digits that round-trip.
  const double a = std::fabs(v);
  const bool plain = a == 0.0 || (a >= 1e-5 && a < 1e16);
  char buf[64];
  auto res = plain ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                   : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string out(buf, res.ptr);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string serialize_recording(const Recording& rec) {
  std::string out;
  out.reserve(rec.b64.size() + 96);
  out += "{\"b64\":";
  append_json_quoted(out, rec.b64);
  out += ",\"mime\":";
  append_json_quoted(out, rec.mime);
  out += ",\"duration_s\":";
  out += json_number(rec.duration_s);
  out += ",\"wall_s\":";
  out += json_number(rec.wall_s);
  out += "}";
  return out;
}

}  // namespace tavrine
