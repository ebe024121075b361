#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tavelo::json {

// The double whose shortest text is the float's shortest text, so that a 32-bit value is written
// as 0.1 rather than 0.10000000149011612. Non-finite values pass through unchanged.
double shortest(float f);

// Compact text (no spaces or line breaks) with UTF-8 kept as is; bytes that are not UTF-8 are
// written as U+FFFD rather than failing. Objects keep the container's member order: declared
// order for ordered_json, ascending byte order of the keys for nlohmann::json.
std::string dump(const nlohmann::ordered_json& j);
std::string dump(const nlohmann::json& j);

// A double in the decoding messages' notation: the shortest digits that read back to the same
// value, written without an exponent and always with a decimal point ("1.0", "0.0001", "1e3"
// as "1000.0").
std::string display_float(double d);

}  // namespace tavelo::json
