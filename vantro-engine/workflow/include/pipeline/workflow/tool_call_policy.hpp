// Whether and how a request's generated text is watched for tool calls.
#pragma once

#include <cstdint>
#include <string>

namespace vantro::engine::workflow {

struct ToolCallPolicy {
  enum class Kind : std::uint8_t {
    None,        // nothing is observed
    Observe,     // calls are parsed, none is required
    AtLeastOne,  // the output must make at least one call
    Function,    // the output must call `function`
  };
  Kind kind = Kind::None;
  std::string function;

  static ToolCallPolicy none() { return {}; }
  static ToolCallPolicy observe() { return {Kind::Observe, {}}; }
  static ToolCallPolicy at_least_one() { return {Kind::AtLeastOne, {}}; }
  static ToolCallPolicy require(std::string name) { return {Kind::Function, std::move(name)}; }
  bool operator==(const ToolCallPolicy&) const = default;
};

}  // namespace vantro::engine::workflow
