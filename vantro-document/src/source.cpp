/*
 * Reads values for a caller through two classes with the same method set: JsonSource parses JSON
 * text through the reader `r_`, and BufferedSource walks a Value tree that has already been built.
 * A caller peeks at the shape of the next value, then consumes it with one read call, or enters a
 * container, loops on next_key or next_element, reads each child and calls leave. Each class keeps
 * a stack of frames for the open containers. On a type mismatch the JSON side reads the offending
 * token so the error lands after it, while the buffered side only describes the current Value.
 */
#include "vantro/document/source.hpp"

#include <fmt/format.h>

#include "vantro/base/try.hpp"

namespace vantro::document {
namespace {

// Linear search that returns the first matching index, so with duplicate names the earlier one
// wins. The error carries no message; each caller replaces it with an unknown-variant message.
std::expected<std::size_t, ReadError> match_name(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::unexpected(ReadError{});
}

}  // namespace

// ---- JSON text ------------------------------------------------------------------------------

std::expected<Shape, ReadError> JsonSource::peek() {
  // The shape is chosen from one character without consuming it. Any digit or '-' is reported as
  // Integer, so this source never returns Float, even for `1.5`.
  int c = r_.peek();
  switch (c) {
    case -1: return std::unexpected(r_.error_here("EOF while parsing a value"));
    case 'n': return Shape::Null;
    case 't':
    case 'f': return Shape::Bool;
    case '"': return Shape::String;
    case '{': return Shape::Map;
    case '[': return Shape::Seq;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return Shape::Integer;
      return std::unexpected(r_.error_at(r_.offset() + 1, "expected value"));
  }
}

// Only `null` counts as absent. A literal that starts with 'n' but does not parse returns the
// reader's error rather than false.
std::expected<bool, ReadError> JsonSource::take_absent() {
  if (r_.peek() != 'n') return false;
  VANTRO_TRY(r_.read_literal());
  return true;
}

std::expected<Value, ReadError> JsonSource::buffer() { return r_.read_buffered(); }

// The first character is checked before reading, so a mismatch goes through invalid_type and its
// description of what was found. After the check the literal can only be true or false.
std::expected<bool, ReadError> JsonSource::read_bool() {
  int c = r_.peek();
  if (c != 't' && c != 'f') return std::unexpected(invalid_type("a boolean"));
  VANTRO_TRY_ASSIGN(auto v, r_.read_literal());
  return v.as_bool();
}

std::expected<std::string, ReadError> JsonSource::read_string(std::string_view expected) {
  if (r_.peek() != '"') return std::unexpected(invalid_type(expected));
  VANTRO_TRY_ASSIGN(auto s, r_.read_string());
  return std::string(s);
}

// Only the first character is checked here. The reader parses the rest, and any error in it comes
// from the reader.
std::expected<Value, ReadError> JsonSource::read_number(std::string_view expected) {
  int c = r_.peek();
  if (c != '-' && !(c >= '0' && c <= '9')) return std::unexpected(invalid_type(expected));
  return r_.read_number();
}

// Consumes a scalar token before reporting, so the error position is just after it. For example,
// expecting a boolean at `"abc"` reads the string and reports at the closing quote. Containers are
// named but not consumed. If reading the token fails, for example on an unterminated string, that
// lower error is returned instead.
ReadError JsonSource::invalid_type(std::string_view expected) {
  int c = r_.peek();
  std::string found;
  if (c == -1) return r_.error_here("EOF while parsing a value");
  if (c == '[' || c == '{') {
    found = c == '[' ? "sequence" : "map";
  } else if (c == '"') {
    auto s = r_.read_string();
    if (!s) return s.error();
    found = msg::describe_string(*s);
  } else if (c == 't' || c == 'f' || c == 'n') {
    auto v = r_.read_literal();
    if (!v) return v.error();
    found = msg::describe(*v, Syntax::Json);
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    auto v = r_.read_number();
    if (!v) return v.error();
    found = msg::describe(*v, Syntax::Json);
  } else {
    return r_.error_at(r_.offset() + 1, "expected value");
  }
  return r_.error_here(msg::invalid_type(found, expected));
}

// Accepts a bare string for both uses. When use is not Tag, it also accepts a one-entry object
// whose value is null. The third argument is ignored here.
std::expected<std::size_t, ReadError> JsonSource::read_variant(std::span<const std::string_view> names, VariantUse use,
                                                               std::string_view) {
  int c = r_.peek();
  if (c == '"') {
    VANTRO_TRY_ASSIGN(auto s, r_.read_string());
    auto i = match_name(names, s);
    if (!i) return std::unexpected(r_.error_here(msg::unknown_variant(s, names)));
    return *i;
  }
  // The Tag use takes only the string form. Any other token is read through invalid_type.
  if (use == VariantUse::Tag) return std::unexpected(invalid_type("variant identifier"));
  if (c == -1) return std::unexpected(r_.error_here("EOF while parsing a value"));
  if (c != '{') return std::unexpected(r_.error_at(r_.offset() + 1, "expected value"));
  // One-entry object form: {"name": null}.
  VANTRO_TRY(r_.begin_object());
  if (r_.peek() != '"') return std::unexpected(invalid_type("variant identifier"));
  VANTRO_TRY_ASSIGN(auto s, r_.read_string());
  // Kept as an owned copy because the name is still needed in the error paths after later reads.
  std::string name(s);
  auto i = match_name(names, name);
  if (!i) return std::unexpected(r_.error_here(msg::unknown_variant(name, names)));
  int colon = r_.peek();
  if (colon == -1) return std::unexpected(r_.error_here("EOF while parsing an object"));
  if (colon != ':') return std::unexpected(r_.error_at(r_.offset() + 1, "expected `:`"));
  r_.step_over_close(':');
  // The payload must be `null`. Errors from this point get an inner_path naming the variant, so
  // the location mentions it.
  if (r_.peek() == 'n') {
    if (auto v = r_.read_literal(); !v) {
      v.error().inner_path = {PathSegment::variant(name)};
      return std::unexpected(v.error());
    }
  } else {
    // Any other payload is reported as not a unit, and invalid_type consumes it first.
    ReadError e = invalid_type("unit");
    e.inner_path = {PathSegment::variant(name)};
    return std::unexpected(std::move(e));
  }
  // The object must close right after the null. `{"A": null, "B": null}` stops at the ',' with
  // "expected value".
  int close = r_.peek();
  if (close == -1) return std::unexpected(r_.error_here("EOF while parsing an object"));
  if (close != '}') return std::unexpected(r_.error_here("expected value"));
  r_.step_over_close('}');
  // This pairs with begin_object above. No frame was pushed, so frames_ is left untouched.
  r_.end_container();
  return *i;
}

std::expected<void, ReadError> JsonSource::enter() {
  // Anything other than '{' goes to begin_array, which reports any token that is not a '['.
  bool object = r_.peek() == '{';
  auto r = object ? r_.begin_object() : r_.begin_array();
  if (!r) return r;
  frames_.push_back(Frame{object});
  return {};
}

std::expected<std::optional<Key>, ReadError> JsonSource::next_key() {
  auto& f = frames_.back();
  std::string_view key;
  VANTRO_TRY_ASSIGN(auto more, r_.next_key(f.first, key));
  // The reader has already passed the closing brace, so the frame is marked closed and
  // locate_container will not step over it a second time.
  if (!more) {
    f.closed = true;
    return std::optional<Key>();
  }
  // The end of this key is kept for key_error and after_key_error.
  key_end_ = r_.key_end();
  return Key{Key::Kind::Text, key, 0, {}, {}};
}

std::expected<bool, ReadError> JsonSource::next_element() {
  auto& f = frames_.back();
  auto more = r_.next_element(f.first);
  if (more && !*more) f.closed = true;
  return more;
}

// Must follow each successful enter exactly once, because it pops the frame that enter pushed.
void JsonSource::leave() {
  r_.end_container();
  frames_.pop_back();
}

// Checks that a positional list holding a fixed number of items really ends. The count argument is
// ignored. With two expected items, `[1,2,]` gives "trailing comma" and `[1,2,3]` gives "trailing
// characters".
std::expected<void, ReadError> JsonSource::end_positional(std::uint64_t) {
  int c = r_.peek();
  if (c == ']') {
    r_.step_over_close(']');
    frames_.back().closed = true;
    return {};
  }
  if (c == -1) return std::unexpected(r_.error_here("EOF while parsing a list"));
  if (c == ',') {
    r_.step_over_close(',');
    if (r_.peek() == ']') return std::unexpected(r_.error_at(r_.offset() + 1, "trailing comma"));
  }
  return std::unexpected(r_.error_at(r_.offset() + 1, "trailing characters"));
}

ReadError JsonSource::key_error(std::string message) { return r_.error_at(key_end_, std::move(message)); }

// Skips JSON whitespace after the key, so the error points at the next token, such as the colon.
ReadError JsonSource::after_key_error(std::string message) {
  std::size_t p = key_end_;
  auto text = r_.text();
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\n' || text[p] == '\r')) ++p;
  return r_.error_at(p, std::move(message));
}

// Unless the error already has a position, this steps over the close of the open container so the
// error points at its end. It skips the step when the close was already consumed.
void JsonSource::locate_container(ReadError& e) {
  if (e.located) return;
  if (!frames_.empty() && !frames_.back().closed) r_.step_over_close(frames_.back().object ? '}' : ']');
  r_.locate(e);
}

// ---- Buffered values ------------------------------------------------------------------------

BufferedSource::BufferedSource(const Value& root, Syntax syntax, unsigned depth_limit)
    : root_(root), syntax_(syntax), depth_limit_(depth_limit) {}

// With no frame this is the root. Otherwise it is the child at index f.next, and for a map that
// means the entry's value, not its key. Callers must keep f.next in range, which next_key and
// next_element check.
const Value& BufferedSource::current() const {
  if (frames_.empty()) return root_;
  const Frame& f = frames_.back();
  if (f.container->kind() == Value::Kind::Map) return f.container->entries()[f.next].value;
  return f.container->items()[f.next];
}

// Reading a child only moves the frame's index. The tree itself is never changed, so references
// taken from current() stay valid.
void BufferedSource::advance() {
  if (frames_.empty()) {
    root_done_ = true;
    return;
  }
  Frame& f = frames_.back();
  ++f.next;
  f.value_pending = false;
}

// Both string kinds map to String, and both signed and unsigned integers map to Integer. The
// return after the switch covers values outside the listed kinds.
Shape shape_of(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return Shape::Null;
    case Value::Kind::Bool: return Shape::Bool;
    case Value::Kind::U64:
    case Value::Kind::I64: return Shape::Integer;
    case Value::Kind::F64: return Shape::Float;
    case Value::Kind::Str:
    case Value::Kind::String: return Shape::String;
    case Value::Kind::Seq: return Shape::Seq;
    case Value::Kind::Map: return Shape::Map;
  }
  return Shape::Null;
}

std::expected<Shape, ReadError> BufferedSource::peek() { return shape_of(current()); }

std::expected<bool, ReadError> BufferedSource::take_absent() {
  if (!current().is_null()) return false;
  advance();
  return true;
}

// Returns a copy of the current subtree and moves past it.
std::expected<Value, ReadError> BufferedSource::buffer() {
  Value v = current();
  advance();
  return v;
}

std::expected<void, ReadError> BufferedSource::skip() {
  advance();
  return {};
}

std::expected<bool, ReadError> BufferedSource::read_bool() {
  const Value& v = current();
  if (v.kind() != Value::Kind::Bool) return std::unexpected(invalid_type("a boolean"));
  advance();
  return v.as_bool();
}

std::expected<std::string, ReadError> BufferedSource::read_string(std::string_view expected) {
  const Value& v = current();
  if (!v.is_string()) return std::unexpected(invalid_type(expected));
  std::string s(v.text());
  advance();
  return s;
}

// Copies before advance, although advance leaves the tree intact.
std::expected<Value, ReadError> BufferedSource::read_number(std::string_view expected) {
  const Value& v = current();
  if (!v.is_number()) return std::unexpected(invalid_type(expected));
  Value out = v;
  advance();
  return out;
}

// The accepted forms depend on use. A string is always accepted. Tag also takes an unsigned index,
// so with names {"A","B"} the value 2 is refused as outside 0 <= i < 2. Enum also takes a
// one-entry map.
std::expected<std::size_t, ReadError> BufferedSource::read_variant(std::span<const std::string_view> names,
                                                                   VariantUse use, std::string_view) {
  const Value& v = current();
  std::string_view name;
  if (v.is_string()) {
    name = v.text();
  } else if (use == VariantUse::Tag && v.kind() == Value::Kind::U64) {
    if (v.as_u64() >= names.size())
      return std::unexpected(error(msg::invalid_value(msg::describe(v, syntax_),
                                                      fmt::format("variant index 0 <= i < {}", names.size()))));
    advance();
    return static_cast<std::size_t>(v.as_u64());
  } else if (use == VariantUse::Enum && v.kind() == Value::Kind::Map) {
    // The one-entry form: the entry's key names the value (a string, or an unsigned integer by
    // position) and its value carries nothing (null or an empty map).
    if (v.entries().size() != 1)
      return std::unexpected(error(msg::invalid_value(msg::describe(v, syntax_), "map with a single key")));
    const Entry& entry = v.entries()[0];
    std::size_t index = 0;
    if (entry.key.is_string()) {
      auto i = match_name(names, entry.key.text());
      if (!i) return std::unexpected(error(msg::unknown_variant(entry.key.text(), names)));
      index = *i;
    } else if (entry.key.kind() == Value::Kind::U64) {
      if (entry.key.as_u64() >= names.size())
        return std::unexpected(error(msg::invalid_value(msg::describe(entry.key, syntax_),
                                                        fmt::format("variant index 0 <= i < {}", names.size()))));
      index = static_cast<std::size_t>(entry.key.as_u64());
    } else {
      return std::unexpected(error(msg::invalid_type(msg::describe(entry.key, syntax_), "variant identifier")));
    }
    // A unit payload is null or an empty map, so `{"A": {}}` is accepted and `{"A": 1}` is
    // refused.
    bool empty = entry.value.is_null() || (entry.value.kind() == Value::Kind::Map && entry.value.entries().empty());
    if (!empty) return std::unexpected(error(msg::invalid_type(msg::describe(entry.value, syntax_), "unit")));
    advance();
    return index;
  } else {
    return std::unexpected(invalid_type(use == VariantUse::Enum ? "string or map" : "variant identifier"));
  }
  // The plain string form finishes here and shares this lookup.
  auto i = match_name(names, name);
  if (!i) return std::unexpected(error(msg::unknown_variant(name, names)));
  advance();
  return *i;
}

std::expected<void, ReadError> BufferedSource::enter() {
  // Depth is counted in open frames. The frame holds the address of a node in the tree, which
  // stays fixed because the tree is never modified.
  if (frames_.size() >= depth_limit_) return std::unexpected(error(std::string(msg::kRecursionLimit)));
  frames_.push_back(Frame{&current()});
  return {};
}

std::expected<std::optional<Key>, ReadError> BufferedSource::next_key() {
  Frame& f = frames_.back();
  // At the end this returns nullopt without moving. Otherwise the key is reported and the matching
  // value read advances the index.
  if (f.next >= f.container->entries().size()) return std::optional<Key>();
  f.value_pending = true;
  const Value& k = f.container->entries()[f.next].key;
  if (k.is_string()) return Key{Key::Kind::Text, k.text(), 0, {}, {}};
  // Unsigned integer keys are reported by index. Any other key kind is described in text.
  if (k.kind() == Value::Kind::U64) return Key{Key::Kind::Index, {}, k.as_u64(), {}, {}};
  return Key{Key::Kind::Other, {}, 0, msg::describe(k, syntax_), {}};
}

std::expected<bool, ReadError> BufferedSource::next_element() {
  Frame& f = frames_.back();
  // Does not advance; reading the element does that.
  return f.next < f.container->items().size();
}

// The parent moves past the whole container even if children were left unread. Only end_positional
// checks for leftovers.
void BufferedSource::leave() {
  frames_.pop_back();
  advance();
}

// With three items and two expected, f.next is 2 < 3, so the error reports a length of 3.
std::expected<void, ReadError> BufferedSource::end_positional(std::uint64_t keys) {
  Frame& f = frames_.back();
  auto n = f.container->items().size();
  if (f.next < n) return std::unexpected(error(msg::invalid_length(n, msg::elements_in_sequence(keys))));
  return {};
}

ReadError BufferedSource::invalid_type(std::string_view expected) {
  // Describes the current value without consuming it.
  return error(msg::invalid_type(msg::describe(current(), syntax_), expected));
}

}  // namespace vantro::document
