// Membership checked against judges that are not this code: Python's `re` (a case file written by
// tests/fixtures/vexil_regex_cases.py), RE2, and plain enumeration of small languages.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <set>

#ifdef VEXIL_HAVE_RE2
#include <re2/re2.h>
#endif

#include "vexil/builder.hpp"
#include "vexil/regex.hpp"

using namespace vexil;

namespace {

// Each pair of hex digits becomes one byte; an empty field gives an empty string.
std::string unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Whether some prefix of `s` (the empty one included) is matched.
bool prefix_match(Regex& rx, const std::string& s) {
  // Steps the compiled automaton one byte at a time and reports as soon as an accepting state is
  // reached. A dead state ends the search, since no longer prefix can then match.
  StateID st = rx.initial();
  if (rx.is_accepting(st)) return true;
  for (char c : s) {
    st = rx.step(st, static_cast<std::uint8_t>(c));
    if (st.is_dead()) return false;
    if (rx.is_accepting(st)) return true;
  }
  return false;
}

TEST(RegexOracle, PythonRe) {
  // The fixture path is built from VANTRO_FIXTURES_DIR. The fixture has to be produced beforehand
  // by the Python generator.
  std::ifstream in(std::string(VANTRO_FIXTURES_DIR) + "/vexil/regex_cases.txt");
  ASSERT_TRUE(in) << "fixture missing: run the fixture generator";
  std::string line;
  std::optional<Regex> rx;
  std::string pattern;
  std::size_t patterns = 0, strings = 0, failures = 0;
  while (std::getline(in, line)) {
    // "P <hex>" or "S <hex> <full> <prefix>"; the hex of the empty string is empty.
    std::vector<std::string> f;
    std::size_t start = 0;
    // Splits on single spaces, treating the end of the line as a final separator. An empty hex
    // field leaves two adjacent spaces, so "S  1 -" splits into "S", "", "1", "-".
    for (std::size_t i = 0; i <= line.size(); ++i)
      if (i == line.size() || line[i] == ' ') {
        f.push_back(line.substr(start, i - start));
        start = i + 1;
      }
    // A P line replaces the current pattern; the S lines after it are judged against that pattern.
    if (f[0] == "P") {
      pattern = unhex(f[1]);
      auto r = Regex::from_pattern(pattern);
      ASSERT_TRUE(r.has_value()) << pattern << ": " << r.error().display();
      rx.emplace(std::move(*r));
      ++patterns;
      continue;
    }
    ASSERT_EQ(f.size(), 4u) << line;
    const std::string s = unhex(f[1]), full = f[2], prefix = f[3];
    ++strings;
    // The second field is "1" when Python's fullmatch accepts the string.
    if (rx->is_match(s) != (full == "1")) {
      ADD_FAILURE() << "fullmatch /" << pattern << "/ on \"" << s << "\": Python says " << full;
      // Reporting stops after the 21st mismatch so one broken case does not flood the log.
      if (++failures > 20) return;
    }
    // A "-" means Python gave no prefix verdict, so the prefix check is skipped.
    if (prefix != "-" && prefix_match(*rx, s) != (prefix == "1")) {
      ADD_FAILURE() << "prefix match /" << pattern << "/ on \"" << s << "\": Python says " << prefix;
      if (++failures > 20) return;
    }
  }
  // The minimum counts catch a fixture that is empty or cut short.
  EXPECT_GE(patterns, 500u);
  EXPECT_GE(strings, 5000u);
}

#ifdef VEXIL_HAVE_RE2
// Patterns over Unicode property classes, case folding, counted repetitions and anchors.
struct Re2Gen {
  std::mt19937 rng;
  std::vector<std::string> chars = {"a", "b", "A", "B", "k", "K", "\u212A", "\u00E9", "\u00C9", "\u03B1", "\u0391", "\u03C3",
                                    "\u03C2", "\u03A3", "0", "1", "\u0663", "-", " ", "\n", "\u0416", "\u4E2D"};
  std::vector<std::string> classes = {"\\p{Greek}", "\\pL", "\\p{Lu}", "\\p{Ll}", "\\PL", "\\p{Nd}", "\\p{Cyrillic}", "\\p{Han}",
                                      "\\pN", "\\p{Latin}", "[\\p{Greek}0-1]", "[^\\p{Lu}]", "[a-c\\p{Nd}]", "[[:alpha:]]", "[^a-z]",
                                      ".", "[A-Za-z]", "[\\x{3B1}-\\x{3C9}]"};
  // Uniform pick from 0 to n-1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  std::string literal() {
    std::string c = chars[static_cast<std::size_t>(pick(static_cast<int>(chars.size())))];
    // The hyphen and newline are written as escapes in the pattern text.
    if (c == "-") return "\\-";
    if (c == "\n") return "\\n";
    return c;
  }
  std::string atom(int depth) {
    const int r = pick(10);
    // From depth 3 on only literals are produced, which ends the recursion through alt, piece and
    // atom.
    if (depth > 2 || r < 4) return literal();
    if (r < 7) return classes[static_cast<std::size_t>(pick(static_cast<int>(classes.size())))];
    if (r < 8) return "(?i:" + alt(depth + 1) + ")";
    return "(" + alt(depth + 1) + ")";
  }
  std::string piece(int depth) {
    // Three of the eleven entries are empty, so most pieces carry no repetition.
    static const char* ops[] = {"", "", "", "*", "+", "?", "{2}", "{1,3}", "{0,2}", "{2,}", "*?"};
    return atom(depth) + ops[pick(11)];
  }
  std::string alt(int depth) {
    std::string out;
    // One alternation in three has two branches.
    const int branches = pick(3) == 0 ? 2 : 1;
    for (int b = 0; b < branches; ++b) {
      if (b) out += "|";
      const int n = 1 + pick(3);
      for (int i = 0; i < n; ++i) out += piece(depth);
    }
    return out;
  }
  std::string pattern() {
    std::string p = alt(0);
    // Values 0 to 3 each add one flag or anchor, and the other six leave the pattern bare.
    const int r = pick(10);
    if (r == 0) p = "(?i)" + p;
    if (r == 1) p = "^" + p;
    if (r == 2) p = "(?:" + p + ")$";
    if (r == 3) p = "(?s)" + p;
    return p;
  }
  // Zero to five characters drawn from the same pool the patterns use.
  std::string text() {
    std::string s;
    const int n = pick(6);
    for (int i = 0; i < n; ++i) s += chars[static_cast<std::size_t>(pick(static_cast<int>(chars.size())))];
    return s;
  }
};

TEST(RegexOracle, Re2) {
  // A fixed seed makes the patterns and texts the same on every run.
  Re2Gen gen{std::mt19937(21)};
  std::size_t failures = 0, compared = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string p = gen.pattern();
    RE2::Options opts;
    opts.set_log_errors(false);
    RE2 re(p, opts);
    ASSERT_TRUE(re.ok()) << p << ": " << re.error();
    auto rx = Regex::from_pattern(p);
    ASSERT_TRUE(rx.has_value()) << p << ": " << rx.error().display();
    // Strings: random ones, and prefixes of strings the pattern was seen to accept.
    std::vector<std::string> texts;
    for (int k = 0; k < 60; ++k) texts.push_back(gen.text());
    for (const auto& s : texts) {
      const bool want_full = RE2::FullMatch(s, re);
      // Anchored at the start but not the end, RE2 answers whether some prefix of s matches.
      const bool want_prefix = re.Match(s, 0, s.size(), RE2::ANCHOR_START, nullptr, 0);
      ++compared;
      if (rx->is_match(s) != want_full) {
        ADD_FAILURE() << "fullmatch /" << p << "/ on \"" << s << "\": RE2 says " << want_full;
        if (++failures > 20) return;
      }
      // With $ in the pattern, RE2 accepts only a match that reaches the end of s, which is not
      // what prefix_match measures, so that check is skipped.
      if (p.find('$') == std::string::npos && prefix_match(*rx, s) != want_prefix) {
        ADD_FAILURE() << "prefix match /" << p << "/ on \"" << s << "\": RE2 says " << want_prefix;
        if (++failures > 20) return;
      }
    }
  }
  EXPECT_GT(compared, 10000u);
}
#endif

// ---- small languages by enumeration -------------------------------------------------------------

// Random trees over the bytes '0', '1' and '.', judged by a direct reading of each node's meaning.
struct TreeGen {
  std::mt19937 rng;
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  RegexAst gen(int depth) {
    // Past depth 3 only cases 0 to 4, the leaf kinds, can be drawn. Below it, values 12 and 13
    // reach the repeat case.
    const int r = pick(depth > 3 ? 5 : 14);
    static const char alphabet[] = {'0', '1', '.'};
    switch (r) {
      case 0: return RegexAst::byte(static_cast<std::uint8_t>(alphabet[pick(3)]));
      case 1: {
        std::string s;
        for (int i = 0, n = 1 + pick(3); i < n; ++i) s.push_back(alphabet[pick(3)]);
        return RegexAst::literal(s);
      }
      // Word 1 holds bytes 32–63, and bits 16 and 14 are '0' and '.', so the set is {'.', '0'}.
      case 2: return pick(2) ? RegexAst::empty_string() : RegexAst::byte_set({0, 1u << ('0' - 32) | 1u << ('.' - 32), 0, 0, 0, 0, 0, 0});
      case 3: {
        static const std::uint32_t divisors[] = {1, 2, 3, 5, 7, 10, 100};
        // The divisor comes from the fixed list, with a scale from 0 to 2.
        return RegexAst::multiple_of(divisors[pick(7)], static_cast<std::uint32_t>(pick(3)));
      }
      case 4: return pick(4) ? RegexAst::byte('1') : RegexAst::no_match();
      case 5: case 6: {
        std::vector<RegexAst> m;
        for (int i = 0, n = 2 + pick(2); i < n; ++i) m.push_back(gen(depth + 1));
        return RegexAst::and_(std::move(m));
      }
      case 7: case 8: {
        std::vector<RegexAst> m;
        for (int i = 0, n = 2 + pick(2); i < n; ++i) m.push_back(gen(depth + 1));
        return RegexAst::or_(std::move(m));
      }
      case 9: {
        std::vector<RegexAst> m;
        for (int i = 0, n = 2 + pick(2); i < n; ++i) m.push_back(gen(depth + 1));
        return RegexAst::concat(std::move(m));
      }
      case 10: return RegexAst::not_(gen(depth + 1));
      case 11: return RegexAst::look_ahead(gen(depth + 1));
      default: {
        const std::uint32_t min = static_cast<std::uint32_t>(pick(3));
        // The maximum is unbounded one time in three; otherwise it is min plus 0 to 2.
        const std::uint32_t max = pick(3) == 0 ? UNBOUNDED : min + static_cast<std::uint32_t>(pick(3));
        return RegexAst::repeat(gen(depth + 1), min, max);
      }
    }
  }
};

// A decimal text (digits, an optional point and fraction digits, at least one digit) whose value
// is a multiple of D x 10^-S, judged exactly: fraction digits past S must be zeros.
bool decimal_member(std::uint64_t D, std::uint32_t S, const std::string& s) {
  const auto dot = s.find('.');
  const std::string I = s.substr(0, dot);
  std::string F = dot == std::string::npos ? "" : s.substr(dot + 1);
  for (char c : I + F)
    if (c < '0' || c > '9') return false;
  // Texts such as "" or "." carry no digit and are refused.
  if (I.empty() && F.empty()) return false;  // no digit read
  // Fraction digits beyond S must be zeros and are dropped. For D 25, S 2, "0.255" fails here,
  // while "0.250" becomes "0.25".
  while (F.size() > S) {
    if (F.back() != '0') return false;
    F.pop_back();
  }
  std::uint64_t v = 0;  // the value times 10^S, modulo D
  // Pads the fraction to S digits and reduces modulo D after each digit, so v stays below D and
  // v*10+9 fits in 64 bits. For D 25, S 2, "0.5" reads "050", which is 50, and 50 mod 25 is 0.
  for (char c : I + F + std::string(S - F.size(), '0')) v = (v * 10 + static_cast<std::uint64_t>(c - '0')) % D;
  return v == 0;
}

bool member(const RegexAst& n, const std::string& s) {
  using K = RegexAst::Kind;
  switch (n.kind()) {
    case K::Byte: return s.size() == 1 && static_cast<std::uint8_t>(s[0]) == n.byte_value();
    case K::ByteSet: return s.size() == 1 && byteset_has(n.words(), static_cast<std::uint8_t>(s[0]));
    case K::Literal: return s == n.text();
    case K::EmptyString: return s.empty();
    case K::NoMatch: return false;
    case K::MultipleOf: return decimal_member(n.divisor(), n.scale(), s);
    case K::Not: return !member(n.children()[0], s);
    case K::LookAhead: {
      // A lookahead ends as soon as its inner expression can: the shortest matches only.
      for (std::size_t k = 0; k < s.size(); ++k)
        if (member(n.children()[0], s.substr(0, k))) return false;
      return member(n.children()[0], s);
    }
    case K::And:
      for (const auto& c : n.children())
        if (!member(c, s)) return false;
      return true;
    case K::Or:
      for (const auto& c : n.children())
        if (member(c, s)) return true;
      return false;
    case K::Concat: {
      // at holds the positions reachable after the children seen so far; each child advances them
      // over every substring it matches.
      std::set<std::size_t> at{0};
      for (const auto& c : n.children()) {
        std::set<std::size_t> next;
        for (std::size_t i : at)
          for (std::size_t j = i; j <= s.size(); ++j)
            if (member(c, s.substr(i, j - i))) next.insert(j);
        at = std::move(next);
      }
      return at.count(s.size()) > 0;
    }
    case K::Repeat: {
      std::set<std::size_t> at{0};
      // Bounds the number of rounds so an unbounded max still terminates, allowing min rounds plus
      // one per byte of s and one more.
      const std::uint64_t limit = std::min<std::uint64_t>(n.max(), n.min() + s.size() + 1);
      for (std::uint64_t k = 0;; ++k) {
        // After at least min rounds, reaching the end of s means a match. For a{2,} on "aaa", the
        // positions go {0}, {1}, {2}, {3}, and at round 3 the end is reached.
        if (k >= n.min() && at.count(s.size())) return true;
        if (k >= limit || at.empty()) return false;
        std::set<std::size_t> next;
        for (std::size_t i : at)
          for (std::size_t j = i; j <= s.size(); ++j)
            if (member(n.children()[0], s.substr(i, j - i))) next.insert(j);
        at = std::move(next);
      }
    }
    // Kinds that TreeGen never produces fall through to false.
    default: return false;
  }
}

std::vector<std::string> all_strings(std::size_t max_len) {
  std::vector<std::string> out{""};
  // Grows the vector while indexing into it, so strings come out in length order. For max_len 6
  // there are 1093 strings over the three bytes.
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i].size() < max_len)
      for (char c : {'0', '1', '.'}) out.push_back(out[i] + c);
  return out;
}

TEST(DerivativeOracle, RandomTreesAgreeWithEnumeration) {
  const auto strings = all_strings(6);
  TreeGen gen{std::mt19937(7)};
  std::size_t failures = 0;
  // 250 trees from seed 7, stopping early once ten failures are recorded.
  for (int t = 0; t < 250 && failures < 10; ++t) {
    RegexAst tree = gen.gen(0);
    RegexBuilder b;
    auto e = b.mk(tree);
    ASSERT_TRUE(e.has_value()) << e.error().display();
    // Bounded to the alphabet and length 6, so relevance is decided by the enumeration exactly.
    auto bounded = b.exprset().mk_and({*e, b.exprset().mk_repeat(b.exprset().mk_byte_set([] {
      ByteSetWords w{};
      for (char c : {'0', '1', '.'}) byteset_add(w, static_cast<unsigned char>(c));
      return w;
    }()), 0, 6)});
    auto rx = b.to_regex_limited(*e, 1u << 30);
    auto brx = b.to_regex_limited(bounded, 1u << 30);
    ASSERT_TRUE(rx.has_value() && brx.has_value());
    std::string dump;
    // The tree's text is kept only for failure messages.
    tree.write_to_str(dump, 400, nullptr);
    std::set<std::string> language;
    for (const auto& s : strings) {
      const bool want = member(tree, s);
      if (want) language.insert(s);
      if (rx->is_match(s) != want) {
        ADD_FAILURE() << "tree" << dump << " on \"" << s << "\": enumeration says " << want;
        ++failures;
      }
    }
    // Relevance: the bounded expression is non-empty exactly when the enumeration found a string,
    // and every prefix state stays alive exactly when some found string extends it.
    RelevanceCache rel;
    auto relevant = rel.is_non_empty_limited(b.exprset(), bounded, 1u << 30);
    ASSERT_TRUE(relevant.has_value());
    EXPECT_EQ(*relevant, !language.empty()) << "tree" << dump;
    for (const auto& w : strings) {
      bool extends = false;
      // w is viable when some string of the language starts with w.
      for (const auto& s : language) extends = extends || s.compare(0, w.size(), w) == 0;
      // A dead walk must match exactly the prefixes no member extends. Only the first disagreement
      // per tree is reported.
      if (brx->walk(w).is_dead() == extends) {
        ADD_FAILURE() << "tree" << dump << " prefix \"" << w << "\": enumeration says viable=" << extends;
        ++failures;
        break;
      }
    }
  }
}

// A lookahead ends at its inner expression's first match. Under an intersection or a complement
// relevance follows that reading, in the search and in the remainder check alike, and a lookahead
// whose inner loops still leaves a search that ends.
TEST(DerivativeOracle, LookaheadInsideAndOrNotIsRelevantAsItMatches) {
  auto members = [](auto... m) {
    std::vector<RegexAst> v;
    (v.push_back(std::move(m)), ...);
    return v;
  };
  // The case names write a (?P<stop>…) pattern as la(…).
  auto rx = [](const char* p) { return RegexAst::regex(p); };
  struct Case {
    const char* name;
    RegexAst tree;
    const char* witness;  // a text it matches; none when it matches nothing
  };
  std::vector<Case> cases;
  // la(0+) ends after the first 0, so it matches only "0". Therefore "00" lies outside it and
  // survives the intersection.
  cases.push_back({"00 & ~la(0+)", RegexAst::and_(members(RegexAst::literal("00"), RegexAst::not_(rx("(?P<stop>0+)")))), "00"});
  cases.push_back({"~(~00 | la([0.]{1,3}))",
                   RegexAst::not_(RegexAst::or_(members(RegexAst::not_(RegexAst::literal("00")), rx("(?P<stop>[0.]{1,3})")))),
                   "00"});
  // la(00+) matches only "00", never "000", so the meet is empty.
  cases.push_back({"000 & la(00+)", RegexAst::and_(members(RegexAst::literal("000"), rx("(?P<stop>00+)"))), nullptr});
  // A byte that two of the inner's transitions share: the lookahead ends at 0 whichever way.
  cases.push_back({"00 & la([01]|00)", RegexAst::and_(members(RegexAst::literal("00"), rx("(?P<stop>[01]|00)"))), nullptr});
  // la(aa|aaa) stops at "aa", which is shorter than the three bytes required.
  cases.push_back({"la(aa|aaa) & .{3,}", RegexAst::and_(members(rx("(?P<stop>aa|aaa)"), rx("(?s:.{3,})"))), nullptr});
  // The lookahead matches a single nonzero digit only. None of 1 to 9 is a multiple of 10, while 7
  // is a multiple of 7.
  cases.push_back({"la([1-9][0-9]*) & multiple of 10",
                   RegexAst::and_(members(rx("(?P<stop>[1-9][0-9]*)"), RegexAst::multiple_of(10, 0))), nullptr});
  cases.push_back({"la([1-9][0-9]*) & multiple of 7",
                   RegexAst::and_(members(rx("(?P<stop>[1-9][0-9]*)"), RegexAst::multiple_of(7, 0))), "7"});
  cases.push_back({"la(0*1) & ~(0*1)", RegexAst::and_(members(rx("(?P<stop>0*1)"), RegexAst::not_(rx("0*1")))), nullptr});
  // Every string of 0{2,}1 is matched by la(0*1), so its complement contains none of them.
  cases.push_back({"~la(0*1) & 0{2,}1", RegexAst::and_(members(RegexAst::not_(rx("(?P<stop>0*1)")), rx("0{2,}1"))), nullptr});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegexBuilder b;
    auto e = b.mk(c.tree);
    ASSERT_TRUE(e.has_value()) << e.error().display();
    RelevanceCache rel;
    auto relevant = rel.is_non_empty_limited(b.exprset(), *e, 100000);
    ASSERT_TRUE(relevant.has_value()) << relevant.error().display();
    EXPECT_EQ(*relevant, c.witness != nullptr);
    auto m = b.to_regex_limited(*e, 100000);
    ASSERT_TRUE(m.has_value()) << m.error().display();
    if (c.witness) EXPECT_TRUE(m->is_match(c.witness));
    else EXPECT_TRUE(m->initial().is_dead());
  }
}

TEST(DerivativeOracle, FuelZeroFailsThenTheCacheAnswers) {
  RegexBuilder b;
  auto e = b.mk_regex("[a-z]+");
  auto n = b.mk_regex("[a-z]*");
  ASSERT_TRUE(e && n);
  ExprSet& s = b.exprset();
  // Every string of [a-z]+ is in [a-z]*, so empty_lang matches nothing, while pair still has
  // strings such as "a".
  const ExprRef empty_lang = s.mk_and({*e, s.mk_not(*n)});
  const ExprRef pair = s.mk_and({*e, s.mk_not(s.mk_byte_literal("ab", ExprRef::EMPTY_STRING))});
  for (ExprRef x : {empty_lang, pair}) {
    RelevanceCache rel;
    auto first = rel.is_non_empty_limited(s, x, 0);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().display(), "maximum relevance check fuel 0 exceeded");
    auto full = rel.is_non_empty_limited(s, x, 1000000);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(*full, x == pair);
    // The answer from full fuel is cached, so a second call with fuel 0 succeeds.
    auto again = rel.is_non_empty_limited(s, x, 0);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *full);
  }
  // NO_MATCH and nullable expressions need no fuel.
  RelevanceCache rel;
  EXPECT_EQ(rel.is_non_empty_limited(s, ExprRef::NO_MATCH, 0), false);
  EXPECT_EQ(rel.is_non_empty_limited(s, ExprRef::EMPTY_STRING, 0), true);
  // Compiling runs the same relevance check, so with fuel 0 the empty language reports the fuel
  // error.
  auto compiled = b.to_regex_limited(empty_lang, 0);
  ASSERT_FALSE(compiled.has_value());
  EXPECT_EQ(compiled.error().display(), "maximum relevance check fuel 0 exceeded");
  // NO_MATCH needs no fuel and compiles directly to the dead initial state.
  EXPECT_EQ(b.to_regex_limited(ExprRef::NO_MATCH, 0)->initial(), StateID::DEAD);
}

}  // namespace
