// The pattern parser: Perl syntax with named groups (?P<n>...) and (?<n>...), non-capturing
// groups, inline flags (i, m, s, U, u, x), counted repetitions, \x{...}, \p{...} classes from ICU,
// nested classes with && -- ~~, POSIX classes, and Unicode or byte mode. Groups are parsed with an
// explicit stack; class nesting and group nesting share the nesting limit.
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <cctype>

#include <fmt/format.h>

#include "regex_syntax.hpp"
#include "vantro/base/try.hpp"
#include "vantro/base/utf8.hpp"

namespace vexil::syntax {

// Indexes the table by the enumerator value, so the order of the names must follow the Look
// enumeration.
const char* look_name(Look l) {
  static const char* const names[] = {
      "Start", "End", "StartLF", "EndLF", "StartCRLF", "EndCRLF",
      "WordAscii", "WordAsciiNegate", "WordUnicode", "WordUnicodeNegate",
      "WordStartAscii", "WordEndAscii", "WordStartUnicode", "WordEndUnicode",
      "WordStartHalfAscii", "WordEndHalfAscii", "WordStartHalfUnicode", "WordEndHalfUnicode"};
  return names[static_cast<int>(l)];
}

namespace {

using icu::UnicodeSet;

// Current inline flags, going by their uses below: i folds case, m turns ^ and $ into line
// anchors, s lets the dot match newline, U swaps greediness, u selects Unicode rather than byte
// mode, and x skips whitespace and # comments between tokens.
struct Flags {
  bool i = false, m = false, s = false, U = false, u = true, x = false;
};

// One open group on the explicit stack. alts holds the node ids of each branch seen so far, atoms
// are appended to the last branch, and close_frame turns the whole frame into a single node.
struct Frame {
  Flags outer;                                   // flags to restore at ")"
  std::vector<std::vector<std::uint32_t>> alts;  // each a concatenation
  bool capture = false;
  std::optional<std::string> name;
  bool is_root = false;
  // Lets an unclosed group be reported at the offset of its opening parenthesis.
  std::size_t open_pos = 0;
};

// A single pass over pat_ that appends nodes to tree_ and refers to them by index. frames_[0] is
// the root frame for the whole pattern, and each group frame saves flags_ so they can be restored
// when it closes.
class Parser {
 public:
  // Only u is taken from the config; the other flags start off.
  Parser(std::string_view p, const Config& c) : pat_(p), cfg_(c) { flags_.u = c.unicode; }

  Result<Tree> run();

 private:
  std::unexpected<VexilError> error(std::string what) const {
    return std::unexpected(VexilError(VexilError::Kind::Syntax, fmt::format("regex parse error at offset {}: {}", pos_, what)));
  }
  bool eof() const { return pos_ >= pat_.size(); }
  char peek() const { return pat_[pos_]; }
  // substr clamps the length, so near the end of the pattern this compares a shorter piece and is
  // simply false.
  bool at(std::string_view s) const { return pat_.substr(pos_, s.size()) == s; }
  Result<char32_t> next_char();
  void skip_verbose();

  std::uint32_t add(Node n) {
    tree_.nodes.push_back(std::move(n));
    return static_cast<std::uint32_t>(tree_.nodes.size() - 1);
  }
  std::uint32_t add_set(const UnicodeSet& set, bool bytes);
  Result<std::uint32_t> add_class(UnicodeSet set, bool fold, bool negate, bool bytes);
  Result<std::uint32_t> add_literal_char(char32_t c);
  Result<void> push_atom(std::uint32_t id);

  Result<void> parse_group_open();
  Result<void> parse_group_close();
  Result<void> parse_repetition();
  Result<void> parse_escape();
  Result<UnicodeSet> parse_class(std::size_t depth);
  Result<UnicodeSet> parse_class_union(std::size_t depth);
  // A class escape at pos_ (after the backslash): \d \w \s (negatable) or \p{..}.
  Result<std::optional<UnicodeSet>> parse_perl_or_property(char c);
  // The value of a hexadecimal escape, pos_ just after its letter: "{" 1 to 8 digits "}", or
  // exactly `fixed_digits` digits (2 after \x, 4 after \u, 8 after \U).
  Result<char32_t> parse_hex(int fixed_digits);
  Result<UnicodeSet> property(std::string_view name, bool negate);
  UnicodeSet perl_class(char c) const;
  std::uint32_t close_frame(Frame& f);

  std::string_view pat_;
  Config cfg_;
  std::size_t pos_ = 0;
  Flags flags_;
  Tree tree_;
  std::vector<Frame> frames_;
  // Set only by parse_repetition and cleared by pushing an atom, by '|' and by '(', so an operator
  // directly after a repetition can be rejected.
  bool last_was_repetition_ = false;
  // Capture names seen so far, used to reject duplicates.
  std::vector<std::string> names_;
};

// A truncated or malformed UTF-8 sequence at pos_ is reported before decoding; otherwise one
// scalar is decoded and pos_ moves past it.
Result<char32_t> Parser::next_char() {
  const auto scan = vantro::utf8::scan_char(pat_.substr(pos_));
  if (!scan.complete) return error("pattern is not valid UTF-8");
  std::size_t i = pos_;
  const char32_t c = vantro::utf8::next(pat_, i);
  pos_ = i;
  return c;
}

// A comment is skipped up to its newline, and the next pass of the loop consumes that newline as
// whitespace.
void Parser::skip_verbose() {
  if (!flags_.x) return;
  while (!eof()) {
    const char c = peek();
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++pos_;
    } else if (c == '#') {
      while (!eof() && peek() != '\n') ++pos_;
    } else {
      break;
    }
  }
}

// Copies the set's ranges into a class node. Unicode sets have had their surrogates removed, so a
// set spanning D000 to E0FF arrives as D000-D7FF and E000-E0FF and is stored as the single range
// D000-E0FF.
std::uint32_t Parser::add_set(const UnicodeSet& set, bool bytes) {
  Node n;
  n.kind = bytes ? Node::Kind::ClassBytes : Node::Kind::ClassUnicode;
  for (int32_t r = 0; r < set.getRangeCount(); ++r) {
    const auto lo = static_cast<char32_t>(set.getRangeStart(r)), hi = static_cast<char32_t>(set.getRangeEnd(r));
    // Scalar-value ranges: one that stops below the surrogates and one that resumes after them are
    // a single range.
    if (!bytes && !n.ranges.empty() && n.ranges.back().second == 0xD7FF && lo == 0xE000) {
      n.ranges.back().second = hi;
    } else {
      n.ranges.emplace_back(lo, hi);
    }
  }
  return add(std::move(n));
}

// Adds the other-case ASCII letter for each letter present and leaves everything else alone. For
// example, {a, 1} becomes {a, A, 1}.
UnicodeSet ascii_fold(const UnicodeSet& in) {
  UnicodeSet out(in);
  for (char32_t c = 'a'; c <= 'z'; ++c) {
    if (in.contains(static_cast<UChar32>(c))) out.add(static_cast<UChar32>(c - 32));
    if (in.contains(static_cast<UChar32>(c - 32))) out.add(static_cast<UChar32>(c));
  }
  return out;
}

// Folds, then complements, then clamps to the mode's range. In byte mode the result is limited to
// 00 to FF, and with cfg_.utf8 set any byte from 80 to FF is an error. In Unicode mode surrogates
// are removed.
Result<std::uint32_t> Parser::add_class(UnicodeSet set, bool fold, bool negate, bool bytes) {
  if (fold) {
    if (bytes) {
      set = ascii_fold(set);
    } else {
      set.closeOver(USET_CASE_INSENSITIVE);
      // Case closure can add multi-character strings, which a class node cannot hold.
      set.removeAllStrings();
    }
  }
  if (negate) {
    if (bytes) {
      set.complement(0, 0xFF);
    } else {
      set.complement();
    }
  }
  if (bytes) {
    set.retain(0, 0xFF);
    if (cfg_.utf8 && set.containsSome(0x80, 0xFF)) return error("pattern can match invalid UTF-8");
  } else {
    set.remove(0xD800, 0xDFFF);
  }
  return add_set(set, bytes);
}

// Under i, a character that has other cases becomes a class node; for example, (?i)a gives the
// class {A, a}. Otherwise, or when folding adds nothing, it becomes a literal holding its UTF-8
// encoding.
Result<std::uint32_t> Parser::add_literal_char(char32_t c) {
  if (flags_.i) {
    UnicodeSet s(static_cast<UChar32>(c), static_cast<UChar32>(c));
    const bool bytes = !flags_.u;
    if (bytes) {
      s = ascii_fold(s);
    } else {
      s.closeOver(USET_CASE_INSENSITIVE);
      s.removeAllStrings();
    }
    if (s.size() > 1) {
      if (bytes && c > 0x7F) {
        // Non-ASCII literal in byte mode: not folded.
      } else {
        return add_set(s, bytes && c <= 0x7F);
      }
    }
  }
  Node n;
  n.kind = Node::Kind::Literal;
  vantro::utf8::append(n.literal, c);
  return add(std::move(n));
}

// Appends to the last branch of the innermost open group.
Result<void> Parser::push_atom(std::uint32_t id) {
  frames_.back().alts.back().push_back(id);
  last_was_repetition_ = false;
  return {};
}

// An empty branch becomes a default-constructed node, a one-atom branch is used as it is, and a
// longer branch becomes a Concat. Two or more branches become an Alternation, and a capturing
// frame wraps the body. For example, (a|) gives Capture(Alternation(a, empty)).
std::uint32_t Parser::close_frame(Frame& f) {
  std::vector<std::uint32_t> branches;
  for (auto& alt : f.alts) {
    if (alt.empty()) {
      branches.push_back(add(Node{}));
    } else if (alt.size() == 1) {
      branches.push_back(alt[0]);
    } else {
      Node n;
      n.kind = Node::Kind::Concat;
      n.children = std::move(alt);
      branches.push_back(add(std::move(n)));
    }
  }
  std::uint32_t body;
  if (branches.size() == 1) {
    body = branches[0];
  } else {
    Node n;
    n.kind = Node::Kind::Alternation;
    n.children = std::move(branches);
    body = add(std::move(n));
  }
  if (!f.capture) return body;
  Node c;
  c.kind = Node::Kind::Capture;
  c.name = f.name;
  c.children = {body};
  return add(std::move(c));
}

// Handles a plain capture, a named capture, a non-capturing group with optional flags such as
// (?i:...), and a bare flag group such as (?i). The flags in force before the group are saved in
// f.outer before any change.
Result<void> Parser::parse_group_open() {
  const std::size_t open = pos_;
  ++pos_;  // '('
  Frame f;
  f.outer = flags_;
  f.open_pos = open;
  if (at("?")) {
    ++pos_;
    // These forms are rejected right after '?', before they could be read as flags or names.
    if (at("=") || at("!") || at("<=") || at("<!"))
      return error("look-around, including look-ahead and look-behind, is not supported");
    if (at("P=") || at("P>")) return error("backreferences are not supported");
    // A bare '<' is reached only after '<=' and '<!' have been rejected above.
    if (at("P<") || at("<")) {
      pos_ += at("P<") ? 2 : 1;
      const std::size_t start = pos_;
      while (!eof() && peek() != '>') ++pos_;
      if (eof()) return error("unclosed capture group name");
      std::string name(pat_.substr(start, pos_ - start));
      ++pos_;
      if (name.empty()) return error("empty capture group name");
      auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
      // A name starts with a letter or underscore, and later characters may also be digits, '.',
      // '[' or ']'. So a.b[0] is accepted and 1a is not.
      if (!(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return error("invalid capture group name");
      for (char c : name)
        if (!word(c) && c != '.' && c != '[' && c != ']') return error("invalid capture group name");
      for (const auto& n : names_)
        if (n == name) return error(fmt::format("duplicate capture group name {}", name));
      names_.push_back(name);
      f.capture = true;
      f.name = std::move(name);
    } else {
      Flags nf = flags_;
      // negate is set after '-', any records a flag since the start or since the '-', and neg_seen
      // records that a '-' appeared. So (?) is an empty flag group, (?-) and (?i-) are negation
      // without flags, and (?:...) is a group with no flags.
      bool negate = false, any = false, neg_seen = false;
      while (true) {
        if (eof()) return error("unclosed group flags");
        const char c = peek();
        ++pos_;
        if (c == ')' || c == ':') {
          if (negate && !any) return error("flag negation without any flags");
          if (c == ')') {
            if (!any && !neg_seen) return error("empty flag group");
            // A bare flag group changes flags_ in place and opens no frame, so the change lasts
            // until the enclosing group closes and restores its saved flags.
            flags_ = nf;
            return {};
          }
          break;
        }
        bool* slot = nullptr;
        switch (c) {
          case 'i': slot = &nf.i; break;
          case 'm': slot = &nf.m; break;
          case 's': slot = &nf.s; break;
          case 'U': slot = &nf.U; break;
          case 'u': slot = &nf.u; break;
          case 'x': slot = &nf.x; break;
          case '-':
            if (neg_seen) return error("repeated flag negation");
            neg_seen = negate = true;
            any = false;
            continue;
          default:
            return error(fmt::format("unrecognized flag '{}'", c));
        }
        *slot = !negate;
        any = true;
      }
      f.capture = false;
      flags_ = nf;
    }
  } else {
    f.capture = true;
  }
  // The root frame counts toward the limit. With nest_limit 2, one group opens, but a second group
  // nested inside it fails.
  if (frames_.size() + 1 > cfg_.nest_limit) return error(fmt::format("exceeds the nesting limit of {}", cfg_.nest_limit));
  f.alts.emplace_back();
  frames_.push_back(std::move(f));
  last_was_repetition_ = false;
  return {};
}

Result<void> Parser::parse_group_close() {
  // A size of 1 means only the root frame is open, so this ')' has nothing to close.
  if (frames_.size() <= 1) return error("unopened group");
  ++pos_;
  Frame f = std::move(frames_.back());
  frames_.pop_back();
  flags_ = f.outer;
  const std::uint32_t id = close_frame(f);
  return push_atom(id);
}

// Applies to the last atom of the current branch and replaces its id with a Repetition node that
// wraps it.
Result<void> Parser::parse_repetition() {
  auto& concat = frames_.back().alts.back();
  const char op = peek();
  std::uint32_t min = 0;
  std::optional<std::uint32_t> max;
  if (op == '{') {
    // A brace always opens a counted repetition {n}, {n,} or {n,m}; a literal brace is written \{.
    if (concat.empty()) return error("repetition operator missing expression");
    std::size_t p = pos_ + 1;
    auto number = [&](std::uint64_t& v) {
      const std::size_t s = p;
      v = 0;
      while (p < pat_.size() && std::isdigit(static_cast<unsigned char>(pat_[p]))) {
        // Each number is capped at 2^40 as its digits are read, so the multiplication cannot
        // overflow, and any count of 0xFFFFFFFF or more is rejected below.
        v = std::min<std::uint64_t>(v * 10 + static_cast<std::uint64_t>(pat_[p] - '0'), 1ull << 40);
        ++p;
      }
      return p > s;
    };
    std::uint64_t a = 0, b = 0;
    const bool has_a = number(a);
    bool has_comma = false, has_b = false;
    if (p < pat_.size() && pat_[p] == ',') {
      has_comma = true;
      ++p;
      has_b = number(b);
    }
    if (p >= pat_.size()) return error("unclosed counted repetition");
    if (pat_[p] != '}') return error("invalid counted repetition: expected a decimal number, ',' or '}'");
    // {,5} fails with a hint to write {0,5}, while {} and {,} fail without one.
    if (!has_a) {
      const std::string_view written = pat_.substr(pos_, p + 1 - pos_);
      if (has_comma && has_b)
        return error(fmt::format("counted repetition {} has no minimum; write {{0,{}}} for at most {} repetitions", written, b, b));
      return error(fmt::format("counted repetition {} has no minimum", written));
    }
    if (a >= 0xFFFFFFFFull || (has_b && b >= 0xFFFFFFFFull)) return error("repetition count too large");
    min = static_cast<std::uint32_t>(a);
    // {3} gives min and max of 3, {3,} leaves max empty for no upper bound, and {3,5} gives 3 to
    // 5.
    if (!has_comma) {
      max = min;
    } else if (has_b) {
      max = static_cast<std::uint32_t>(b);
      if (*max < min) return error("invalid repetition range: the minimum is above the maximum");
    }
    pos_ = p + 1;
  } else {
    // * allows 0 or more, + allows 1 or more, and ? allows 0 or 1.
    ++pos_;
    if (op == '+') min = 1;
    if (op == '?') max = 1;
  }
  // The brace path has already checked this, so here it matters for *, + and ?.
  if (concat.empty()) return error("repetition operator missing expression");
  if (last_was_repetition_) return error("nested repetition operator");
  bool greedy = true;
  if (!eof() && peek() == '?') {
    greedy = false;
    ++pos_;
  }
  // With U set the trailing ? has the opposite meaning, so a* is lazy and a*? is greedy.
  if (flags_.U) greedy = !greedy;
  Node n;
  n.kind = Node::Kind::Repetition;
  n.min = min;
  n.max = max;
  n.greedy = greedy;
  n.children = {concat.back()};
  concat.back() = add(std::move(n));
  last_was_repetition_ = true;
  return {};
}

// Returns the positive set for d, s or w whatever the letter's case, and callers complement it for
// the upper-case escapes. In byte mode the sets are ASCII, and s is \t through \r plus space.
UnicodeSet Parser::perl_class(char c) const {
  const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  UErrorCode st = U_ZERO_ERROR;
  UnicodeSet s;
  if (!flags_.u) {
    if (lower == 'd') s.add('0', '9');
    if (lower == 's') {
      s.add('\t', '\r');
      s.add(' ');
    }
    if (lower == 'w') {
      s.add('0', '9');
      s.add('A', 'Z');
      s.add('a', 'z');
      s.add('_');
    }
    return s;
  }
  if (lower == 'd') s.applyIntPropertyValue(UCHAR_GENERAL_CATEGORY_MASK, U_GC_ND_MASK, st);
  if (lower == 's') s.applyIntPropertyValue(UCHAR_WHITE_SPACE, 1, st);
  if (lower == 'w') {
    s.applyPattern(icu::UnicodeString(u"[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]"), st);
  }
  return s;
}

// Accepts name, ^name (negated), name=value or name:value, and name!=value (negated). The
// negations cancel each other, so \P{^Greek} equals \p{Greek}. An error message quotes the spec
// exactly as written.
Result<UnicodeSet> Parser::property(std::string_view spec, bool negate) {
  std::string name(spec), value;
  if (!name.empty() && name[0] == '^') {
    negate = !negate;
    name.erase(0, 1);
  }
  if (auto ne = name.find("!="); ne != std::string::npos) {
    negate = !negate;
    value = name.substr(ne + 2);
    name = name.substr(0, ne);
  } else if (auto eq = name.find_first_of("=:"); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  UnicodeSet s;
  UErrorCode st = U_ZERO_ERROR;
  if (name.empty()) return error("empty Unicode property name");
  s.applyPropertyAlias(icu::UnicodeString::fromUTF8(name), icu::UnicodeString::fromUTF8(value), st);
  if (U_FAILURE(st)) return error(fmt::format("unrecognized Unicode property {}", std::string(spec)));
  if (negate) s.complement();
  s.remove(0xD800, 0xDFFF);
  return s;
}

// When c starts no class escape, returns an empty optional without moving pos_, so callers can try
// other escapes. Upper-case d, s and w are complemented within the mode's range: every scalar
// value except surrogates, or 00 to FF in byte mode.
Result<std::optional<UnicodeSet>> Parser::parse_perl_or_property(char c) {
  switch (c) {
    case 'd': case 'D': case 's': case 'S': case 'w': case 'W': {
      ++pos_;
      UnicodeSet s = perl_class(c);
      if (std::isupper(static_cast<unsigned char>(c))) {
        if (flags_.u) {
          s.complement();
          s.remove(0xD800, 0xDFFF);
        } else {
          s.complement(0, 0xFF);
        }
      }
      return std::optional<UnicodeSet>(std::move(s));
    }
    case 'p': case 'P': {
      ++pos_;
      if (!flags_.u) return error("Unicode classes are not allowed when Unicode mode is off");
      if (eof()) return error("incomplete Unicode class escape");
      std::string_view name;
      // A braced name runs to the next '}'. Without braces, the single UTF-8 character after the
      // letter is the name, as in \pL.
      if (peek() == '{') {
        const std::size_t close = pat_.find('}', pos_);
        if (close == std::string_view::npos) return error("unclosed Unicode class name");
        name = pat_.substr(pos_ + 1, close - pos_ - 1);
        pos_ = close + 1;
      } else {
        const auto scan = vantro::utf8::scan_char(pat_.substr(pos_));
        if (!scan.complete) return error("pattern is not valid UTF-8");
        name = pat_.substr(pos_, scan.valid);
        pos_ += scan.valid;
      }
      VANTRO_TRY_ASSIGN(auto s, property(name, c == 'P'));
      return std::optional<UnicodeSet>(std::move(s));
    }
    default:
      return std::optional<UnicodeSet>();
  }
}

// The braced form takes 1 to 8 digits, so the value fits in 32 bits; for example, \x{1F600} gives
// 0x1F600. The unbraced form needs exactly fixed_digits digits, so \x41 is 'A' and \x4 fails. The
// value must be at most 10FFFF and outside D800 to DFFF, in byte mode as well.
Result<char32_t> Parser::parse_hex(int fixed_digits) {
  std::uint64_t v = 0;
  if (!eof() && peek() == '{') {
    const std::size_t close = pat_.find('}', pos_);
    if (close == std::string_view::npos) return error("unclosed hexadecimal escape");
    const std::string_view digits = pat_.substr(pos_ + 1, close - pos_ - 1);
    if (digits.empty() || digits.size() > 8) return error("invalid hexadecimal escape");
    for (char d : digits) {
      if (!std::isxdigit(static_cast<unsigned char>(d))) return error("invalid hexadecimal digit");
      v = v * 16 + static_cast<std::uint64_t>(std::isdigit(static_cast<unsigned char>(d)) ? d - '0' : (std::tolower(d) - 'a' + 10));
    }
    pos_ = close + 1;
  } else {
    for (int k = 0; k < fixed_digits; ++k) {
      if (eof() || !std::isxdigit(static_cast<unsigned char>(peek()))) return error("invalid hexadecimal escape");
      const char d = peek();
      v = v * 16 + static_cast<std::uint64_t>(std::isdigit(static_cast<unsigned char>(d)) ? d - '0' : (std::tolower(d) - 'a' + 10));
      ++pos_;
    }
  }
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return error("hexadecimal escape is not a Unicode scalar value");
  return static_cast<char32_t>(v);
}

// The fixed digit count of the hexadecimal escape letter x, u or U.
int hex_digits(char letter) { return letter == 'x' ? 2 : letter == 'u' ? 4 : 8; }

// A single-character escape (after the backslash) or nothing.
std::optional<char32_t> simple_escape(char c) {
  // Any other ASCII character that is not a letter or digit escapes to itself, as in \. or \{.
  switch (c) {
    case 'a': return 0x07;
    case 'f': return 0x0C;
    case 't': return 0x09;
    case 'n': return 0x0A;
    case 'r': return 0x0D;
    case 'v': return 0x0B;
    default: break;
  }
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x80 && !std::isalnum(u)) return static_cast<char32_t>(c);
  return std::nullopt;
}

// Tries class escapes first, then assertions, hex escapes, \Q and \E, then digits, and last the
// simple escapes. Under i, only \p and \P classes are case-folded here; \d, \s and \w are left as
// they are.
Result<void> Parser::parse_escape() {
  ++pos_;  // '\'
  if (eof()) return error("incomplete escape sequence");
  const char c = peek();
  VANTRO_TRY_ASSIGN(auto cls, parse_perl_or_property(c));
  if (cls) {
    VANTRO_TRY_ASSIGN(auto id, add_class(std::move(*cls), flags_.i && (c == 'p' || c == 'P'), false, !flags_.u));
    return push_atom(id);
  }
  auto look = [&](Look l) {
    Node n;
    n.kind = Node::Kind::Look;
    n.look = l;
    return push_atom(add(std::move(n)));
  };
  switch (c) {
    case 'A': ++pos_; return look(Look::Start);
    case 'z': ++pos_; return look(Look::End);
    case 'b':
    case 'B': {
      ++pos_;
      const bool u = flags_.u;
      // Only \b takes a braced kind. After \B a '{' is left in place for the main loop.
      if (c == 'b' && !eof() && peek() == '{') {
        const std::size_t close = pat_.find('}', pos_);
        if (close == std::string_view::npos) return error("unclosed word boundary");
        const std::string_view kind = pat_.substr(pos_ + 1, close - pos_ - 1);
        pos_ = close + 1;
        if (kind == "start") return look(u ? Look::WordStartUnicode : Look::WordStartAscii);
        if (kind == "end") return look(u ? Look::WordEndUnicode : Look::WordEndAscii);
        if (kind == "start-half") return look(u ? Look::WordStartHalfUnicode : Look::WordStartHalfAscii);
        if (kind == "end-half") return look(u ? Look::WordEndHalfUnicode : Look::WordEndHalfAscii);
        return error("unrecognized word boundary");
      }
      if (c == 'b') return look(u ? Look::WordUnicode : Look::WordAscii);
      return look(u ? Look::WordUnicodeNegate : Look::WordAsciiNegate);
    }
    case 'u':
    case 'U': {
      ++pos_;
      VANTRO_TRY_ASSIGN(char32_t v, parse_hex(c == 'u' ? 4 : 8));
      VANTRO_TRY_ASSIGN(auto id, add_literal_char(v));
      return push_atom(id);
    }
    case 'x': {
      ++pos_;
      VANTRO_TRY_ASSIGN(char32_t v, parse_hex(2));
      // In Unicode mode, or for values up to 7F, \x yields a code point that add_literal_char
      // encodes as UTF-8. In byte mode, \x80 to \xFF yields one raw byte that is not case-folded.
      if (!flags_.u && v > 0x7F) {
        // Byte mode: \xHH is the raw byte.
        if (cfg_.utf8) return error("pattern can match invalid UTF-8");
        if (v > 0xFF) return error("hexadecimal escape above \\xFF in byte mode");
        Node n;
        n.kind = Node::Kind::Literal;
        n.literal.push_back(static_cast<char>(v));
        return push_atom(add(std::move(n)));
      }
      VANTRO_TRY_ASSIGN(auto id, add_literal_char(v));
      return push_atom(id);
    }
    // Everything up to the next \E, or to the end of the pattern if there is none, becomes one
    // literal atom per character, folded under i and with x-mode whitespace kept. So \Qab\E*
    // repeats only b.
    case 'Q': {
      ++pos_;
      std::size_t end = pat_.find("\\E", pos_);
      if (end == std::string_view::npos) end = pat_.size();
      while (pos_ < end) {
        VANTRO_TRY_ASSIGN(char32_t ch, next_char());
        VANTRO_TRY_ASSIGN(auto id, add_literal_char(ch));
        VANTRO_TRY(push_atom(id));
      }
      // When \E is missing, end is the pattern size, and min keeps pos_ from passing the end.
      pos_ = std::min(pat_.size(), end + 2);
      return {};
    }
    case 'E':
      ++pos_;
      return {};
    default:
      break;
  }
  // \0 is rejected as octal, and \1 to \9 as backreferences.
  if (c >= '0' && c <= '9') return error(c == '0' ? "octal escapes are not supported" : "backreferences are not supported");
  if (auto ch = simple_escape(c)) {
    ++pos_;
    VANTRO_TRY_ASSIGN(auto id, add_literal_char(*ch));
    return push_atom(id);
  }
  return error("unrecognized escape sequence");
}

// Stops at ']' or an operator only after at least one item, so a leading ']' is read as a literal.
// An item is a POSIX class, a nested class, a class escape, or a single character that may start a
// range.
Result<UnicodeSet> Parser::parse_class_union(std::size_t depth) {
  // Items up to "]" or a set operator; pos_ is at the first item.
  UnicodeSet set;
  bool first = true;
  while (true) {
    if (eof()) return error("unclosed character class");
    if (!first && peek() == ']') return set;
    if (!first && (at("&&") || at("--") || at("~~"))) return set;
    std::optional<char32_t> lo;
    if (peek() == '[') {
      if (at("[:")) {
        // The search runs to the next ':]' anywhere later in the pattern. If there is none, '[:'
        // is parsed as a nested class instead.
        const std::size_t close = pat_.find(":]", pos_ + 2);
        if (close != std::string_view::npos) {
          std::string_view name = pat_.substr(pos_ + 2, close - pos_ - 2);
          bool neg = false;
          if (!name.empty() && name[0] == '^') {
            neg = true;
            name.remove_prefix(1);
          }
          UnicodeSet p;
          auto range = [&](char a, char b) { p.add(a, b); };
          // POSIX classes are ASCII in both modes, and only the negated form is complemented over
          // the mode's full range.
          if (name == "alnum") { range('0', '9'); range('A', 'Z'); range('a', 'z'); }
          else if (name == "alpha") { range('A', 'Z'); range('a', 'z'); }
          else if (name == "ascii") range(0, 0x7F);
          else if (name == "blank") { range('\t', '\t'); range(' ', ' '); }
          else if (name == "cntrl") { range(0, 0x1F); range(0x7F, 0x7F); }
          else if (name == "digit") range('0', '9');
          else if (name == "graph") range('!', '~');
          else if (name == "lower") range('a', 'z');
          else if (name == "print") range(' ', '~');
          else if (name == "punct") { range('!', '/'); range(':', '@'); range('[', '`'); range('{', '~'); }
          else if (name == "space") { range('\t', '\r'); range(' ', ' '); }
          else if (name == "upper") range('A', 'Z');
          else if (name == "word") { range('0', '9'); range('A', 'Z'); range('a', 'z'); range('_', '_'); }
          else if (name == "xdigit") { range('0', '9'); range('A', 'F'); range('a', 'f'); }
          else return error("invalid POSIX class name");
          if (neg) {
            if (flags_.u) {
              p.complement();
              p.remove(0xD800, 0xDFFF);
            } else {
              p.complement(0, 0xFF);
            }
          }
          set.addAll(p);
          pos_ = close + 2;
          first = false;
          continue;
        }
      }
      // A nested class is one level deeper toward the nesting limit.
      VANTRO_TRY_ASSIGN(auto inner, parse_class(depth + 1));
      set.addAll(inner);
      first = false;
      continue;
    }
    if (peek() == '\\') {
      ++pos_;
      if (eof()) return error("incomplete escape sequence");
      const char c = peek();
      VANTRO_TRY_ASSIGN(auto cls, parse_perl_or_property(c));
      if (cls) {
        // Class escapes are added as they are, and folding is applied later to the whole class.
        set.addAll(*cls);
        first = false;
        continue;
      }
      if (c == 'x' || c == 'u' || c == 'U') {
        ++pos_;
        VANTRO_TRY_ASSIGN(char32_t v, parse_hex(hex_digits(c)));
        lo = v;
      } else if (auto ch = simple_escape(c)) {
        ++pos_;
        lo = *ch;
      } else {
        return error("unrecognized escape sequence in character class");
      }
    } else {
      VANTRO_TRY_ASSIGN(char32_t ch, next_char());
      lo = ch;
    }
    first = false;
    // A range lo-hi, unless "-" is last in the class.
    if (!eof() && peek() == '-' && pos_ + 1 < pat_.size() && pat_[pos_ + 1] != ']' && !at("--")) {
      ++pos_;
      char32_t hi;
      if (peek() == '\\') {
        ++pos_;
        if (eof()) return error("incomplete escape sequence");
        const char c = peek();
        if (c == 'x' || c == 'u' || c == 'U') {
          ++pos_;
          VANTRO_TRY_ASSIGN(hi, parse_hex(hex_digits(c)));
        } else if (auto ch = simple_escape(c)) {
          ++pos_;
          hi = *ch;
        } else {
          return error("invalid range boundary in character class");
        }
      } else if (peek() == '[') {
        return error("invalid range boundary in character class");
      } else {
        VANTRO_TRY_ASSIGN(hi, next_char());
      }
      // For example, [z-a] is an error.
      if (hi < *lo) return error("invalid character class range: the start is above the end");
      set.add(static_cast<UChar32>(*lo), static_cast<UChar32>(hi));
    } else {
      set.add(static_cast<UChar32>(*lo));
    }
  }
}

// depth counts open classes, starting at 1 for a top-level one, and is added to the open groups
// for the limit. Operators combine strictly left to right with no precedence: [a-z--aeiou&&a-m] is
// ([a-z] minus the vowels) intersected with a-m.
Result<UnicodeSet> Parser::parse_class(std::size_t depth) {
  if (frames_.size() + depth > cfg_.nest_limit) return error(fmt::format("exceeds the nesting limit of {}", cfg_.nest_limit));
  ++pos_;  // '['
  bool negate = false;
  if (!eof() && peek() == '^') {
    negate = true;
    ++pos_;
  }
  UnicodeSet set;
  // "]" or "-" first is a literal.
  if (!eof() && (peek() == ']' || peek() == '-')) {
    set.add(static_cast<UChar32>(peek()));
    ++pos_;
    if (!eof() && peek() != ']' && !(at("&&") || at("--") || at("~~"))) {
      VANTRO_TRY_ASSIGN(auto rest, parse_class_union(depth));
      set.addAll(rest);
    }
  } else {
    VANTRO_TRY_ASSIGN(set, parse_class_union(depth));
  }
  while (true) {
    if (eof()) return error("unclosed character class");
    if (peek() == ']') {
      ++pos_;
      break;
    }
    // Only an operator can be here, since parse_class_union returns only at ']' or one of the
    // three operators.
    const std::string_view op = pat_.substr(pos_, 2);
    pos_ += 2;
    VANTRO_TRY_ASSIGN(auto rhs, parse_class_union(depth));
    if (op == "&&") set.retainAll(rhs);
    if (op == "--") set.removeAll(rhs);
    // Symmetric difference: the union of both sides minus their intersection.
    if (op == "~~") {
      UnicodeSet both(set);
      both.retainAll(rhs);
      set.addAll(rhs);
      set.removeAll(both);
    }
  }
  // Folding comes before the complement, so (?i)[^a] excludes both a and A. Folding the complement
  // instead would bring a back through A.
  if (negate) {
    if (flags_.i) {
      if (flags_.u) {
        set.closeOver(USET_CASE_INSENSITIVE);
        set.removeAllStrings();
      } else {
        set = ascii_fold(set);
      }
    }
    if (flags_.u) {
      set.complement();
      set.remove(0xD800, 0xDFFF);
    } else {
      set.complement(0, 0xFF);
    }
  }
  return set;
}

// Groups are handled with the frame stack instead of recursion, while classes and escapes are
// parsed by direct calls. In x mode whitespace is skipped only between tokens, so inside a class
// or an escape it stays significant. Any frame still open at the end is an error; otherwise the
// root frame becomes tree_.root.
Result<Tree> Parser::run() {
  Frame root;
  root.is_root = true;
  root.alts.emplace_back();
  frames_.push_back(std::move(root));
  while (true) {
    skip_verbose();
    if (eof()) break;
    const char c = peek();
    switch (c) {
      case '(':
        VANTRO_TRY(parse_group_open());
        break;
      case ')':
        VANTRO_TRY(parse_group_close());
        break;
      case '|':
        ++pos_;
        // A branch with no atoms before the next '|' or ')' becomes an empty node in close_frame.
        frames_.back().alts.emplace_back();
        last_was_repetition_ = false;
        break;
      case '*':
      case '+':
      case '?':
      case '{':
        VANTRO_TRY(parse_repetition());
        break;
      case '[': {
        const bool fold = flags_.i;
        VANTRO_TRY_ASSIGN(auto set, parse_class(1));
        // Negated classes were folded before their complement; fold only positive ones here.
        VANTRO_TRY_ASSIGN(auto id, add_class(std::move(set), fold, false, !flags_.u));
        VANTRO_TRY(push_atom(id));
        break;
      }
      case '.': {
        ++pos_;
        UnicodeSet s;
        if (flags_.u) {
          s.add(0, 0x10FFFF);
          s.remove(0xD800, 0xDFFF);
        } else {
          s.add(0, 0xFF);
        }
        // Without s, the dot excludes only '\n'; '\r' still matches.
        if (!flags_.s) s.remove('\n');
        VANTRO_TRY_ASSIGN(auto id, add_class(std::move(s), false, false, !flags_.u));
        VANTRO_TRY(push_atom(id));
        break;
      }
      case '^':
      case '$': {
        ++pos_;
        Node n;
        n.kind = Node::Kind::Look;
        n.look = c == '^' ? (flags_.m ? Look::StartLF : Look::Start) : (flags_.m ? Look::EndLF : Look::End);
        VANTRO_TRY(push_atom(add(std::move(n))));
        break;
      }
      case '\\':
        VANTRO_TRY(parse_escape());
        break;
      default: {
        // Any other character, including non-ASCII, is decoded as a full UTF-8 sequence and
        // becomes a literal, folded under i.
        VANTRO_TRY_ASSIGN(char32_t ch, next_char());
        VANTRO_TRY_ASSIGN(auto id, add_literal_char(ch));
        VANTRO_TRY(push_atom(id));
        break;
      }
    }
  }
  if (frames_.size() > 1) {
    // Reports the innermost unclosed group at the offset of its '('.
    pos_ = frames_.back().open_pos;
    return error("unclosed group");
  }
  tree_.root = close_frame(frames_.back());
  return std::move(tree_);
}

}  // namespace

// Each call uses a new Parser, because a Parser keeps its position, frames and tree once run has
// finished.
Result<Tree> parse(std::string_view pattern, const Config& config) {
  Parser p(pattern, config);
  return p.run();
}

}  // namespace vexil::syntax
