#pragma once
#include <string>

#include "pipeline/recorder.hpp"

namespace tavrine {

// The shortest decimal that reads back as the same double; a whole number keeps
// one fractional digit ("90.0"); a value that is not finite is "null".
std::string json_number(double v);

// {"b64":…,"mime":…,"duration_s":…,"wall_s":…}, compact, in that key order.
std::string serialize_recording(const Recording& rec);

}  // namespace tavrine
