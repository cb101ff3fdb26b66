/*
 * Incrementally checks that UTF-8 text is a prefix of exactly one JSON value. A byte-level Machine
 * decodes UTF-8 and keeps the current token (string, number, literal or none) in scalar state. It
 * keeps the open containers as a stack of frames, each with a small state number. json_scan_feed
 * advances a saved state in place. json_prefix_extends tests an extension on a copy of the scalars
 * over an overlay that leaves the saved stack untouched, and json_state_complete decides whether a
 * state stands for a finished value.
 */
#include "vantro/engine/decode/json_scan.hpp"

#include <span>

#include "vantro/base/text.hpp"

namespace vantro::engine::decode {
namespace {

// The array is indexed by JsonLiteral's value; the first character chooses the literal, and each
// later character must match the next letter of that literal.
constexpr std::string_view kLiterals[] = {"null", "true", "false"};

using vantro::text::is_white_space;

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The scan state's stack, owned.
class OwnedStack {
 public:
  // Holds a reference to the scan state's frames and edits them in place, so the state must
  // outlive the machine.
  explicit OwnedStack(std::vector<JsonFrame>& frames) : frames_(frames) {}
  bool empty() const { return frames_.empty(); }
  JsonFrame& top() { return frames_.back(); }
  void push(JsonFrame f) { frames_.push_back(f); }
  void pop() { frames_.pop_back(); }

 private:
  std::vector<JsonFrame>& frames_;
};

// A saved stack left untouched, with the frames a short extension changes or pushes kept on top.
class OverlayStack {
 public:
  // Frames below keep_ are read from base_ and never written. top() copies base_[keep_-1] into
  // scratch before returning it, so any change made through top() lands in the copy, and pop() on
  // an empty extra_ hides one more base frame. Scratch is cleared here, so a single scratch vector
  // can be reused across calls.
  OverlayStack(std::span<const JsonFrame> base, std::vector<JsonFrame>& scratch) : base_(base), keep_(base.size()), extra_(scratch) {
    extra_.clear();
  }
  bool empty() const { return keep_ == 0 && extra_.empty(); }
  JsonFrame& top() {
    if (extra_.empty()) {
      extra_.push_back(base_[keep_ - 1]);
      --keep_;
    }
    return extra_.back();
  }
  void push(JsonFrame f) { extra_.push_back(f); }
  void pop() {
    if (!extra_.empty()) {
      extra_.pop_back();
    } else {
      --keep_;
    }
  }

 private:
  std::span<const JsonFrame> base_;
  std::size_t keep_;
  std::vector<JsonFrame>& extra_;
};

// feed stops at the first character that cannot continue a JSON value; changes made by the bytes
// before it stay in the state.
template <class Stack>
class Machine {
 public:
  Machine(JsonScanScalars& s, Stack stack) : s_(s), stack_(std::move(stack)) {}

  bool feed(std::string_view text) {
    for (unsigned char b : text) {
      if (!feed_byte(b)) return false;
    }
    return true;
  }

 private:
  bool feed_byte(unsigned char b) {
    char32_t c = 0;
    // A byte in the middle of a multi-byte sequence is accepted without producing a character; an
    // invalid sequence fails.
    switch (s_.utf8.feed(b, c)) {
      case vantro::utf8::StreamDecoder::Step::Invalid:
        return false;
      case vantro::utf8::StreamDecoder::Step::Pending:
        return true;
      case vantro::utf8::StreamDecoder::Step::Char:
        return feed_char(c);
    }
    return false;
  }

  bool feed_char(char32_t c) {
    switch (s_.token) {
      case JsonToken::String:
        return string_char(c);
      case JsonToken::Literal:
        return literal_char(c);
      // A number has no closing mark, so it ends at the first character it cannot take, and that
      // character is then handled again between tokens. For example, in [12] the ']' ends 12,
      // which moves the array frame to state 5, and then closes the array.
      case JsonToken::Number: {
        const int step = number_char(c);
        if (step > 0) return true;
        if (step < 0) return false;
        s_.token = JsonToken::None;
        if (!complete_value()) return false;
        return between_tokens(c);
      }
      case JsonToken::None:
        return between_tokens(c);
    }
    return false;
  }

  // Frame states: 0 is an object just opened, 1 expects or is reading a key, 2 has read a key and
  // expects ':', 3 is an array just opened, 4 expects a value, and 5 has read a value and expects
  // ',' or the close.
  bool between_tokens(char32_t c) {
    if (is_white_space(c)) return true;
    if (stack_.empty()) {
      // Only one top-level value is allowed, so after it completes, any character other than
      // whitespace fails.
      if (s_.done) return false;
      return value_start(c);
    }
    JsonFrame& f = stack_.top();
    const bool object = f.kind == JsonContainer::Object;
    switch (f.state) {
      case 0:
        if (!object) return false;
        if (c == '"') return start_key(f);
        if (c == '}') return close_container();
        return false;
      case 1:
        if (object && c == '"') return start_key(f);
        return false;
      case 2:
        if (object && c == ':') {
          f.state = 4;
          return true;
        }
        return false;
      case 3:
        if (object) return false;
        if (c == ']') return close_container();
        return value_start(c);
      case 4:
        return value_start(c);
      case 5:
        if (c == ',') {
          f.state = object ? 1 : 4;
          return true;
        }
        if ((object && c == '}') || (!object && c == ']')) return close_container();
        return false;
      default:
        return false;
    }
  }

  bool start_key(JsonFrame& f) {
    f.state = 1;
    s_.token = JsonToken::String;
    s_.string_is_value = false;
    s_.escape_pending = false;
    s_.hex_remaining = 0;
    return true;
  }

  bool value_start(char32_t c) {
    if (c == '"') {
      s_.token = JsonToken::String;
      s_.string_is_value = true;
      s_.escape_pending = false;
      s_.hex_remaining = 0;
      return true;
    }
    if (c == '-' || is_digit(c)) {
      s_.token = JsonToken::Number;
      // Number states: 0 after '-', 1 after a leading 0, 2 in integer digits, 3 after '.', 4 in
      // fraction digits, 5 after 'e', 6 after the exponent sign, 7 in exponent digits.
      s_.number_state = c == '-' ? 0 : (c == '0' ? 1 : 2);
      return true;
    }
    if (c == '[') {
      stack_.push({JsonContainer::Array, 3});
      return true;
    }
    if (c == '{') {
      stack_.push({JsonContainer::Object, 0});
      return true;
    }
    for (std::uint8_t i = 0; i < 3; ++i) {
      if (c == static_cast<unsigned char>(kLiterals[i][0])) {
        s_.token = JsonToken::Literal;
        s_.literal = static_cast<JsonLiteral>(i);
        s_.literal_matched = 1;
        return true;
      }
    }
    return false;
  }

  // A value ended: its parent now holds a value, or the top-level value is done.
  bool complete_value() {
    if (!stack_.empty()) {
      JsonFrame& parent = stack_.top();
      // An object takes a value only after ':' (state 4), and an array takes one when just opened
      // or after a comma (states 3 or 4). Any other state, such as a value right after another
      // value, fails.
      const bool expecting = parent.kind == JsonContainer::Object ? parent.state == 4
                                                                  : (parent.state == 3 || parent.state == 4);
      if (!expecting) return false;
      parent.state = 5;
      return true;
    }
    // A second top-level value fails.
    if (s_.done) return false;
    s_.done = true;
    return true;
  }

  // This is reached only for a frame whose kind matches the bracket; the pop then counts the
  // closed container as one value of its parent.
  bool close_container() {
    stack_.pop();
    return complete_value();
  }

  bool string_char(char32_t c) {
    if (s_.escape_pending) {
      s_.escape_pending = false;
      switch (c) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          return true;
        case 'u':
          s_.hex_remaining = 4;
          return true;
        default:
          return false;
      }
    }
    if (s_.hex_remaining > 0) {
      if (!is_hex(c)) return false;
      --s_.hex_remaining;
      return true;
    }
    if (c == '\\') {
      s_.escape_pending = true;
      return true;
    }
    // Raw control characters below U+0020 are not allowed inside a string.
    if (c < 0x20) return false;
    if (c != '"') return true;
    s_.token = JsonToken::None;
    if (s_.string_is_value) return complete_value();
    // A key's closing quote moves its object from state 1 to state 2, which waits for ':'.
    JsonFrame& object = stack_.top();
    if (object.kind != JsonContainer::Object || object.state != 1) return false;
    object.state = 2;
    return true;
  }

  // 1: consumed; 0: the number ended before this character; -1: failure.
  int number_char(char32_t c) {
    std::uint8_t& st = s_.number_state;
    const bool digit = is_digit(c);
    const bool exponent = c == 'e' || c == 'E';
    switch (st) {
      case 0:
        if (!digit) return -1;
        st = c == '0' ? 1 : 2;
        return 1;
      // After a leading 0, a digit ends the number, so 01 becomes two values and fails where a
      // second value cannot follow.
      case 1:
        if (c == '.') { st = 3; return 1; }
        if (exponent) { st = 5; return 1; }
        return 0;
      case 2:
        if (digit) return 1;
        if (c == '.') { st = 3; return 1; }
        if (exponent) { st = 5; return 1; }
        return 0;
      case 3:
        if (!digit) return -1;
        st = 4;
        return 1;
      case 4:
        if (digit) return 1;
        if (exponent) { st = 5; return 1; }
        return 0;
      case 5:
        if (c == '+' || c == '-') { st = 6; return 1; }
        if (digit) { st = 7; return 1; }
        return -1;
      case 6:
        if (!digit) return -1;
        st = 7;
        return 1;
      case 7:
        return digit ? 1 : 0;
      default:
        return -1;
    }
  }

  bool literal_char(char32_t c) {
    const std::string_view word = kLiterals[static_cast<std::size_t>(s_.literal)];
    // The last matching letter completes the literal as a value.
    if (s_.literal_matched >= word.size() || c != static_cast<unsigned char>(word[s_.literal_matched])) return false;
    if (++s_.literal_matched < word.size()) return true;
    s_.token = JsonToken::None;
    return complete_value();
  }

  JsonScanScalars& s_;
  Stack stack_;
};

}  // namespace

// On failure the state keeps whatever the bytes before the failing one set, which is why
// JsonCompletionConstraint keeps a separate ok flag.
bool json_scan_feed(JsonScanState& state, std::string_view text) {
  return Machine<OwnedStack>(state, OwnedStack(state.stack)).feed(text);
}

// The scalar copy and the overlay leave `state` unchanged, and the thread-local scratch reuses its
// storage across calls. The extension must also end on a UTF-8 character boundary, so a candidate
// that holds half of a multi-byte character is rejected.
bool json_prefix_extends(const JsonScanState& state, std::string_view more) {
  thread_local std::vector<JsonFrame> scratch;
  JsonScanScalars scalars = state;
  Machine<OverlayStack> machine(scalars, OverlayStack(state.stack, scratch));
  return machine.feed(more) && scalars.utf8.at_boundary();
}

// A complete state has no partial UTF-8 character and either a finished top-level value or an open
// top-level number in a state where it can end. For example, "12" leaves Number state 2 with an
// empty stack and done false, so it is complete; "1." leaves state 3 and is not.
bool json_state_complete(const JsonScanState& state) {
  if (!state.utf8.at_boundary()) return false;
  switch (state.token) {
    case JsonToken::None:
      return state.stack.empty() && state.done;
    case JsonToken::Number: {
      const auto st = state.number_state;
      const bool whole = st == 1 || st == 2 || st == 4 || st == 7;
      return whole && state.stack.empty() && !state.done;
    }
    default:
      return false;
  }
}

// Returns no state when the text is not a JSON prefix or ends in the middle of a character.
std::optional<JsonScanState> scan_json_prefix(std::string_view text) {
  JsonScanState state;
  if (!json_scan_feed(state, text) || !state.utf8.at_boundary()) return std::nullopt;
  return state;
}

// An empty text scans to a state with no value, so it is not complete.
bool is_complete_json_value(std::string_view text) {
  const auto state = scan_json_prefix(text);
  return state && json_state_complete(*state);
}

}  // namespace vantro::engine::decode
