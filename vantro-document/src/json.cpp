/*
 * Parses JSON text into Value trees, or steps over values without building them, using a cursor
 * pos_ over the borrowed input text. read_value_with_depth stamps each value with its starting
 * line and column, then read_value_at dispatches on the first byte and recurses into objects and
 * arrays through begin_object, next_key and next_element. skip_value walks the same grammar with
 * an explicit stack of expected closing brackets instead of recursion. peek is the only place
 * whitespace is skipped, and it keeps line_ and line_start_ current for value marks, while error
 * positions are worked out from a byte offset by mark_at. Strings without escapes come back as
 * views into the input; escaped ones are decoded into the shared scratch_ buffer, which holds only
 * the most recent one.
 */
#include "vantro/document/json.hpp"

#include "vantro/base/utf8.hpp"
#include "vantro/base/try.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

namespace vantro::document {
namespace {

// Messages for input that ends inside a value, string, object or list; each reader picks the one
// for the construct it is in.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";

// Only the four JSON whitespace bytes count; a form feed or vertical tab is not skipped and then
// fails as an unexpected character.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that end the fast scan of a string: quote, backslash and control characters.
const std::array<bool, 256>& string_stops() {
  // Built once, on the first call, as a function-local static. Bytes 0x80 and above are not stops,
  // so multi-byte UTF-8 runs are copied through as they are.
  static const std::array<bool, 256> t = [] {
    std::array<bool, 256> s{};
    for (int i = 0; i < 0x20; ++i) s[static_cast<std::size_t>(i)] = true;
    s['"'] = true;
    s['\\'] = true;
    return s;
  }();
  return t;
}

}  // namespace

// The depth is capped at 4096 whatever the caller asks, which also bounds the recursion of
// read_value_at.
JsonReader::JsonReader(std::string_view text, unsigned depth_limit)
    : text_(text), depth_left_(std::min(depth_limit, 4096u)) {}

Mark JsonReader::mark_at(std::size_t point) const {
  point = std::min(point, text_.size());
  auto begin = text_.begin();
  auto end = begin + static_cast<std::ptrdiff_t>(point);
  auto lines = static_cast<std::uint32_t>(std::count(begin, end, '\n'));
  auto last = std::string_view(text_.data(), point).rfind('\n');
  std::size_t column = last == std::string_view::npos ? point : point - last - 1;
  return Mark{lines + 1, static_cast<std::uint32_t>(column)};
}

// Builds a fully located error, so a later locate call leaves it unchanged.
ReadError JsonReader::error_at(std::size_t point, std::string message) const {
  ReadError e = ReadError::plain(std::move(message));
  e.syntax = Syntax::Json;
  e.mark = mark_at(point);
  e.located = true;
  return e;
}

// Keeps a location already set, so the innermost position survives while the error propagates
// outward; otherwise the current cursor is used.
void JsonReader::locate(ReadError& e) const {
  if (e.located) return;
  e.syntax = Syntax::Json;
  e.mark = mark_at(pos_);
  e.located = true;
}

// Skips whitespace and returns the next byte as 0 to 255 without consuming it, or -1 at the end.
// Strings refuse raw control characters, so every raw newline in valid input passes through here
// and line_ stays accurate.
int JsonReader::peek() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) {
    if (text_[pos_] == '\n') {
      ++line_;
      line_start_ = pos_ + 1;
    }
    ++pos_;
  }
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

std::expected<void, ReadError> JsonReader::finish() {
  // Only whitespace may follow the top-level value; anything else is reported at the first extra
  // byte.
  if (peek() >= 0) return std::unexpected(error_at(pos_ + 1, "trailing characters"));
  return {};
}

// Consumes the closing bracket only when it is next; anything else is left for the caller.
void JsonReader::step_over_close(char close) {
  if (peek() == static_cast<unsigned char>(close)) ++pos_;
}

// pos_ stands on the first letter. For 'n' the default-constructed v is returned. Bytes after the
// word are not checked here, so "truex" reads true and the 'x' fails in whatever reads next.
std::expected<Value, ReadError> JsonReader::read_literal() {
  std::string_view word;
  Value v;
  switch (pos_ < text_.size() ? text_[pos_] : '\0') {
    case 't': word = "true"; v = Value::boolean(true); break;
    case 'f': word = "false"; v = Value::boolean(false); break;
    case 'n': word = "null"; break;
    default: return std::unexpected(error_at(pos_ + 1, "expected ident"));
  }
  ++pos_;
  for (std::size_t i = 1; i < word.size(); ++i, ++pos_) {
    if (pos_ >= text_.size()) return std::unexpected(error_here(std::string(kEofValue)));
    if (text_[pos_] != word[i]) return std::unexpected(error_at(pos_ + 1, "expected ident"));
  }
  return v;
}

// Numbers: integers without fraction or exponent are held exactly when they fit 64 bits; every
// other number is the double nearest to its text (std::from_chars rounds correctly), which also
// keeps the integer its text stands for when that is a whole number in the integer classes' range
// ("9007199254740993.0", "9.007199254740993e15"). A magnitude beyond the largest double fails with
// "number out of range"; one below the smallest subnormal gives zero.
namespace {

// sig x 10^exponent as an integer in the integer classes' range (-2^63 to 2^64 - 1), if it is one.
std::optional<ExactInteger> whole_number(std::uint64_t sig, std::int64_t exponent, bool negative) {
  // Zero is whole for any exponent; returning at once also avoids stepping through a huge exponent
  // such as the one in "0e2000000000".
  if (sig == 0) return ExactInteger{};
  // A non-zero significand has at most 19 trailing zeros, and 20 more digits pass 2^64.
  for (; exponent < 0; ++exponent) {
    if (sig % 10 != 0) return std::nullopt;
    sig /= 10;
  }
  for (; exponent > 0; --exponent) {
    if (sig > std::numeric_limits<std::uint64_t>::max() / 10) return std::nullopt;
    sig *= 10;
  }
  // -2^63 is the lowest allowed negative value, so a negative magnitude may be one more than the
  // positive limit.
  if (negative && sig > (std::uint64_t{1} << 63)) return std::nullopt;
  return ExactInteger{sig, negative && sig != 0};
}

}  // namespace

// Collects up to 64 bits of significant digits in sig with a decimal exponent while scanning,
// validates the JSON grammar itself, then lets std::from_chars produce the double. Digits that no
// longer fit in sig move into the exponent (integer part) or are dropped (fraction); dropped
// records whether any non-zero digit was lost.
std::expected<Value, ReadError> JsonReader::read_number() {
  const std::size_t n = text_.size();
  bool negative = false;
  if (pos_ < n && text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  // A lone "-" at the end of the input.
  if (pos_ >= n) return std::unexpected(error_here(std::string(kEofValue)));
  const std::size_t begin = pos_;
  std::uint64_t sig = 0;
  std::int64_t exponent = 0;
  bool overflow = false;
  bool dropped = false;  // a non-zero digit left out of `sig`
  // A leading zero may not be followed by another digit, so "01" fails at the '1', while "0",
  // "0.5" and "0e3" are accepted.
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < n && is_digit(text_[pos_])) return std::unexpected(error_at(pos_ + 1, "invalid number"));
  } else if (is_digit(text_[pos_])) {
    while (pos_ < n && is_digit(text_[pos_])) {
      auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Checks sig * 10 + d before computing it. For "18446744073709551616" (2^64), sig
      // 1844674407370955161 exceeds (2^64 - 1 - 6) / 10 = 1844674407370955160, so the last 6 is
      // dropped and exponent becomes 1.
      if (!overflow && sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      if (overflow) {
        ++exponent;
        dropped = dropped || d != 0;
      } else {
        sig = sig * 10 + d;
      }
      ++pos_;
    }
  } else {
    return std::unexpected(error_at(pos_ + 1, "invalid number"));
  }
  // An integer part too long for 64 bits can only be held as a double.
  bool is_float = overflow;
  if (pos_ < n && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= n) return std::unexpected(error_here(std::string(kEofValue)));
    if (!is_digit(text_[pos_])) return std::unexpected(error_at(pos_ + 1, "invalid number"));
    while (pos_ < n && is_digit(text_[pos_])) {
      auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
      if (!overflow && sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      // Fraction digits lower the exponent only while they are kept in sig; once sig is full they
      // change nothing but dropped.
      if (!overflow) {
        sig = sig * 10 + d;
        --exponent;
      } else {
        dropped = dropped || d != 0;
      }
      ++pos_;
    }
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    bool positive_exp = true;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) {
      positive_exp = text_[pos_] == '+';
      ++pos_;
    }
    if (pos_ >= n) return std::unexpected(error_here(std::string(kEofValue)));
    if (!is_digit(text_[pos_])) return std::unexpected(error_at(pos_ + 1, "invalid number"));
    std::int32_t written = 0;
    bool exp_overflow = false;
    while (pos_ < n && is_digit(text_[pos_])) {
      int d = text_[pos_] - '0';
      // The written exponent is capped at int32 range; beyond it the result is settled without
      // from_chars.
      if (!exp_overflow && written > (std::numeric_limits<std::int32_t>::max() - d) / 10) exp_overflow = true;
      if (!exp_overflow) written = written * 10 + d;
      ++pos_;
    }
    // "1e9999999999" fails as out of range, while "1e-9999999999" and "0e9999999999" give zero,
    // keeping the sign of the text.
    if (exp_overflow) {
      if (positive_exp && sig != 0) return std::unexpected(error_here("number out of range"));
      return Value::f64(negative ? -0.0 : 0.0);
    }
    exponent = positive_exp ? exponent + written : exponent - written;
  }
  // Non-negative integers are u64 and negative ones i64. "-0" and negatives below -2^63 have no
  // integer form and become doubles, so "-0" reads as -0.0. For -2^63, 0 - sig wraps to exactly
  // INT64_MIN.
  if (!is_float) {
    if (!negative) return Value::u64(sig);
    if (sig != 0 && sig <= (std::uint64_t{1} << 63)) return Value::i64(static_cast<std::int64_t>(0 - sig));
    return Value::f64(-static_cast<double>(sig));
  }
  double f = 0;
  const char* first = text_.data() + begin;
  // Parsing starts after any '-', which the code applies afterwards, and the scanned span must be
  // consumed whole.
  const auto [end, ec] = std::from_chars(first, text_.data() + pos_, f);
  // from_chars reports both overflow and underflow this way.
  if (ec == std::errc::result_out_of_range) {
    // Out of range both ways: the significand's digits and the decimal exponent tell which.
    std::int64_t magnitude = exponent;
    // magnitude is the decimal exponent of the leading digit: "1e400" gives 400 and fails,
    // "1e-400" gives -400 and becomes 0.
    for (std::uint64_t s = sig; s >= 10; s /= 10) ++magnitude;
    if (magnitude > 0) return std::unexpected(error_here("number out of range"));
    f = 0;
  } else if (ec != std::errc() || end != text_.data() + pos_) {
    return std::unexpected(error_here("invalid number"));
  }
  // The exact integer is only attempted when every non-zero digit reached sig; "2.50e1" gives sig
  // 250 with exponent -1, which is 25.
  return Value::f64(negative ? -f : f, dropped ? std::nullopt : whole_number(sig, exponent, negative));
}

// Two paths. If the closing quote comes before any escape or control byte, out views the input
// directly and *borrowed is set true. Otherwise the plain prefix is copied into scratch_ and the
// rest is decoded there, so out views scratch_ and stays valid only until the next string is
// parsed. borrowed may be null.
std::expected<void, ReadError> JsonReader::parse_string_body(bool* borrowed, std::string_view& out) {
  // Stands after the opening quote.
  const auto& stops = string_stops();
  const std::size_t n = text_.size();
  std::size_t start = pos_;
  while (pos_ < n && !stops[static_cast<unsigned char>(text_[pos_])]) ++pos_;
  if (pos_ >= n) return std::unexpected(error_here(std::string(kEofString)));
  if (text_[pos_] == '"') {
    out = text_.substr(start, pos_ - start);
    ++pos_;
    if (borrowed) *borrowed = true;
    return {};
  }
  scratch_.assign(text_.data() + start, pos_ - start);
  // Advances past each digit before checking it, and fails on a non-hex digit or on the end of the
  // input inside the four digits.
  auto hex4 = [&]() -> std::expected<std::uint32_t, ReadError> {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= n) return std::unexpected(error_here(std::string(kEofString)));
      int h = hex_value(text_[pos_]);
      ++pos_;
      if (h < 0) return std::unexpected(error_here("invalid escape"));
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return v;
  };
  for (;;) {
    if (pos_ >= n) return std::unexpected(error_here(std::string(kEofString)));
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      break;
    }
    // Raw bytes below 0x20 must be written as escapes inside a string.
    if (static_cast<unsigned char>(c) < 0x20) {
      ++pos_;
      return std::unexpected(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c != '\\') {
      // Copies the whole plain run up to the next quote, backslash or control byte at once instead
      // of byte by byte.
      std::size_t run = pos_;
      while (pos_ < n && !stops[static_cast<unsigned char>(text_[pos_])]) ++pos_;
      scratch_.append(text_.data() + run, pos_ - run);
      continue;
    }
    ++pos_;
    if (pos_ >= n) return std::unexpected(error_here(std::string(kEofString)));
    char e = text_[pos_++];
    switch (e) {
      case '"': scratch_.push_back('"'); break;
      case '\\': scratch_.push_back('\\'); break;
      case '/': scratch_.push_back('/'); break;
      case 'b': scratch_.push_back('\b'); break;
      case 'f': scratch_.push_back('\f'); break;
      case 'n': scratch_.push_back('\n'); break;
      case 'r': scratch_.push_back('\r'); break;
      case 't': scratch_.push_back('\t'); break;
      case 'u': {
        VANTRO_TRY_ASSIGN(auto first, hex4());
        std::uint32_t cp = first;
        if (cp >= 0xDC00 && cp <= 0xDFFF)
          return std::unexpected(error_here("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          for (char want : {'\\', 'u'}) {
            if (pos_ >= n) return std::unexpected(error_here(std::string(kEofString)));
            if (text_[pos_++] != want) return std::unexpected(error_here("unexpected end of hex escape"));
          }
          auto second = hex4();
          if (!second) return std::unexpected(second.error());
          if (*second < 0xDC00 || *second > 0xDFFF)
            return std::unexpected(error_here("lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        utf8::append(scratch_, static_cast<char32_t>(cp));
        break;
      }
      default: return std::unexpected(error_here("invalid escape"));
    }
  }
  // The view stays valid only until the next string read reuses scratch_; callers that keep it
  // must copy it first.
  out = scratch_;
  if (borrowed) *borrowed = false;
  return {};
}

std::expected<std::string_view, ReadError> JsonReader::read_string(bool* borrowed) {
  // Callers call this only with pos_ on the opening quote.
  ++pos_;  // opening quote
  std::string_view out;
  VANTRO_TRY(parse_string_body(borrowed, out));
  return out;
}

std::expected<void, ReadError> JsonReader::skip_string() {
  ++pos_;
  std::string_view ignored;
  // No borrowed flag is wanted; the decoded text is discarded.
  return parse_string_body(nullptr, ignored);
}

std::expected<void, ReadError> JsonReader::begin_object() {
  // A depth limit of 3 lets two containers nest: depth_left_ goes 3 to 2 to 1, and a third opening
  // bracket fails. The counter is not restored here.
  if (depth_left_ <= 1) return std::unexpected(error_at(pos_ + 1, std::string(msg::kRecursionLimit)));
  --depth_left_;
  ++pos_;
  return {};
}

// Arrays and objects share one depth budget and one way of consuming the opening bracket.
std::expected<void, ReadError> JsonReader::begin_array() { return begin_object(); }

// The caller sets first to true before the first call. Returns false after consuming '}'; returns
// true with the key read and pos_ just past ':', leaving the value for the caller. key views the
// input or scratch_ as read_string describes.
std::expected<bool, ReadError> JsonReader::next_key(bool& first, std::string_view& key, bool* borrowed) {
  int c = peek();
  if (c < 0) return std::unexpected(error_here(std::string(kEofObject)));
  if (c == '}') {
    ++pos_;
    return false;
  }
  if (!first) {
    // After the first entry a comma is required, and a comma directly before '}' is refused.
    if (c != ',') return std::unexpected(error_at(pos_ + 1, "expected `,` or `}`"));
    ++pos_;
    c = peek();
    if (c < 0) return std::unexpected(error_here(std::string(kEofValue)));
    if (c == '}') return std::unexpected(error_at(pos_ + 1, "trailing comma"));
  }
  first = false;
  if (c != '"') return std::unexpected(error_at(pos_ + 1, "key must be a string"));
  VANTRO_TRY_ASSIGN(auto k, read_string(borrowed));
  key = k;
  // Remembers where the key ended, before the colon, for later use by the reader.
  key_end_ = pos_;
  c = peek();
  if (c < 0) return std::unexpected(error_here(std::string(kEofObject)));
  if (c != ':') return std::unexpected(error_at(pos_ + 1, "expected `:`"));
  ++pos_;
  return true;
}

// Same protocol as next_key, but a true result consumes nothing of the element itself.
std::expected<bool, ReadError> JsonReader::next_element(bool& first) {
  int c = peek();
  if (c < 0) return std::unexpected(error_here(std::string(kEofList)));
  if (c == ']') {
    ++pos_;
    return false;
  }
  if (!first) {
    if (c != ',') return std::unexpected(error_at(pos_ + 1, "expected `,` or `]`"));
    ++pos_;
    c = peek();
    if (c < 0) return std::unexpected(error_here(std::string(kEofValue)));
    if (c == ']') return std::unexpected(error_at(pos_ + 1, "trailing comma"));
  }
  first = false;
  return true;
}

std::expected<Value, ReadError> JsonReader::read_buffered() { return read_value_with_depth(); }

std::expected<Value, ReadError> JsonReader::read_value_with_depth() {
  int c = peek();
  if (c < 0) return std::unexpected(error_here(std::string(kEofValue)));
  // The mark is taken after peek has skipped whitespace, so it points at the value's first byte
  // with a 1-based column.
  const Mark start{line_, static_cast<std::uint32_t>(pos_ - line_start_ + 1)};
  auto r = read_value_at(c);
  if (r) r->set_mark(start);
  return r;
}

std::expected<Value, ReadError> JsonReader::read_value_at(int c) {
  switch (c) {
    case '"': {
      bool borrowed = false;
      VANTRO_TRY_ASSIGN(auto s, read_string(&borrowed));
      // A borrowed view avoids a copy; a decoded string must be copied out of scratch_ before the
      // next string overwrites it.
      return borrowed ? Value::borrowed(s) : Value::string(std::string(s));
    }
    case '{': {
      VANTRO_TRY(begin_object());
      Map entries;
      bool first = true;
      std::string_view key;
      bool borrowed = false;
      for (;;) {
        auto more = next_key(first, key, &borrowed);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        // The key is turned into a Value before the value is read, since reading the value may
        // reuse scratch_.
        Value k = borrowed ? Value::borrowed(key) : Value::string(std::string(key));
        VANTRO_TRY_ASSIGN(auto v, read_value_with_depth());
        // Entries stay in text order, and repeated keys are kept as separate entries.
        entries.push_back(Entry{std::move(k), std::move(v)});
      }
      end_container();
      return Value::map(std::move(entries));
    }
    case '[': {
      VANTRO_TRY(begin_array());
      Seq items;
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        VANTRO_TRY_ASSIGN(auto v, read_value_with_depth());
        items.push_back(std::move(v));
      }
      end_container();
      return Value::seq(std::move(items));
    }
    case 't':
    case 'f':
    case 'n': return read_literal();
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) return read_number();
      return std::unexpected(error_at(pos_ + 1, "expected value"));
  }
}

// Checks the same grammar and depth limit as read_value_at without building values. Each round
// reads one value; an opening bracket that is not immediately closed pushes its closer and loops
// for the first inner value. After a scalar or closed container, the inner loop consumes commas
// and closing brackets until either another value is due or the stack is empty.
std::expected<void, ReadError> JsonReader::skip_value() {
  std::vector<char> open;  // closing brackets still expected, innermost last
  for (;;) {
    // A value is expected here.
    int c = peek();
    if (c < 0) return std::unexpected(error_here(std::string(kEofValue)));
    bool opened = false;
    // open.size() containers are already open, so this refuses the same nesting that begin_object
    // would after open.size() decrements.
    if ((c == '{' || c == '[') && depth_left_ <= open.size() + 1)
      return std::unexpected(error_at(pos_ + 1, std::string(msg::kRecursionLimit)));
    if (c == '{') {
      ++pos_;
      int d = peek();
      if (d < 0) return std::unexpected(error_here(std::string(kEofObject)));
      if (d == '}') {
        ++pos_;
      } else {
        // The first key is read here because next_key with first false would demand a comma.
        if (d != '"') return std::unexpected(error_at(pos_ + 1, "key must be a string"));
        if (auto r = skip_string(); !r) return r;
        int e = peek();
        if (e < 0) return std::unexpected(error_here(std::string(kEofObject)));
        if (e != ':') return std::unexpected(error_at(pos_ + 1, "expected `:`"));
        ++pos_;
        open.push_back('}');
        opened = true;
      }
    } else if (c == '[') {
      ++pos_;
      int d = peek();
      if (d < 0) return std::unexpected(error_here(std::string(kEofList)));
      if (d == ']') {
        ++pos_;
      } else {
        open.push_back(']');
        opened = true;
      }
    } else if (c == '"') {
      if (auto r = skip_string(); !r) return r;
    } else if (c == 't' || c == 'f' || c == 'n') {
      VANTRO_TRY(read_literal());
    } else if (c == '-' || is_digit(static_cast<char>(c))) {
      VANTRO_TRY(read_number());
    } else {
      return std::unexpected(error_at(pos_ + 1, "expected value"));
    }
    // An opened container goes straight to reading its first value.
    if (opened) continue;
    // After a value: close brackets until another value is expected.
    bool want_value = false;
    while (!open.empty() && !want_value) {
      char close = open.back();
      // Only later entries reach this loop, so a comma is always required before them.
      bool first = false;
      if (close == '}') {
        std::string_view key;
        auto more = next_key(first, key);
        if (!more) return std::unexpected(more.error());
        if (*more) {
          want_value = true;
        } else {
          open.pop_back();
        }
      } else {
        auto more = next_element(first);
        if (!more) return std::unexpected(more.error());
        if (*more) {
          want_value = true;
        } else {
          open.pop_back();
        }
      }
    }
    // The stack emptied without wanting another value: the outermost value is complete.
    if (!want_value) return {};
  }
}

// Reads exactly one value and refuses anything but whitespace after it.
std::expected<Value, ReadError> parse_json(std::string_view text, unsigned depth_limit) {
  JsonReader reader(text, depth_limit);
  auto v = reader.read_buffered();
  if (!v) return v;
  VANTRO_TRY(reader.finish());
  return v;
}

}  // namespace vantro::document
