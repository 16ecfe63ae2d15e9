#pragma once
// Exact JSON text pieces shared by the written forms.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tavrine {

// s as a JSON string: \" \\ \b \t \n \f \r, other controls as \u00xx, the rest as UTF-8.
std::string json_quote(std::string_view s);
void append_json_quoted(std::string& out, std::string_view s);

// How a found value is named in the readers' type errors: "integer `5`", "string \"x\"",
// "boolean `true`", "floating point `2.5`", "null", "sequence", "map".
std::string describe_json_value(const nlohmann::json& v);

}  // namespace tavrine
