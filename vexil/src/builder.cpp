/*
 * Converts regex syntax trees into hash-consed expressions and wraps expressions so that they
 * match the JSON-escaped form of their text. RegexAst nodes own their children in a vector.
 * Destruction, move-assignment and cloning walk that vector with explicit stacks, so deep trees
 * never recurse once per level. RegexBuilder::mk builds a tree bottom-up through the ExprSet smart
 * constructors, and is_contained_in uses it to test one pattern against another. json_quote
 * rewrites an expression in post-order and memoises each rewritten node per (escape mask, id),
 * using quote_byte_set for byte sets that contain bytes JSON must escape.
 */
#include "vexil/builder.hpp"

#include <fmt/format.h>

#include "vantro/base/display.hpp"
#include "vantro/base/try.hpp"
#include "vantro/base/utf8.hpp"

namespace vexil {

// ---- RegexAst ----------------------------------------------------------------------------------

RegexAst RegexAst::repeat(RegexAst inner, std::uint32_t min, std::uint32_t max) {
  RegexAst r = with_child(Kind::Repeat, std::move(inner));
  // The bounds go into the generic a_/b_ slots, which other kinds use for divisor and scale, the
  // byte value or the expression id.
  r.a_ = min;
  r.b_ = max;
  return r;
}

// A zero divisor is accepted here and rejected later by mk with an InvalidAst error.
RegexAst RegexAst::multiple_of(std::uint32_t divisor, std::uint32_t scale) {
  RegexAst r(Kind::MultipleOf);
  r.a_ = divisor;
  r.b_ = scale;
  return r;
}

RegexAst RegexAst::byte(std::uint8_t b) {
  RegexAst r(Kind::Byte);
  r.a_ = b;
  return r;
}

RegexAst RegexAst::byte_set(std::vector<std::uint32_t> words) {
  RegexAst r(Kind::ByteSet);
  r.words_ = std::move(words);
  return r;
}

RegexAst RegexAst::json_quote(RegexAst inner, JsonQuoteOptions options) {
  RegexAst r = with_child(Kind::JsonQuote, std::move(inner));
  r.quote_ = std::move(options);
  return r;
}

RegexAst RegexAst::expr_ref(vexil::ExprRef e) {
  RegexAst r(Kind::ExprRef);
  r.a_ = e.id;
  return r;
}

// Flattens the subtree onto a work list so freeing a deep tree takes a loop, not one destructor
// frame per level.
void RegexAst::release_children() {
  if (children_.empty()) return;
  std::vector<RegexAst> work = std::move(children_);
  // A moved-from vector has no guaranteed contents, so it is cleared explicitly.
  children_.clear();
  while (!work.empty()) {
    RegexAst n = std::move(work.back());
    work.pop_back();
    for (auto& c : n.children_) work.push_back(std::move(c));
    // Emptied before `n` is destroyed, so its destructor's own release_children returns at once.
    n.children_.clear();
  }
}

RegexAst::~RegexAst() { release_children(); }

// Frees this node's old subtree iteratively before taking the other node's children; the
// self-check keeps `a = std::move(a)` from freeing its own tree.
RegexAst& RegexAst::operator=(RegexAst&& other) noexcept {
  if (this != &other) {
    release_children();
    kind_ = other.kind_;
    children_ = std::move(other.children_);
    text_ = std::move(other.text_);
    a_ = other.a_;
    b_ = other.b_;
    words_ = std::move(other.words_);
    quote_ = std::move(other.quote_);
  }
  return *this;
}

// Each frame copies its children in index order, using done.size() as the next index, and builds
// its own node once all of them are done. Example: a root with two leaves pushes leaf 0, copies it
// into root.done, then does the same for leaf 1, then builds the root.
RegexAst RegexAst::clone() const {
  auto shallow = [](const RegexAst& n) {
    RegexAst r(n.kind_);
    r.text_ = n.text_;
    r.a_ = n.a_;
    r.b_ = n.b_;
    r.words_ = n.words_;
    r.quote_ = n.quote_;
    return r;
  };
  // Copies are built bottom-up: each frame collects its children's copies.
  struct Frame {
    const RegexAst* src;
    std::vector<RegexAst> done;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{this, {}});
  while (true) {
    Frame& f = stack.back();
    if (f.done.size() < f.src->children_.size()) {
      const RegexAst* child = &f.src->children_[f.done.size()];
      // This push can invalidate `f`, which is why control goes straight back to re-read
      // stack.back().
      stack.push_back(Frame{child, {}});
      continue;
    }
    RegexAst copy = shallow(*f.src);
    copy.children_ = std::move(f.done);
    stack.pop_back();
    if (stack.empty()) return copy;
    stack.back().done.push_back(std::move(copy));
  }
}

// The table is indexed by the enum's underlying value, so its order must follow the enumerators of
// Kind.
const char* RegexAst::kind_name(Kind k) {
  static const char* const names[] = {"And", "Or", "Concat", "LookAhead", "Not", "Repeat", "MultipleOf", "EmptyString", "NoMatch",
                                      "Regex", "SearchRegex", "Literal", "ByteLiteral", "Byte", "ByteSet", "JsonQuote", "ExprRef"};
  return names[static_cast<int>(k)];
}

std::string JsonQuoteOptions::debug() const {
  return fmt::format("JsonQuoteOptions {{ allowed_escapes: {}, raw_mode: {} }}", vantro::display::quoted(allowed_escapes),
                     raw_mode ? "true" : "false");
}

// ---- RegexBuilder -------------------------------------------------------------------------------

Result<ExprRef> RegexBuilder::mk_regex(std::string_view pattern) {
  // Whole-string matching; the pattern-mode variant below passes search mode instead.
  return mk_from_regex(exprset_, parser_config_, pattern, false);
}

Result<ExprRef> RegexBuilder::mk_regex_pattern_mode(std::string_view pattern) {
  return mk_from_regex(exprset_, parser_config_, pattern, true);
}

// Uses an explicit stack. On the first visit (args still empty), a node is pushed back and then
// its children are pushed in reverse, so child 0 is handled first. Each child records its parent's
// stack index and appends its result there, so args keep child order. A parent's slot stays in
// place because the stack only grows above it until it is revisited.
Result<ExprRef> RegexBuilder::mk(const RegexAst& ast) {
  struct Entry {
    const RegexAst* ast;
    std::size_t parent;
    std::vector<ExprRef> args;
  };
  std::vector<Entry> stack;
  stack.push_back(Entry{&ast, 0, {}});
  using K = RegexAst::Kind;
  while (true) {
    Entry entry = std::move(stack.back());
    stack.pop_back();
    const RegexAst& node = *entry.ast;
    const std::size_t k = node.children().size();
    if (k > 0 && entry.args.empty()) {
      const std::size_t pos = stack.size();
      stack.push_back(std::move(entry));
      for (std::size_t i = k; i-- > 0;) stack.push_back(Entry{&node.children()[i], pos, {}});
      continue;
    }
    // Guards the invariant that a node is built only after each of its children has reported.
    if (entry.args.size() != k)
      return std::unexpected(VexilError(VexilError::Kind::Internal, "assertion failed: entry.args.len() == args.len()"));
    ExprRef r;
    ExprSet& s = exprset_;
    switch (node.kind()) {
      case K::And: r = s.mk_and(std::move(entry.args)); break;
      case K::Or: r = s.mk_or(std::move(entry.args)); break;
      case K::Concat: r = s.mk_concat_list(std::move(entry.args)); break;
      // The lookahead is built with length 0.
      case K::LookAhead: r = s.mk_lookahead(entry.args[0], 0); break;
      case K::Not: r = s.mk_not(entry.args[0]); break;
      case K::Repeat: r = s.mk_repeat(entry.args[0], node.min(), node.max()); break;
      case K::MultipleOf:
        if (node.divisor() == 0) return std::unexpected(VexilError(VexilError::Kind::InvalidAst, "invalid multiple of"));
        // The remainder argument equals the divisor; divisor 0 never reaches the constructor
        // because of the check above.
        r = s.mk_decimal_remainder(node.divisor(), node.divisor(), node.scale(), false);
        break;
      case K::EmptyString: r = ExprRef::EMPTY_STRING; break;
      case K::NoMatch: r = ExprRef::NO_MATCH; break;
      case K::Regex:
      case K::SearchRegex: {
        VANTRO_TRY_ASSIGN(r, mk_from_regex(s, parser_config_, node.text(), node.kind() == K::SearchRegex));
        break;
      }
      case K::Literal:
      // Both kinds pass their text through as raw bytes, followed by the empty string.
      case K::ByteLiteral: r = s.mk_byte_literal(node.text(), ExprRef::EMPTY_STRING); break;
      case K::Byte: r = s.mk_byte(node.byte_value()); break;
      case K::ByteSet: {
        // Eight 32-bit words cover exactly the 256 byte values.
        if (node.words().size() != 8) return std::unexpected(VexilError(VexilError::Kind::InvalidAst, "invalid byteset len"));
        ByteSetWords w;
        std::copy(node.words().begin(), node.words().end(), w.begin());
        r = s.mk_byte_set(w);
        break;
      }
      case K::JsonQuote: {
        VANTRO_TRY_ASSIGN(r, json_quote(entry.args[0], node.quote_options()));
        break;
      }
      case K::ExprRef:
        // Only ids that are non-zero and inside the store are taken, because the id comes straight
        // from the tree.
        if (!s.is_valid_id(node.ref())) return std::unexpected(VexilError(VexilError::Kind::InvalidAst, "invalid ref"));
        r = node.ref();
        break;
    }
    // The root has no parent, so its result is returned once the stack is empty.
    if (stack.empty()) return r;
    stack[entry.parent].args.push_back(r);
  }
}

Result<Regex> RegexBuilder::to_regex_limited(ExprRef e, std::uint64_t fuel) const {
  return Regex::new_with_fuel(exprset_, e, fuel);
}

// `small` is contained in `big` exactly when small AND NOT big matches nothing, which the
// automaton shows by starting in the DEAD state. A fuel error from the emptiness check is passed
// on to the caller.
Result<bool> RegexBuilder::is_contained_in(std::string_view small, std::string_view big, std::uint64_t fuel) {
  VANTRO_TRY_ASSIGN(ExprRef a, mk_regex(small));
  VANTRO_TRY_ASSIGN(ExprRef b, mk_regex(big));
  std::vector<RegexAst> not_big;
  not_big.push_back(RegexAst::expr_ref(b));
  std::vector<RegexAst> members;
  members.push_back(RegexAst::expr_ref(a));
  members.push_back(RegexAst::not_(RegexAst::expr_ref(b)));
  VANTRO_TRY_ASSIGN(ExprRef diff, mk(RegexAst::and_(std::move(members))));
  VANTRO_TRY_ASSIGN(Regex rx, to_regex_limited(diff, fuel));
  return rx.initial() == StateID::DEAD;
}

// ---- JSON quoting -------------------------------------------------------------------------------

namespace {

// Eight escape letters fit one uint8_t mask. Example: allowed_escapes "nt" sets bit 4 ('n') and
// bit 6 ('t'), giving 0x50.
constexpr std::string_view kEscapeChars = "\"\\bfnrtu";  // bit i of the mask = kEscapeChars[i]

// A character outside the list is never allowed, whatever the mask.
bool allows(std::uint8_t mask, char c) {
  const auto i = kEscapeChars.find(c);
  return i != std::string_view::npos && (mask >> i) & 1u;
}

// The bytes that cannot appear raw in the quoted output: controls 0x00-0x1F, the double quote, the
// backslash and DEL.
bool is_special(unsigned b) { return b < 0x20 || b == 0x22 || b == 0x5C || b == 0x7F; }

// Returns 0 for a control byte that has no one-letter escape.
char short_escape(unsigned b) {
  switch (b) {
    case 0x08: return 'b';
    case 0x09: return 't';
    case 0x0A: return 'n';
    case 0x0C: return 'f';
    case 0x0D: return 'r';
    default: return 0;
  }
}

// Ranges are inclusive at both ends.
ByteSetWords words_of(std::initializer_list<std::pair<unsigned, unsigned>> ranges) {
  ByteSetWords w{};
  for (auto [lo, hi] : ranges)
    for (unsigned b = lo; b <= hi; ++b) byteset_add(w, b);
  return w;
}

}  // namespace

// Builds an expression matching every allowed quoted spelling of the bytes in S under escape mask
// A. Word 0 of S holds the control bytes, which are always replaced by escapes. Quote, backslash
// and DEL are swapped for their escaped forms, and all other bytes stay as themselves. A special
// byte whose escape is not allowed is dropped and cannot be matched.
ExprRef RegexBuilder::quote_byte_set(ByteSetWords S, std::uint8_t A) {
  ExprSet& s = exprset_;
  const ExprRef backslash = s.mk_byte(0x5C);
  const ExprRef u00 = s.mk_byte_literal("u00", ExprRef::EMPTY_STRING);
  const bool u = allows(A, 'u');
  const std::uint32_t ctl = S[0];
  ExprRef X = ExprRef::NO_MATCH;
  // Compact form for a set holding all 32 control bytes, or all of them except newline 0x0A.
  if (ctl == 0xFFFFFFFFu || ctl == (0xFFFFFFFFu & ~(1u << 0x0A))) {
    ByteSetWords letters{};
    // The quote and backslash escapes belong here only when their bytes are in the set.
    if (allows(A, '"') && byteset_has(S, 0x22)) byteset_add(letters, '"');
    if (allows(A, '\\') && byteset_has(S, 0x5C)) byteset_add(letters, '\\');
    for (char c : {'b', 'f', 'r', 't'})
      if (allows(A, c)) byteset_add(letters, static_cast<unsigned>(c));
    // The \n letter escape is offered only when newline itself is in the set.
    if (allows(A, 'n') && (ctl >> 0x0A & 1u)) byteset_add(letters, 'n');
    ExprRef unicode = ExprRef::NO_MATCH;
    if (u) {
      const ExprRef hex = s.mk_byte_set(words_of({{'0', '9'}, {'A', 'F'}, {'a', 'f'}}));
      if (ctl == 0xFFFFFFFFu) {
        unicode = s.mk_concat_list({u00, s.mk_byte_set(words_of({{'0', '1'}})), hex});
      } else {
        const ExprRef hex_no_a = s.mk_byte_set(words_of({{'0', '9'}, {'B', 'F'}, {'b', 'f'}}));
        unicode = s.mk_concat(u00, s.mk_or({s.mk_concat(s.mk_byte('0'), hex_no_a), s.mk_concat(s.mk_byte('1'), hex)}));
      }
    }
    X = s.mk_concat(backslash, s.mk_or({unicode, s.mk_byte_set(letters)}));
  } else if (ctl != 0) {
    ByteSetWords letters{};
    std::vector<ExprRef> hex;
    // Listed one control byte at a time. Example: 0x1B gives the hex forms "1b" and "1B"; 0x0A
    // also allows the letter n when 'n' is in the mask.
    for (unsigned c = 0; c < 32; ++c) {
      if (!(ctl >> c & 1u)) continue;
      if (char e = short_escape(c); e && allows(A, e)) byteset_add(letters, static_cast<unsigned>(e));
      if (u) {
        hex.push_back(s.mk_byte_literal(fmt::format("{:02x}", c), ExprRef::EMPTY_STRING));
        hex.push_back(s.mk_byte_literal(fmt::format("{:02X}", c), ExprRef::EMPTY_STRING));
      }
    }
    // With `u` not allowed, the list is empty and only the letter escapes remain.
    const ExprRef uhex = hex.empty() ? ExprRef::NO_MATCH : s.mk_concat(u00, s.mk_or(std::move(hex)));
    X = s.mk_concat(backslash, s.mk_or({s.mk_byte_set(letters), uhex}));
  }
  // Control bytes never match raw, so they are removed from the set that is matched as is.
  S[0] = 0;
  std::vector<ExprRef> alts{X};
  // Backslash, quote and DEL are taken out of the raw set, and their escaped spellings are added
  // only when the mask permits them.
  if (byteset_has(S, 0x5C)) {
    if (allows(A, '\\')) alts.push_back(s.mk_byte_literal("\\\\", ExprRef::EMPTY_STRING));
    S[0x5C / 32] &= ~(1u << (0x5C % 32));
  }
  if (byteset_has(S, 0x22)) {
    if (allows(A, '"')) alts.push_back(s.mk_byte_literal("\\\"", ExprRef::EMPTY_STRING));
    S[0x22 / 32] &= ~(1u << (0x22 % 32));
  }
  if (byteset_has(S, 0x7F)) {
    if (u) {
      alts.push_back(s.mk_byte_literal("\\u007F", ExprRef::EMPTY_STRING));
      alts.push_back(s.mk_byte_literal("\\u007f", ExprRef::EMPTY_STRING));
    }
    S[0x7F / 32] &= ~(1u << (0x7F % 32));
  }
  // The bytes still in S match themselves unchanged.
  alts.push_back(s.mk_byte_set(S));
  return s.mk_or(std::move(alts));
}

// Builds the mask A from allowed_escapes. An unknown character is reported as the code point equal
// to its byte value. Nodes are rewritten in post-order, and results are memoised under (A, id), so
// different escape sets never share entries.
Result<ExprRef> RegexBuilder::json_quote(ExprRef e, const JsonQuoteOptions& options) {
  std::uint8_t A = 0;
  for (char c : options.allowed_escapes) {
    const auto i = kEscapeChars.find(c);
    if (i == std::string_view::npos) {
      std::string shown;
      vantro::utf8::append(shown, static_cast<char32_t>(static_cast<unsigned char>(c)));
      return std::unexpected(VexilError(VexilError::Kind::InvalidEscape, fmt::format("invalid escape character in allowed_escapes: {}", shown)));
    }
    A |= static_cast<std::uint8_t>(1u << i);
  }
  ExprSet& s = exprset_;
  auto memo = [&](ExprRef x) -> const ExprRef* {
    auto it = json_quote_cache_.find({A, x.id});
    return it == json_quote_cache_.end() ? nullptr : &it->second;
  };
  // Checked before the memo lookup, so a stale id is reported instead of being read.
  if (!s.is_valid_id(e)) return std::unexpected(VexilError(VexilError::Kind::InvalidAst, "invalid ref"));
  if (!memo(e)) {
    std::vector<ExprRef> stack{e};
    while (!stack.empty()) {
      const ExprRef t = stack.back();
      // A child that appears twice is pushed twice; the second copy finds the memo filled and is
      // simply popped.
      if (memo(t)) {
        stack.pop_back();
        continue;
      }
      std::vector<std::uint32_t> children;
      Expr x = s.get(t);
      switch (x.tag) {
        case ExprTag::LookAhead:
        case ExprTag::Not:
        case ExprTag::Repeat:
          children = {x.a.id};
          break;
        case ExprTag::Concat:
          children = {x.a.id, x.b.id};
          break;
        case ExprTag::Or:
        case ExprTag::And:
          children.assign(x.words.begin(), x.words.end());
          break;
        case ExprTag::BytePrefix:
          children = {x.b.id};
          break;
        default:
          break;
      }
      std::vector<ExprRef> rewritten;
      bool pushed = false;
      for (std::uint32_t c : children) {
        if (const ExprRef* m = memo(ExprRef{c})) {
          rewritten.push_back(*m);
        } else {
          stack.push_back(ExprRef{c});
          pushed = true;
        }
      }
      // The node stays on the stack and is revisited after its pending children are done, by which
      // time rewritten holds one entry per child.
      if (pushed) continue;
      stack.pop_back();
      bool same = true;
      // When no child changed, the node keeps its own id and no new node is inserted.
      for (std::size_t i = 0; i < children.size(); ++i) same = same && rewritten[i].id == children[i];
      x = s.get(t);
      ExprRef q = t;
      switch (x.tag) {
        case ExprTag::EmptyString:
        case ExprTag::NoMatch:
        case ExprTag::DecimalRemainder:
          break;
        case ExprTag::Byte:
          // Only bytes that JSON must escape are rewritten; other bytes keep their node.
          if (is_special(x.byte)) {
            ByteSetWords w{};
            byteset_add(w, x.byte);
            q = quote_byte_set(w, A);
          }
          break;
        case ExprTag::ByteSet: {
          ByteSetWords w;
          std::copy(x.words.begin(), x.words.end(), w.begin());
          // A set is rewritten only if it holds a control byte, the quote, the backslash or DEL.
          bool special = w[0] != 0 || byteset_has(w, 0x22) || byteset_has(w, 0x5C) || byteset_has(w, 0x7F);
          if (special) q = quote_byte_set(w, A);
          break;
        }
        case ExprTag::LookAhead:
          if (!same) q = s.mk_lookahead(rewritten[0], 0);
          break;
        case ExprTag::Not:
          if (!same) q = s.mk_not(rewritten[0]);
          break;
        case ExprTag::Repeat: {
          const std::uint32_t min = x.min, max = x.max;
          if (!same) q = s.mk_repeat(rewritten[0], min, max);
          break;
        }
        case ExprTag::Concat:
          if (!same) q = s.mk_concat(rewritten[0], rewritten[1]);
          break;
        case ExprTag::Or:
          if (!same) q = s.mk_or(rewritten);
          break;
        case ExprTag::And:
          if (!same) q = s.mk_and(rewritten);
          break;
        case ExprTag::BytePrefix: {
          const std::string bytes(x.bytes);
          bool any = false;
          for (char c : bytes) any = any || is_special(static_cast<unsigned char>(c));
          if (!any) {
            if (!same) q = s.mk_byte_literal(bytes, rewritten[0]);
            break;
          }
          // Splits the prefix into literal runs of plain bytes and one quoted expression per
          // special byte. An EmptyString piece adds nothing and is skipped, and a NO_MATCH piece
          // makes the whole prefix NO_MATCH without building the concatenation.
          std::vector<Segment> segs;
          bool dead = false;
          for (char c : bytes) {
            const auto b = static_cast<unsigned char>(c);
            if (!is_special(b)) {
              if (!segs.empty() && !segs.back().expr.is_valid()) {
                segs.back().literal.push_back(c);
              } else {
                segs.push_back(Segment{std::string(1, c), {}});
              }
              continue;
            }
            ByteSetWords w{};
            byteset_add(w, b);
            const ExprRef qb = quote_byte_set(w, A);
            if (qb == ExprRef::NO_MATCH) dead = true;
            if (qb != ExprRef::EMPTY_STRING) segs.push_back(Segment{{}, qb});
          }
          // The rewritten tail follows the same rule as the quoted bytes.
          if (rewritten[0] == ExprRef::NO_MATCH) dead = true;
          if (rewritten[0] != ExprRef::EMPTY_STRING) segs.push_back(Segment{{}, rewritten[0]});
          q = dead ? ExprRef::NO_MATCH : s.mk_concat_segments(std::move(segs));
          break;
        }
      }
      json_quote_cache_[{A, t.id}] = q;
    }
  }
  // Non-null here, because the loop runs until `e` itself has been memoised.
  const ExprRef body = *memo(e);
  const ExprRef quote = s.mk_byte(0x22);
  // The memo holds only the unquoted body, so raw and quoted calls share it; quoted mode adds 0x22
  // on both sides.
  if (options.raw_mode) return body;
  return s.mk_concat_list({quote, body, quote});
}

}  // namespace vexil
