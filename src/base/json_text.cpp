/*
 * Writes strings as JSON literals and names parsed values for type errors. describe_json_value
 * uses the same quoting for strings, so a message shows control characters escaped.
 */
#include "base/json_text.hpp"

#include <cmath>
#include <cstdio>

namespace tavrine {

void append_json_quoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // Plain char may be signed; without the cast, UTF-8 bytes would be negative and fall under the
    // control test below.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          // Bytes from 0x80 up pass through unchanged and are not checked for valid UTF-8.
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string json_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_json_quoted(out, s);
  return out;
}

static std::string float_text(double d) {
  // Whole values below 1e16 keep one decimal, so 5 reads "5.0" and is not mistaken for an integer.
  // Others, such as 2.5, take the library's form, which is "null" for NaN and infinity.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e16) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", d);
    return buf;
  }
  return nlohmann::json(d).dump();
}

std::string describe_json_value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: return "null";
    case T::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case T::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case T::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case T::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case T::string: return "string " + json_quote(v.get_ref<const std::string&>());
    case T::array: return "sequence";
    case T::object: return "map";
    default: return "unexpected value";
  }
}

}  // namespace tavrine
