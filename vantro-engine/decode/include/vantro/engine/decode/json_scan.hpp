// Incremental scanner that tells whether a text can still grow into one JSON value, and whether it
// already is one. The state after a prefix can be saved and extended by more text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vantro/base/utf8.hpp"

namespace vantro::engine::decode {

enum class JsonContainer : std::uint8_t { Object, Array };

// Object states: 0 just opened, 1 after a comma, 2 after a key, 4 after the colon, 5 after a value.
// Array states: 3 just opened, 4 after a comma, 5 after a value.
struct JsonFrame {
  JsonContainer kind;
  std::uint8_t state;
  bool operator==(const JsonFrame&) const = default;
};

enum class JsonToken : std::uint8_t { None, String, Number, Literal };
enum class JsonLiteral : std::uint8_t { Null, True, False };

// Everything of the scan state except the container stack.
struct JsonScanScalars {
  JsonToken token = JsonToken::None;
  std::uint8_t number_state = 0;  // 0 after '-', 1 after a leading zero, 2 integer digits, 3 after
                                  // '.', 4 fraction digits, 5 after 'e', 6 after its sign, 7 exponent digits
  std::uint8_t hex_remaining = 0;
  bool string_is_value = false;
  bool escape_pending = false;
  JsonLiteral literal = JsonLiteral::Null;
  std::uint8_t literal_matched = 0;
  bool done = false;
  // A UTF-8 sequence split across two pieces of text.
  vantro::utf8::StreamDecoder utf8;
  bool operator==(const JsonScanScalars&) const = default;
};

struct JsonScanState : JsonScanScalars {
  std::vector<JsonFrame> stack;  // innermost last
  bool operator==(const JsonScanState&) const = default;
};

// Feeds `text` into `state`; false (state unspecified) when no JSON text can start with everything
// fed so far. Feeding a text in pieces gives the same result as feeding it whole.
bool json_scan_feed(JsonScanState& state, std::string_view text);

// True when `state` followed by `more` is still a valid JSON prefix ending on a whole UTF-8
// character. Leaves `state` unchanged and costs time in the length of `more` only.
bool json_prefix_extends(const JsonScanState& state, std::string_view more);

// Whether a scan that ended in `state` (on a whole character) is one complete JSON value.
bool json_state_complete(const JsonScanState& state);

// The state after the whole text, or none when no JSON text starts with it (invalid UTF-8
// included).
std::optional<JsonScanState> scan_json_prefix(std::string_view text);
bool is_complete_json_value(std::string_view text);

}  // namespace vantro::engine::decode
