// The dropped-key walk over the raw JSON tree of genai_config.json.
#pragma once

#include <string>
#include <vector>

#include "vantro/document/value.hpp"

namespace vantro::genai_config {

// Dotted key paths native metadata does not carry, sorted by bytes, without repetitions.
std::vector<std::string> collect_dropped_genai_config_keys(const document::Value& root);

}  // namespace vantro::genai_config
