// The adapter bundle: the portable JSON form of a low-rank adapter, holding for each adapted weight
// the two factors A and B as flat float lists.
//
//   {"targets": {"<key>": {"a": [...], "b": [...]}}}
//
// Records may also be written positionally ([targets] and [a, b]); members other than `targets`
// are skipped, a repeated target key keeps the later member.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vantro/document/error.hpp"

namespace vantro::pipeline {

struct JsonTarget {
  std::vector<float> a;
  std::vector<float> b;
};

struct JsonBundle {
  std::map<std::string, JsonTarget> targets;
};

// One whole JSON value (nesting below 128 levels); the reader's message and position on failure.
std::expected<JsonBundle, document::ReadError> parse_adapter_bundle(std::string_view text);

}  // namespace vantro::pipeline
