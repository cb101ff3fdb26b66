/*
 * Parses YAML with libyaml into a flat YamlDocument event list. In that list each container start
 * links to its end and each alias links to the event of its anchored node. YamlSource then reads
 * values from this list with the same method set as the other sources, and GenericReader builds a
 * YamlGeneric tree from it. Scalars get types from the core schema (null, bool, integers, floats)
 * only when they are plain and untagged. Depth is limited both while parsing and while reading.
 * Alias expansion is bounded in three ways: by counting jumps, by counting nodes, and by an
 * ExpansionBudget on replayed content.
 */
#include "vantro/base/try.hpp"
#include "vantro/document/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "vantro/base/display.hpp"

namespace vantro::document {
namespace {

// The error used when buffering meets a locally tagged node.
constexpr std::string_view kTaggedInBuffer = "untagged and internally tagged enums do not support enum input";

// Frees the parser only if initialization succeeded.
struct ParserGuard {
  yaml_parser_t parser;
  bool ok = false;
  ParserGuard() { ok = yaml_parser_initialize(&parser) != 0; }
  ~ParserGuard() {
    if (ok) yaml_parser_delete(&parser);
  }
};

struct EventGuard {
  yaml_event_t event;
  // Set only after a successful parse, so a failed parse leaves no event to delete.
  bool live = false;
  ~EventGuard() {
    if (live) yaml_event_delete(&event);
  }
};

Mark mark_of(const yaml_mark_t& m) {
  return Mark{static_cast<std::uint32_t>(m.line + 1), static_cast<std::uint32_t>(m.column + 1)};
}

ReadError yaml_error(std::string message, Mark mark, std::size_t offset) {
  ReadError e = ReadError::plain(std::move(message));
  e.syntax = Syntax::Yaml;
  e.located = true;
  // An offset of 0 leaves the mark unset. Callers also pass 0 for errors that have no position.
  if (offset != 0) e.mark = mark;
  return e;
}

bool is_null_word(std::string_view t) { return t == "~" || t == "null" || t == "Null" || t == "NULL"; }

// Returns 1 for true, 0 for false and -1 for any other word.
int bool_word(std::string_view t) {
  if (t == "true" || t == "True" || t == "TRUE") return 1;
  if (t == "false" || t == "False" || t == "FALSE") return 0;
  return -1;
}

bool all_of(std::string_view s, bool (*pred)(char)) {
  // Empty text fails, so a bare sign such as "+" is not an integer.
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool dec(char c) { return c >= '0' && c <= '9'; }
bool hex(char c) { return dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool oct(char c) { return c >= '0' && c <= '7'; }

// A number whose magnitude is beyond the double range (the reader refuses it, as the JSON
// reader does, rather than typing it as a wrong value).
struct OutOfRange {};
using Number = std::variant<std::monostate, Value, OutOfRange>;

// The double nearest to the hex digits `digits` (from_chars rounds correctly); OutOfRange beyond
// the double range.
Number hex_float(std::string_view digits) {
  double d = 0;
  // The hex format takes the digits without a "0x" prefix. A parse error or an infinite result
  // both count as out of range.
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d, std::chars_format::hex);
  if (ec != std::errc() || std::isinf(d)) return OutOfRange{};
  return Value::f64(d);
}

// Octal digits rewritten as hex digits (three bits per octal digit), for `hex_float`.
std::string octal_as_hex(std::string_view digits) {
  std::string bits;
  for (char c : digits) {
    int v = c - '0';
    bits.push_back(v & 4 ? '1' : '0');
    bits.push_back(v & 2 ? '1' : '0');
    bits.push_back(v & 1 ? '1' : '0');
  }
  // Pads on the left so the groups of four start from the least significant end.
  bits.insert(0, (4 - bits.size() % 4) % 4, '0');
  std::string out;
  for (std::size_t i = 0; i < bits.size(); i += 4) {
    int v = (bits[i] - '0') * 8 + (bits[i + 1] - '0') * 4 + (bits[i + 2] - '0') * 2 + (bits[i + 3] - '0');
    out.push_back("0123456789abcdef"[v]);
  }
  return out;
}

// A decimal float text (no sign, digits with an optional point and exponent) as a double: a
// result too large is OutOfRange, one too small is zero (as in JSON).
Number decimal_float(std::string_view body, bool negative) {
  double d = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  // This error covers both overflow and underflow, so the digit scan decides which. "123e400" has
  // magnitude 2 plus exponent 400, which is positive, so it is out of range. "1e-400" sums to -400
  // and becomes zero.
  if (ec == std::errc::result_out_of_range) {
    // Decimal magnitude: position of the first non-zero digit against the point, plus the exponent.
    std::int64_t magnitude = 0;
    std::size_t i = 0;
    bool seen_point = false, seen_digit = false;
    std::int64_t exp = 0;
    for (; i < body.size() && body[i] != 'e' && body[i] != 'E'; ++i) {
      if (body[i] == '.') {
        seen_point = true;
        continue;
      }
      if (!seen_digit && body[i] != '0') {
        seen_digit = true;
        if (seen_point) magnitude = -1;
        continue;
      }
      if (!seen_digit && seen_point) --magnitude;
      if (seen_digit && !seen_point) ++magnitude;
    }
    if (i < body.size()) {
      std::string_view e = body.substr(i + 1);
      bool neg = !e.empty() && e[0] == '-';
      if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
      // The exponent is clamped at one billion, so accumulating it cannot overflow.
      for (char c : e) exp = std::min<std::int64_t>(exp * 10 + (c - '0'), 1'000'000'000);
      if (neg) exp = -exp;
    }
    if (seen_digit && magnitude + exp > 0) return OutOfRange{};
    d = 0;
  } else if (ec != std::errc() || std::isinf(d)) {
    return OutOfRange{};
  }
  // The sign is applied last, so "-1e-400" gives negative zero.
  return Value::f64(negative ? -d : d);
}

// Integer forms of the core schema; monostate when `t` is no integer.
Number yaml_integer(std::string_view t) {
  bool negative = false;
  std::string_view body = t;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  // The 0x and 0o prefixes need at least one digit after them. "0x" alone falls to the decimal
  // check and is not an integer.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o')) {
    if (t.size() != body.size()) return {};  // no sign on 0x / 0o
    base = body[1] == 'x' ? 16 : 8;
    body.remove_prefix(2);
    if (!all_of(body, base == 16 ? hex : oct)) return {};
  } else if (!all_of(body, dec)) {
    return {};
  }
  std::uint64_t mag = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), mag, base);
  // Too large for 64 bits, so each base takes its own route to the nearest double.
  // "0x10000000000000000" becomes 2^64.
  if (ec == std::errc::result_out_of_range || p != body.data() + body.size()) {
    // Beyond 64 bits: the nearest float.
    if (base == 16) return hex_float(body);
    if (base == 8) return hex_float(octal_as_hex(body));
    return decimal_float(body, negative);
  }
  // A sign is allowed on decimals, so "+5" is U64 5 and "-0" is U64 0.
  if (!negative) return Value::u64(mag);
  if (mag == 0) return Value::u64(0);
  // Down to -2^63 the value fits in I64; the subtraction in unsigned arithmetic gives exactly
  // -9223372036854775808 for magnitude 2^63. Beyond that, "-10000000000000000000" becomes an F64.
  if (mag <= (std::uint64_t{1} << 63)) return Value::i64(static_cast<std::int64_t>(0 - mag));
  return Value::f64(-static_cast<double>(mag));
}

Number yaml_float(std::string_view t) {
  std::string_view body = t;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return Value::f64(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  // The NaN words are matched against the whole text, so a signed form is not NaN here.
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return Value::f64(std::numeric_limits<double>::quiet_NaN());
  // [0-9]+(\.[0-9]*)?|\.[0-9]+ then an optional exponent.
  std::size_t i = 0, n = body.size();
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < n && dec(body[i])) ++i, ++int_digits;
  if (i < n && body[i] == '.') {
    ++i;
    while (i < n && dec(body[i])) ++i, ++frac_digits;
  }
  // "." alone is not a float, but "5." and ".5" are.
  if (int_digits == 0 && frac_digits == 0) return {};
  if (i < n && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < n && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && dec(body[i])) ++i, ++exp_digits;
    // An exponent marker needs digits after it, so "1e" stays text.
    if (exp_digits == 0) return {};
  }
  if (i != n) return {};
  std::string copy(body);
  // A leading point gets a zero, so ".5" becomes "0.5".
  if (copy[0] == '.') copy.insert(copy.begin(), '0');
  return decimal_float(copy, negative);
}

// The number a plain scalar's text stands for, if any.
Number yaml_number(std::string_view t) {
  // Integers are tried first, so "10" is U64 rather than F64.
  Number n = yaml_integer(t);
  if (!std::holds_alternative<std::monostate>(n)) return n;
  return yaml_float(t);
}

// Scalars typed by the core schema: plain, without !!str or a local tag.
bool typed_scalar(const YamlEvent& e) {
  return e.style == YamlEvent::Style::Plain && e.tag != kYamlStrTag && !e.has_local_tag();
}

}  // namespace

bool ExpansionBudget::spend(const YamlEvent& e, bool replayed) {
  // Content read for the first time is never charged against the budget.
  if (!replayed) return true;
  // Replayed content may not outgrow the document itself: one node per byte of its text, and
  // four bytes of scalar text per byte (with a floor for small documents).
  ++nodes_;
  if (e.type == YamlEvent::Type::Scalar) bytes_ += e.text.size();
  return nodes_ <= node_limit_ && bytes_ <= byte_limit_;
}

// For a 1000-byte document the limits are 5096 nodes and 69536 bytes of scalar text.
ExpansionBudget::ExpansionBudget(std::size_t document_bytes)
    : node_limit_(static_cast<std::uint64_t>(document_bytes) + 4096),
      byte_limit_(4 * static_cast<std::uint64_t>(document_bytes) + 65536) {}

Value yaml_scalar_value(const YamlEvent& e) {
  // The order of checks is null, then bool, then number, then string. Plain "~" and empty text are
  // null, "True" is a bool, "0o17" is U64 15, and "yes" stays a string.
  if (!typed_scalar(e)) return Value::string(e.text);
  const std::string& t = e.text;
  if (t.empty() || is_null_word(t)) return Value::null();
  if (int b = bool_word(t); b >= 0) return Value::boolean(b == 1);
  Number n = yaml_number(t);
  if (auto* v = std::get_if<Value>(&n)) return std::move(*v);
  // Out of range: refused when the document is parsed; an event built by hand keeps its text.
  return Value::string(t);
}

// ---- Parsing --------------------------------------------------------------------------------

std::expected<YamlDocument, ReadError> YamlDocument::parse(std::string_view text, unsigned depth_limit) {
  // `anchors` maps each anchor name to the event index of its node. `open` holds the containers
  // whose end has not been seen yet.
  YamlDocument doc;
  ParserGuard guard;
  if (!guard.ok) return std::unexpected(ReadError::plain("out of memory while starting the YAML reader"));
  yaml_parser_set_input_string(&guard.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::unordered_map<std::string, std::size_t> anchors;
  struct Open {
    std::size_t start;
    std::string anchor;
  };
  std::vector<Open> open;
  int documents = 0;
  for (;;) {
    EventGuard ev;
    if (!yaml_parser_parse(&guard.parser, &ev.event)) {
      const auto& p = guard.parser;
      std::string message = p.problem ? p.problem : "invalid YAML";
      if (p.context) message += fmt::format(" {}", p.context);
      // The message combines libyaml's problem and its context, placed at the problem mark.
      return std::unexpected(yaml_error(std::move(message), mark_of(p.problem_mark), p.problem_mark.index));
    }
    ev.live = true;
    const yaml_event_t& e = ev.event;
    if (e.type == YAML_STREAM_END_EVENT) break;
    YamlEvent out;
    out.mark = mark_of(e.start_mark);
    out.offset = e.start_mark.index;
    auto tag_of = [](const yaml_char_t* tag) { return tag ? std::string(reinterpret_cast<const char*>(tag)) : std::string(); };
    const char* anchor = nullptr;
    switch (e.type) {
      case YAML_DOCUMENT_START_EVENT:
        // A second document is refused. The stream-start and document-end events reach the default
        // case and are dropped.
        if (++documents > 1)
          return std::unexpected(
              yaml_error("deserializing from YAML containing more than one document is not supported", {}, 0));
        continue;
      case YAML_SCALAR_EVENT: {
        out.type = YamlEvent::Type::Scalar;
        out.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        out.tag = tag_of(e.data.scalar.tag);
        switch (e.data.scalar.style) {
          case YAML_SINGLE_QUOTED_SCALAR_STYLE: out.style = YamlEvent::Style::SingleQuoted; break;
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE: out.style = YamlEvent::Style::DoubleQuoted; break;
          case YAML_LITERAL_SCALAR_STYLE: out.style = YamlEvent::Style::Literal; break;
          case YAML_FOLDED_SCALAR_STYLE: out.style = YamlEvent::Style::Folded; break;
          default: out.style = YamlEvent::Style::Plain; break;
        }
        // Only typed scalars are checked, so a quoted "1e999" stays a string, while a plain one
        // fails here before any reading.
        if (typed_scalar(out) && std::holds_alternative<OutOfRange>(yaml_number(out.text)))
          return std::unexpected(yaml_error("number out of range", out.mark, out.offset));
        anchor = reinterpret_cast<const char*>(e.data.scalar.anchor);
        // The index is the one the scalar is about to take. Reusing an anchor name overwrites it,
        // so later aliases see the latest node.
        if (anchor) anchors[anchor] = doc.events_.size();
        break;
      }
      case YAML_ALIAS_EVENT: {
        out.type = YamlEvent::Type::Alias;
        std::string name(reinterpret_cast<const char*>(e.data.alias.anchor));
        auto it = anchors.find(name);
        // An alias that comes before its anchor is refused, so links always point backward.
        if (it == anchors.end())
          return std::unexpected(yaml_error(fmt::format("unknown anchor `{}`", name), out.mark, out.offset));
        out.link = it->second;
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        out.type = seq ? YamlEvent::Type::SeqStart : YamlEvent::Type::MapStart;
        out.tag = tag_of(seq ? e.data.sequence_start.tag : e.data.mapping_start.tag);
        anchor = reinterpret_cast<const char*>(seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor);
        // Depth is the number of containers open at this point.
        if (open.size() >= depth_limit)
          return std::unexpected(yaml_error(std::string(msg::kRecursionLimit), out.mark, out.offset));
        // A container's anchor is only registered at its end. An alias inside the container to its
        // own name therefore finds no anchor, or an earlier node with that name, and cannot form a
        // cycle.
        open.push_back(Open{doc.events_.size(), anchor ? anchor : ""});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        out.type = e.type == YAML_SEQUENCE_END_EVENT ? YamlEvent::Type::SeqEnd : YamlEvent::Type::MapEnd;
        Open o = std::move(open.back());
        open.pop_back();
        // The start event links to the index this end event is about to take.
        doc.events_[o.start].link = doc.events_.size();
        if (!o.anchor.empty()) anchors[o.anchor] = o.start;
        break;
      }
      default: continue;
    }
    doc.events_.push_back(std::move(out));
  }
  // An empty stream gets a single default event, so index 0 is always valid.
  if (doc.events_.empty()) doc.events_.push_back(YamlEvent{});
  doc.text_size_ = text.size();
  return doc;
}

std::size_t YamlDocument::node_end(std::size_t i) const {
  const YamlEvent& e = events_[i];
  // For `{a: 1}` the events are MapStart (link 3), the scalar a, the scalar 1 and MapEnd, so
  // node_end(0) is 4. Any other event ends one step later.
  if (e.type == YamlEvent::Type::SeqStart || e.type == YamlEvent::Type::MapStart) return e.link + 1;
  return i + 1;
}

// ---- Reading --------------------------------------------------------------------------------

YamlSource::YamlSource(const YamlDocument& doc, unsigned depth_limit)
    : doc_(doc), depth_limit_(depth_limit), budget_(doc.text_size()) {}

std::expected<std::size_t, ReadError> YamlSource::resolve() {
  // Remembers the result for the current cursor, so a peek followed by a read on the same alias
  // counts its jumps only once.
  if (cur_ == memo_from_) return memo_to_;
  auto i = follow(cur_);
  if (!i) return i;
  memo_from_ = cur_;
  memo_to_ = *i;
  return i;
}

// Each alias followed is one jump; more than 100 per event of the document fail.
std::expected<std::size_t, ReadError> YamlSource::follow(std::size_t at) {
  const auto& ev = doc_.events();
  while (ev[at].type == YamlEvent::Type::Alias) {
    // jumps_ adds up over the whole read, not per chain.
    if (++jumps_ > 100 * static_cast<std::uint64_t>(doc_.event_count())) {
      ReadError e = error(std::string(msg::kRepetitionLimit));
      attach(e, at, node_path(frames_.size()));
      return std::unexpected(std::move(e));
    }
    at = ev[at].link;
  }
  return at;
}

bool YamlSource::replaying() const {
  // True when the cursor is on an alias, or when the innermost container was entered by replay.
  return doc_.events()[cur_].type == YamlEvent::Type::Alias || (!frames_.empty() && frames_.back().replayed);
}

std::expected<void, ReadError> YamlSource::count_node(std::size_t at, bool replayed) {
  // nodes_ also adds up over the whole read, allowing 101 nodes per event in the document.
  if (++nodes_ > 101 * static_cast<std::uint64_t>(doc_.event_count()) || !budget_.spend(doc_.events()[at], replayed)) {
    ReadError e = error(std::string(msg::kRepetitionLimit));
    attach(e, at, node_path(frames_.size()));
    return std::unexpected(std::move(e));
  }
  return {};
}

void YamlSource::consume(std::size_t resolved) {
  last_node_ = resolved;
  // From an alias, only the alias event is passed, because its target lies elsewhere. Otherwise
  // the whole resolved node is passed.
  cur_ = doc_.events()[cur_].type == YamlEvent::Type::Alias ? cur_ + 1 : doc_.node_end(resolved);
}

// Map frames add their last key and sequence frames add count-1, since count goes up before the
// child is read. Map key a, then element 3, then key b gives "a[2].b". An empty path is ".".
std::string YamlSource::node_path(std::size_t frames) const {
  std::string out;
  for (std::size_t i = 0; i < frames && i < frames_.size(); ++i) {
    const Frame& f = frames_[i];
    if (f.map) {
      if (!out.empty()) out.push_back('.');
      out += f.key;
    } else {
      out += fmt::format("[{}]", f.count == 0 ? 0 : f.count - 1);
    }
  }
  return out.empty() ? "." : out;
}

void YamlSource::attach(ReadError& e, std::size_t event, std::string path) const {
  // The first location given to an error stays; later calls leave it as it is.
  if (e.located) return;
  const YamlEvent& ev = doc_.events()[event];
  e.syntax = Syntax::Yaml;
  e.located = true;
  e.node_path = std::move(path);
  e.mark = ev.offset == 0 ? Mark{} : ev.mark;
}

std::string YamlSource::describe_node(std::size_t at) const {
  const YamlEvent& e = doc_.events()[at];
  // Any locally tagged node is described as "enum", whatever its kind.
  if (e.has_local_tag()) return "enum";
  switch (e.type) {
    case YamlEvent::Type::SeqStart: return "sequence";
    case YamlEvent::Type::MapStart: return "map";
    case YamlEvent::Type::Empty: return "Option value";
    default: return msg::describe(yaml_scalar_value(e), Syntax::Yaml);
  }
}

std::expected<Shape, ReadError> YamlSource::peek() {
  VANTRO_TRY_ASSIGN(auto r, resolve());
  const YamlEvent& e = doc_.events()[r];
  // A local tag takes priority over the node's own kind.
  if (e.has_local_tag()) return Shape::Tagged;
  switch (e.type) {
    case YamlEvent::Type::Empty: return Shape::Empty;
    case YamlEvent::Type::SeqStart: return Shape::Seq;
    case YamlEvent::Type::MapStart: return Shape::Map;
    default: break;
  }
  // A plain, untagged empty scalar is Empty, unlike "~", which is Null.
  if (e.style == YamlEvent::Style::Plain && e.tag.empty() && e.text.empty()) return Shape::Empty;
  switch (yaml_scalar_value(e).kind()) {
    case Value::Kind::Null: return Shape::Null;
    case Value::Kind::Bool: return Shape::Bool;
    case Value::Kind::U64:
    case Value::Kind::I64: return Shape::Integer;
    case Value::Kind::F64: return Shape::Float;
    default: return Shape::String;
  }
}

void YamlSource::take_empty() {
  // If the alias cannot be resolved, nothing is consumed and no error is reported.
  if (auto r = resolve()) consume(*r);
}

// The optional-value rule: a null (plain null word or empty, !!null with a null word, an empty
// document, also through an alias) is absent.
std::expected<bool, ReadError> YamlSource::take_absent() {
  VANTRO_TRY_ASSIGN(auto r, resolve());
  const YamlEvent& e = doc_.events()[r];
  bool absent = false;
  if (e.type == YamlEvent::Type::Empty) {
    absent = true;
  } else if (e.type == YamlEvent::Type::Scalar && e.style == YamlEvent::Style::Plain) {
    if (e.tag.empty()) {
      absent = e.text.empty() || is_null_word(e.text);
    } else if (e.tag == kYamlNullTag) {
      // "!!null abc" is refused, while a quoted "null" is simply not absent.
      if (!is_null_word(e.text)) {
        // Carries no position of its own: the enclosing record's node gives it.
        return std::unexpected(error(msg::invalid_value(msg::describe_string(e.text), "null")));
      }
      absent = true;
    }
  }
  if (absent) consume(r);
  return absent;
}

std::expected<Value, ReadError> YamlSource::buffer_node(std::size_t at, std::size_t depth, bool replayed) {
  const auto& ev = doc_.events();
  // Once set, replayed stays true for the whole subtree, so every node below an alias is charged
  // to the budget.
  replayed = replayed || ev[at].type == YamlEvent::Type::Alias;
  VANTRO_TRY_ASSIGN(auto followed, follow(at));
  at = followed;
  VANTRO_TRY(count_node(at, replayed));
  const YamlEvent& e = ev[at];
  // Locally tagged nodes cannot be buffered, including nodes nested inside the subtree.
  if (e.has_local_tag()) {
    ReadError err = error(std::string(kTaggedInBuffer));
    attach(err, at, node_path(frames_.size()));
    return std::unexpected(std::move(err));
  }
  Value out;
  switch (e.type) {
    case YamlEvent::Type::Empty: out = Value::null(); break;
    case YamlEvent::Type::Scalar: out = yaml_scalar_value(e); break;
    case YamlEvent::Type::SeqStart:
    case YamlEvent::Type::MapStart: {
      if (depth >= depth_limit_) {
        ReadError err = error(std::string(msg::kRecursionLimit));
        attach(err, at, node_path(frames_.size()));
        return std::unexpected(std::move(err));
      }
      bool map = e.type == YamlEvent::Type::MapStart;
      Seq items;
      Map entries;
      std::size_t i = at + 1;
      while (i < e.link) {
        // Map keys are buffered as Values too, so a key like `1` stays U64.
        auto k = buffer_node(i, depth + 1, replayed);
        if (!k) return k;
        // A child reached through an alias takes up one event here, whatever its target's size.
        i = ev[i].type == YamlEvent::Type::Alias ? i + 1 : doc_.node_end(i);
        if (!map) {
          items.push_back(std::move(*k));
          continue;
        }
        auto v = buffer_node(i, depth + 1, replayed);
        if (!v) return v;
        i = ev[i].type == YamlEvent::Type::Alias ? i + 1 : doc_.node_end(i);
        entries.push_back(Entry{std::move(*k), std::move(*v)});
      }
      out = map ? Value::map(std::move(entries)) : Value::seq(std::move(items));
      break;
    }
    default: break;
  }
  out.set_mark(e.mark);
  return out;
}

std::expected<Value, ReadError> YamlSource::buffer() {
  VANTRO_TRY_ASSIGN(auto r, resolve());
  // Depth starts at the number of open frames, so buffered nesting counts against the same limit
  // as entered containers.
  auto v = buffer_node(r, frames_.size(), replaying());
  if (!v) return v;
  consume(r);
  return v;
}

std::expected<void, ReadError> YamlSource::skip() {
  VANTRO_TRY_ASSIGN(auto r, resolve());
  if (auto c = count_node(r, false); !c) return c;  // passed over, never copied
  consume(r);
  return {};
}

std::expected<bool, ReadError> YamlSource::read_bool() {
  VANTRO_TRY_ASSIGN(auto r, resolve());
  const YamlEvent& e = doc_.events()[r];
  // Plain text, or a literal block tagged !!bool, is accepted, so a quoted "true" is refused.
  bool scalar_form = e.type == YamlEvent::Type::Scalar &&
                     (e.style == YamlEvent::Style::Plain || (e.style == YamlEvent::Style::Literal && e.tag == kYamlBoolTag));
  int b = scalar_form ? bool_word(e.text) : -1;
  if (b < 0) return std::unexpected(invalid_type("a boolean"));
  VANTRO_TRY(count_node(r, replaying()));
  consume(r);
  return b == 1;
}

std::expected<std::string, ReadError> YamlSource::read_string(std::string_view expected) {
  VANTRO_TRY_ASSIGN(auto r, resolve());
  const YamlEvent& e = doc_.events()[r];
  // Any scalar style is read as text, so plain 12 gives "12". Only containers are refused.
  if (e.type != YamlEvent::Type::Scalar && e.type != YamlEvent::Type::Empty)
    return std::unexpected(invalid_type(expected));
  VANTRO_TRY(count_node(r, replaying()));
  std::string s = e.text;
  consume(r);
  return s;
}

std::expected<Value, ReadError> YamlSource::read_number(std::string_view expected) {
  VANTRO_TRY_ASSIGN(auto r, resolve());
  const YamlEvent& e = doc_.events()[r];
  // Quoted numbers type as strings and fail the check below, as do locally tagged scalars.
  if (e.type != YamlEvent::Type::Scalar || e.has_local_tag()) return std::unexpected(invalid_type(expected));
  Value v = yaml_scalar_value(e);
  if (!v.is_number()) return std::unexpected(invalid_type(expected));
  VANTRO_TRY(count_node(r, replaying()));
  consume(r);
  return v;
}

std::expected<std::size_t, ReadError> YamlSource::read_variant(std::span<const std::string_view> names, VariantUse use,
                                                               std::string_view collection_expected) {
  VANTRO_TRY_ASSIGN(auto r, resolve());
  const YamlEvent& e = doc_.events()[r];
  std::string_view name;
  if (e.type == YamlEvent::Type::Scalar) {
    // A string enum may be written as a local tag on an empty or null value: `!name ~`.
    bool tag_form = use == VariantUse::Enum && e.has_local_tag() && e.tag.size() > 1 &&
                    e.style == YamlEvent::Style::Plain && (e.text.empty() || is_null_word(e.text));
    name = tag_form ? std::string_view(e.tag).substr(1) : std::string_view(e.text);
  } else if (e.type != YamlEvent::Type::Empty) {
    return std::unexpected(invalid_type(use == VariantUse::Tag ? std::string_view("variant identifier") : collection_expected));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      VANTRO_TRY(count_node(r, replaying()));
      consume(r);
      return i;
    }
  }
  ReadError err = error(msg::unknown_variant(name, names));
  attach(err, r, node_path(frames_.size()));
  return std::unexpected(std::move(err));
}

std::expected<void, ReadError> YamlSource::enter() {
  VANTRO_TRY_ASSIGN(auto r, resolve());
  if (frames_.size() >= depth_limit_) {
    ReadError e = error(std::string(msg::kRecursionLimit));
    attach(e, r, node_path(frames_.size()));
    return std::unexpected(std::move(e));
  }
  if (auto c = count_node(r, replaying()); !c) return c;
  const YamlEvent& e = doc_.events()[r];
  // The resume point is where leave returns to: after the alias when the cursor is on one,
  // otherwise after the container.
  std::size_t resume = doc_.events()[cur_].type == YamlEvent::Type::Alias ? cur_ + 1 : doc_.node_end(r);
  // replaying() runs while cur_ still points at a possible alias, which is why it comes before
  // cur_ moves to the first child.
  frames_.push_back(Frame{e.type == YamlEvent::Type::MapStart, r, resume, 0, {}, replaying()});
  cur_ = r + 1;
  return {};
}

std::expected<std::optional<Key>, ReadError> YamlSource::next_key() {
  Frame& f = frames_.back();
  // An alias is never a MapEnd, so this check needs no resolve.
  if (doc_.events()[cur_].type == YamlEvent::Type::MapEnd) return std::optional<Key>();
  VANTRO_TRY_ASSIGN(auto r, resolve());
  VANTRO_TRY(count_node(r, replaying()));
  key_node_ = r;
  const YamlEvent& e = doc_.events()[r];
  consume(r);
  ++f.count;
  if (e.type == YamlEvent::Type::Scalar) {
    f.key = e.text;
    Key key{Key::Kind::Text, e.text, 0, {}, {}};
    Value typed = yaml_scalar_value(e);
    // Keys that are numbers or bools also carry their typed value, so the key `1` is Text "1" plus
    // U64 1.
    if (typed.is_number() || typed.kind() == Value::Kind::Bool) key.buffered = std::move(typed);
    return key;
  }
  // Non-scalar keys show as "?" in paths, and consume has already passed the whole key node.
  f.key = "?";
  return Key{Key::Kind::Other, {}, 0, describe_node(r), {}};
}

std::expected<bool, ReadError> YamlSource::next_element() {
  Frame& f = frames_.back();
  if (doc_.events()[cur_].type == YamlEvent::Type::SeqEnd) return false;
  // Incremented before the element is read, so the first element appears in paths as [0].
  ++f.count;
  return true;
}

void YamlSource::leave() {
  // Jumps to resume however many children were read, so unread children are skipped without being
  // counted.
  cur_ = frames_.back().resume;
  frames_.pop_back();
}

ReadError YamlSource::invalid_type(std::string_view expected) {
  std::size_t at = cur_;
  // If resolving fails, the error describes the unresolved cursor instead.
  if (auto r = resolve()) at = *r;
  ReadError e = error(msg::invalid_type(describe_node(at), expected));
  attach(e, at, node_path(frames_.size()));
  return e;
}

ReadError YamlSource::key_error(std::string message) {
  ReadError e = error(std::move(message));
  // Placed at the key node, with a path that leaves out the innermost frame's key.
  attach(e, key_node_, node_path(frames_.size() - 1));
  return e;
}

void YamlSource::locate_container(ReadError& e) {
  if (frames_.empty()) return;
  // Placed at the container's start event, with the path of its parent.
  attach(e, frames_.back().node, node_path(frames_.size() - 1));
}

void YamlSource::locate_last(ReadError& e) { attach(e, last_node_, node_path(frames_.size())); }

// Captures the cursor and path so locate_at can place an error there later.
Source::Here YamlSource::here() { return Here{cur_, node_path(frames_.size())}; }

void YamlSource::locate_at(ReadError& e, const Here& h) { attach(e, h.index, h.node_path); }

}  // namespace vantro::document

// ---- Generic values -------------------------------------------------------------------------

namespace vantro::document {
namespace {

class GenericReader {
 public:
  // Builds a YamlGeneric tree recursively. It applies the same depth, jump, node and budget limits
  // as YamlSource, but with its own counters, and builds each node's path as it goes.
  GenericReader(const YamlDocument& doc, unsigned depth_limit)
      : doc_(doc), depth_limit_(depth_limit), budget_(doc.text_size()) {}

  std::expected<YamlGeneric, ReadError> node(std::size_t at, std::size_t depth, const std::string& path,
                                             bool replayed = false) {
    const auto& ev = doc_.events();
    replayed = replayed || ev[at].type == YamlEvent::Type::Alias;
    while (ev[at].type == YamlEvent::Type::Alias) {
      if (++jumps_ > 100 * static_cast<std::uint64_t>(doc_.event_count())) return fail(kRepetition, at, path);
      at = ev[at].link;
    }
    if (++nodes_ > 101 * static_cast<std::uint64_t>(doc_.event_count()) || !budget_.spend(ev[at], replayed))
      return fail(kRepetition, at, path);
    const YamlEvent& e = ev[at];
    YamlGeneric out;
    if (e.type == YamlEvent::Type::Empty) return out;
    if (e.type == YamlEvent::Type::Scalar) {
      // The tag is cleared on a copy so the content gets its type. "!Foo 12" becomes Tagged "Foo"
      // wrapping U64 12.
      YamlEvent plain = e;
      if (e.has_local_tag()) plain.tag.clear();
      out = scalar(plain);
    } else {
      if (depth >= depth_limit_) return fail(std::string(msg::kRecursionLimit), at, path);
      bool map = e.type == YamlEvent::Type::MapStart;
      out.kind = map ? YamlGeneric::Kind::Map : YamlGeneric::Kind::Seq;
      std::size_t i = at + 1;
      // String keys are checked through this set. Other keys are compared one by one against the
      // entries already read.
      std::unordered_set<std::string> text_keys;
      auto next = [&](std::size_t j) { return ev[j].type == YamlEvent::Type::Alias ? j + 1 : doc_.node_end(j); };
      for (std::uint64_t index = 0; i < e.link; ++index) {
        if (!map) {
          // The root "." adds nothing, so the first element of the root is "[0]" and the first
          // element under "a" is "a[0]".
          auto item = node(i, depth + 1, fmt::format("{}[{}]", path == "." ? "" : path, index), replayed);
          if (!item) return item;
          out.items.push_back(std::move(*item));
          i = next(i);
          continue;
        }
        auto key = node(i, depth + 1, path, replayed);
        if (!key) return key;
        bool repeated = false;
        if (key->kind == YamlGeneric::Kind::String) {
          repeated = !text_keys.insert(key->text).second;
        } else {
          for (auto& entry : out.entries) repeated = repeated || entry.first == *key;
        }
        // The error is placed at the key's own event.
        if (repeated) return fail(duplicate_text(*key), i, path);
        // Only string keys extend the path; any other key keeps the parent's path.
        std::string child = key->kind == YamlGeneric::Kind::String
                                ? (path == "." ? key->text : path + "." + key->text)
                                : path;
        i = next(i);
        auto value = node(i, depth + 1, child, replayed);
        if (!value) return value;
        out.entries.emplace_back(std::move(*key), std::move(*value));
        i = next(i);
      }
    }
    if (e.has_local_tag()) {
      YamlGeneric tagged;
      tagged.kind = YamlGeneric::Kind::Tagged;
      // "!Foo" gives "Foo", while a lone "!" keeps "!".
      tagged.text = e.tag == "!" ? e.tag : e.tag.substr(1);
      if (tagged.text.empty()) return fail("empty YAML tag is not allowed", at, path);
      tagged.items.push_back(std::move(out));
      return tagged;
    }
    return out;
  }

 private:
  static constexpr std::string_view kRepetition = msg::kRepetitionLimit;

  // A null leaves the kind at its default.
  static YamlGeneric scalar(const YamlEvent& e) {
    Value v = yaml_scalar_value(e);
    YamlGeneric out;
    switch (v.kind()) {
      case Value::Kind::Null: break;
      case Value::Kind::Bool: out.kind = YamlGeneric::Kind::Bool; out.b = v.as_bool(); break;
      case Value::Kind::U64: out.kind = YamlGeneric::Kind::U64; out.u = v.as_u64(); break;
      case Value::Kind::I64: out.kind = YamlGeneric::Kind::I64; out.i = v.as_i64(); break;
      case Value::Kind::F64: out.kind = YamlGeneric::Kind::F64; out.f = v.as_f64(); break;
      default: out.kind = YamlGeneric::Kind::String; out.text = std::string(v.text()); break;
    }
    return out;
  }

  static std::string duplicate_text(const YamlGeneric& key) {
    switch (key.kind) {
      case YamlGeneric::Kind::Null: return "duplicate entry with null key";
      case YamlGeneric::Kind::Bool: return fmt::format("duplicate entry with key `{}`", key.b);
      case YamlGeneric::Kind::U64: return fmt::format("duplicate entry with key {}", key.u);
      case YamlGeneric::Kind::I64: return fmt::format("duplicate entry with key {}", key.i);
      case YamlGeneric::Kind::F64: return fmt::format("duplicate entry with key {}", display::float_debug(key.f));
      case YamlGeneric::Kind::String: return "duplicate entry with key " + display::quoted(key.text);
      default: return "duplicate entry in YAML map";
    }
  }

  std::unexpected<ReadError> fail(std::string_view message, std::size_t at, const std::string& path) const {
    const YamlEvent& ev = doc_.events()[at];
    ReadError e = yaml_error(std::string(message), ev.mark, ev.offset);
    e.node_path = path;
    return std::unexpected(std::move(e));
  }

  const YamlDocument& doc_;
  unsigned depth_limit_;
  std::uint64_t jumps_ = 0, nodes_ = 0;
  ExpansionBudget budget_;
};

}  // namespace

std::expected<YamlGeneric, ReadError> read_yaml_generic(std::string_view text, unsigned depth_limit) {
  // Turns any failure caught by base::guard into a ReadError, with separate messages for running
  // out of memory and for other failures.
  return base::guard(
      [](const base::Failure& f) {
        return std::unexpected(ReadError::plain(f.kind == base::Failure::Kind::OutOfMemory
                                                    ? "out of memory while reading the document"
                                                    : "internal failure while reading the document"));
      },
      [&]() -> std::expected<YamlGeneric, ReadError> {
        VANTRO_TRY_ASSIGN(auto doc, YamlDocument::parse(text, depth_limit));
        GenericReader reader(doc, depth_limit);
        // Parsing and reading share the same depth limit. Reading starts at event 0 with the path
        // ".".
        return reader.node(0, 0, ".");
      });
}

}  // namespace vantro::document
