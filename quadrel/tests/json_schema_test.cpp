/*
 * Tests the JSON-schema compiler and the numeric-range and format regex builders it relies on. The
 * integer and float range builders are checked three ways: against exact expected pattern strings,
 * against sampled values, and against random bounds judged by exact decimal comparison in
 * DecimalText. Whole schemas run two ways. Compiled feeds a GrammarBuilder to a test acceptor.
 * RoadSchema goes through the constraint request and token parser over one token per byte, where
 * completable and wide_value say which prefixes may continue and which texts are values. Every
 * random test uses a fixed seed, so a failure repeats on the next run.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "lark_acceptor.hpp"
#include "lattix/tok_env.hpp"
#include "quadrel/driver.hpp"
#include "json/json_schema.hpp"
#include "quadrel/token_parser.hpp"
#include "vantro/document/json.hpp"
#include "vexil/regex.hpp"

using namespace quadrel;
using namespace quadrel::json;

namespace {

// Compiles one schema text into its own builder so that a test can ask whether the resulting
// grammar accepts texts. The constructor must run to completion before accepts is called, and
// accepts needs start to hold a symbol.
struct Compiled {
  // Owns the grammar, the lexer spec and any warnings that the compiler records. Tests read these
  // back through b.grammar() and b.sorted_warnings().
  GrammarBuilder b{std::nullopt, EarleyLimits{}};
  // Holds an error until the constructor assigns a result, so a value never seen by the compiler
  // is never mistaken for a start symbol.
  Result<SymIdx> start = std::unexpected(QuadrelError(QuadrelError::Kind::Internal, "not run"));

  // A schema text that is not valid JSON is reported as an internal error carrying the reader's
  // message, and no compilation is attempted.
  explicit Compiled(std::string_view schema_text, JsonCompileOptions opts = {}) {
    auto v = vantro::document::parse_json(schema_text);
    if (!v) {
      start = std::unexpected(QuadrelError(QuadrelError::Kind::Internal, "bad test schema: " + v.error().text()));
      return;
    }
    v->own_strings();
    start = compile_json_schema(b, *v, opts);
  }
  // Gives "OK" on success and the error's display text otherwise. The error test matches the start
  // of this text, so any cause lines that follow do not matter.
  std::string error() const { return start ? std::string("OK") : start.error().display(); }
  // Builds a fresh acceptor on each call from the builder's grammar, lexer spec and start symbol.
  // It dereferences start, so it must only be called after start was checked.
  bool accepts(std::string_view s) {
    lark_testing::Acceptor a(b.grammar(), b.lexer_spec(), *start);
    return a.accepts(s);
  }
};

// A pattern that fails to compile is recorded as a non-fatal failure naming the pattern, and the
// function then answers false. A bad pattern therefore shows up both as a compile failure and as a
// wrong match.
bool full_match(const std::string& pattern, const std::string& text) {
  auto rx = vexil::Regex::from_pattern(pattern);
  EXPECT_TRUE(rx.has_value()) << pattern;
  return rx && rx->is_match(text);
}

// Pins the exact pattern text for integer ranges. For 12..17 the two bounds share the digit 1 and
// differ only in the last digit, which gives "(1[2-7])". For 1..100 the range splits by digit
// count into one-digit 1 to 9, two-digit [1-9][0-9], and the single three-digit value 100.
TEST(NumericRanges, WorkedExamples) {
  using O = std::optional<std::int64_t>;
  const struct {
    O lo, hi;
    const char* want;
  } ints[] = {
      {std::nullopt, std::nullopt, "-?(0|[1-9][0-9]*)"},
      {0, std::nullopt, "(([0-9])|[1-9][0-9]{1,})"},
      {5, std::nullopt, "(([5-9])|[1-9][0-9]{1,})"},
      {std::nullopt, 7, "(([0-7])|-(([1-9])|[1-9][0-9]{1,}))"},
      {std::nullopt, -3, "-(([3-9])|[1-9][0-9]{1,})"},
      {7, 7, "(7)"},
      {12, 17, "(1[2-7])"},
      {1, 100, "(([1-9])|(([1-9])[0-9]|(100)))"},
      {123, 456, "(12[3-9]|45[0-6]|(1[3-9]|4[0-4]|([2-3])[0-9])[0-9])"},
      {-5, 5, "(-([0-5])|([0-5]))"},
      {-20, -3, "(-(([3-9])|(2[0-0]|(1)[0-9])))"},
  };
  // Any change in the way the patterns are written breaks these cases, even when the language
  // stays the same. The arithmetic tests below check the language alone.
  for (const auto& c : ints) {
    auto r = rx_int_range(c.lo, c.hi);
    // ASSERT rather than EXPECT, because the next line dereferences r.
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.want);
  }
}

// Float ranges accept every number text whose value lies inside, however many digits it has:
// a value whose digits are a prefix of a bound's (2.2 under 2.25), trailing zeros beyond the
// bound's digits (2.250), and "-0" wherever 0 belongs.
TEST(NumericRanges, FloatRangesAcceptEveryValueInside) {
  using F = std::optional<double>;
  // li and ui say whether the lower and upper bound is inclusive. yes and no list texts that must
  // match and must not match.
  const struct {
    F lo, hi;
    bool li, ui;
    std::vector<std::string> yes, no;
  } cases[] = {
      {0.5, 2.25, false, true, {"2.2", "2.20", "2.24", "2.25", "2.250", "2", "1", "0.6", "0.50001", "2.1999"}, {"0.5", "0.50", "2.26", "2.2501", "3", "0", "-1", "2.3"}},
      {1.25, 1.5, true, true, {"1.25", "1.3", "1.5", "1.50", "1.4999"}, {"1.2", "1.24", "1.51", "1", "2"}},
      {1.0, 1.5, true, true, {"1", "1.0", "1.00", "1.5", "1.49"}, {"0.99", "1.51", "2"}},
      {1.0, 1.5, false, true, {"1.01", "1.000001", "1.5"}, {"1", "1.0", "1.00", "1.51"}},
      {-1.5, 2.0, true, false, {"-1.5", "-1.50", "-1.2", "-1", "-0", "0", "1.99", "-0.0"}, {"-1.51", "-2", "2", "2.0", "2.00"}},
      {1.5, 1.5, true, true, {"1.5", "1.50"}, {"1.51", "1.4", "1", "15"}},
      {0.1, 0.3, true, true, {"0.1", "0.2", "0.25", "0.30"}, {"0.09", "0.31", "0", "1"}},
      {std::nullopt, 0.0, true, true, {"0", "-0", "0.0", "-0.5", "-12"}, {"0.1", "1"}},
      {std::nullopt, 0.0, true, false, {"-0.1", "-3", "-0.001"}, {"0", "-0", "-0.0", "0.5"}},
      {0.0, std::nullopt, true, true, {"0", "-0", "0.5", "1", "123.25"}, {"-1", "-0.1"}},
      {0.0, std::nullopt, false, true, {"0.001", "7", "10.0"}, {"0", "0.0", "-0"}},
      {2.0, std::nullopt, true, true, {"2", "2.0", "9.5", "10", "1000"}, {"1.99", "1", "0"}},
      {std::nullopt, -2.5, true, true, {"-2.5", "-2.50", "-3", "-100"}, {"-2.4", "-2", "0", "2.5"}},
      {-20.0, -3.0, true, true, {"-3", "-3.0", "-20", "-19.99", "-10"}, {"-2.99", "-20.01", "3", "-21"}},
      {95.0, 105.0, true, true, {"95", "99.9", "100", "105", "105.0"}, {"94.99", "105.01", "1000"}},
      {1e20, std::nullopt, true, true, {"100000000000000000000", "100000000000000000000.5", "999999999999999999999"}, {"99999999999999999999.9"}},
  };
  // Each range is compiled once, and every listed text is then run through full_match against it.
  for (const auto& c : cases) {
    auto r = rx_float_range(c.lo, c.hi, c.li, c.ui);
    ASSERT_TRUE(r) << r.error().display();
    for (const auto& s : c.yes) EXPECT_TRUE(full_match(*r, s)) << s << " in " << *r;
    for (const auto& s : c.no) EXPECT_FALSE(full_match(*r, s)) << s << " in " << *r;
  }
}

// Every ordered pair of bounds is compared with plain integer comparison over a sweep of values,
// so each pattern is judged on its language and not its spelling.
TEST(NumericRanges, IntegerPatternsAgreeWithArithmetic) {
  // The bounds sit on digit-count changes (9/10, 99/100, 999/1000), on their negatives and on
  // zero, where splitting by length is most likely to slip.
  const std::int64_t bounds[] = {-1000, -101, -100, -99, -20, -3, -1, 0, 1, 7, 9, 10, 95, 99, 100, 105, 123, 456, 999, 1000};
  for (std::int64_t lo : bounds)
    for (std::int64_t hi : bounds) {
      // Inverted pairs are skipped, because rx_int_range refuses them (see NumericRanges.Errors).
      if (hi < lo) continue;
      auto r = rx_int_range(lo, hi);
      ASSERT_TRUE(r) << lo << ".." << hi;
      auto rx = vexil::Regex::from_pattern(*r);
      ASSERT_TRUE(rx) << *r;
      // Dense where the bounds are and sparse outside. Starting at -1100 it steps by 37 until it
      // reaches -101, then by one up to 1010, then by 37 again: 1047, 1084, then stops.
      for (std::int64_t x = -1100; x <= 1100; x += (x > -120 && x < 1010) ? 1 : 37)
        ASSERT_EQ(rx->is_match(std::to_string(x)), lo <= x && x <= hi) << lo << ".." << hi << " at " << x << ": " << *r;
    }
}

// The float counterpart: every pair of bounds is tried with all four inclusivity combinations, and
// the samples are judged by comparing doubles.
TEST(NumericRanges, FloatPatternsAgreeWithArithmetic) {
  const double bounds[] = {-10.5, -1.5, -1, -0.25, 0, 0.5, 1, 1.25, 2, 2.5, 10, 99.75};
  const char* samples[] = {"-11", "-10.5", "-10.25", "-2", "-1.5", "-1.25", "-1", "-0.5", "-0.25", "-0.1", "0", "0.0",
                           "0.25", "0.5", "0.50", "0.75", "1", "1.0", "1.2", "1.25", "1.3", "2", "2.4", "2.5", "3",
                           "9.99", "10", "10.5", "99.75", "99.8", "100", "123.5"};
  for (double lo : bounds)
    for (double hi : bounds)
      for (int flags = 0; flags < 4; ++flags) {
        // Bit 0 of flags selects an inclusive lower bound and bit 1 an inclusive upper bound, so
        // the values 0 to 3 cover every combination.
        const bool li = flags & 1, ui = flags & 2;
        // Inverted ranges are skipped, and so are single points that are not closed on both sides,
        // because rx_float_range refuses an empty range (see Errors).
        if (hi < lo || (hi == lo && !(li && ui))) continue;
        auto r = rx_float_range(lo, hi, li, ui);
        ASSERT_TRUE(r) << lo << ".." << hi;
        auto rx = vexil::Regex::from_pattern(*r);
        ASSERT_TRUE(rx) << *r;
        for (const char* s : samples) {
          // The samples and bounds are short decimals, far enough apart that comparing them as
          // doubles gives the same answer as exact comparison.
          const double x = std::stod(s);
          const bool in = (li ? x >= lo : x > lo) && (ui ? x <= hi : x < hi);
          EXPECT_EQ(rx->is_match(s), in) << "[" << lo << "," << hi << "] flags " << flags << " at " << s << ": " << *r;
        }
      }
}

// A number text (an exponent allowed) as sign, integer digits and fraction digits, compared
// exactly.
struct DecimalText {
  // Whether the value is below zero. The constructor clears it for zero, so "-0" compares equal to
  // "0".
  bool negative = false;
  // After construction int_part has no leading zeros ("0" for a zero integer part) and fraction
  // has no trailing zeros. magnitude_cmp relies on both rules.
  std::string int_part, fraction;

  // Expects a text made of an optional '-', digits, an optional point and an optional exponent.
  // Example: "-012.50e1" has its sign taken off, becomes int "12", fraction "50", moves the point
  // one place to int "125", fraction "0", and trims to -125.
  explicit DecimalText(std::string_view t) {
    if (!t.empty() && t[0] == '-') {
      negative = true;
      t.remove_prefix(1);
    }
    long exponent = 0;
    // The exponent is read with stol and then cut off, so the loops below can move the point digit
    // by digit.
    if (const auto e = t.find_first_of("eE"); e != std::string_view::npos) {
      exponent = std::stol(std::string(t.substr(e + 1)));
      t = t.substr(0, e);
    }
    const auto dot = t.find('.');
    // With no point, substr takes the whole remaining text as the integer part and the fraction
    // stays empty.
    int_part = std::string(t.substr(0, dot));
    if (dot != std::string_view::npos) fraction = std::string(t.substr(dot + 1));
    // Move the point by the exponent.
    for (; exponent > 0; --exponent) {
      int_part += fraction.empty() ? '0' : fraction[0];
      if (!fraction.empty()) fraction.erase(0, 1);
    }
    // A negative exponent moves the last integer digits into the fraction, padding with zeros once
    // the integer part runs out. "12e-3" becomes fraction "012", integer "0", so 0.012.
    for (; exponent < 0; ++exponent) {
      fraction.insert(0, 1, int_part.empty() ? '0' : int_part.back());
      if (!int_part.empty()) int_part.pop_back();
    }
    while (int_part.size() > 1 && int_part[0] == '0') int_part.erase(0, 1);
    if (int_part.empty()) int_part = "0";
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (int_part == "0" && fraction.empty()) negative = false;
  }
  // The canonical text without exponent: "1e3" gives "1000" and "-0.500" gives "-0.5". Tests use
  // it to feed bounds to texts_near.
  std::string plain() const { return (negative ? "-" : "") + int_part + (fraction.empty() ? "" : "." + fraction); }
  // Whether the value is k x mantissa x 10^-exponent for an integer k.
  bool multiple_of(Decimal m) const {
    // More fraction digits than m.exponent means the value scaled by 10^exponent is not a whole
    // number, so it cannot be k times the mantissa.
    if (fraction.size() > m.exponent) return false;
    std::uint64_t r = 0;
    for (char c : int_part + fraction + std::string(m.exponent - fraction.size(), '0'))
      r = (r * 10 + static_cast<std::uint64_t>(c - '0')) % m.mantissa;
    return r == 0;
  }
  // Compares absolute values. A longer integer part is larger because neither side has leading
  // zeros. Equal-length integer parts compare digit by digit. Fractions compare as strings, which
  // is exact because trailing zeros were removed: "5" > "25" (0.5 > 0.25) and "2" < "25" (0.2 <
  // 0.25).
  static int magnitude_cmp(const DecimalText& a, const DecimalText& b) {
    if (a.int_part.size() != b.int_part.size()) return a.int_part.size() < b.int_part.size() ? -1 : 1;
    if (const int c = a.int_part.compare(b.int_part)) return c < 0 ? -1 : 1;
    const int c = a.fraction.compare(b.fraction);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  // Returns -1, 0 or 1 for exact decimal order. Differing signs decide at once, and for two
  // negatives the magnitude order is reversed.
  friend int cmp(const DecimalText& a, const DecimalText& b) {
    if (a.negative != b.negative) return a.negative ? -1 : 1;
    const int m = magnitude_cmp(a, b);
    return a.negative ? -m : m;
  }
};

// Number texts near a bound: itself, with trailing zeros, its fraction cut short, a digit more or
// less at its end, and its negation.
void texts_near(const std::string& bound, std::vector<std::string>& out) {
  // Starts with the bound and the same value spelled with one and two more zeros: "5" gives "5.0"
  // and "5.00", while "2.5" gives "2.50" and "2.500".
  std::vector<std::string> near = {bound, bound + (bound.find('.') == std::string::npos ? ".0" : "0"), bound + (bound.find('.') == std::string::npos ? ".00" : "00")};
  // A bound with a point also yields its integer part, every shorter cut of its fraction, and one
  // or two extra digits. "2.25" adds "2", "2.2", "2.251", "2.259" and "2.2501".
  if (const auto dot = bound.find('.'); dot != std::string::npos) {
    near.push_back(bound.substr(0, dot));
    for (std::size_t k = dot + 2; k < bound.size(); ++k) near.push_back(bound.substr(0, k));
    near.push_back(bound + "1");
    near.push_back(bound + "9");
    near.push_back(bound + "01");
  } else {
    // An integer bound yields values just above it that have a fraction.
    near.push_back(bound + ".5");
    near.push_back(bound + ".0001");
  }
  // up and down change only the last digit by one, without carrying. "2.25" gives "2.26" and
  // "2.24". A 9 has no up and a 0 has no down, and the first digit (after any sign) is never
  // lowered, so no leading zero can appear.
  std::string up = bound, down = bound;
  for (std::size_t k = bound.size(); k-- > 0;)
    if (std::isdigit(static_cast<unsigned char>(bound[k]))) {
      if (bound[k] < '9') {
        up[k] = static_cast<char>(bound[k] + 1);
        near.push_back(up);
      }
      if (bound[k] > '0' && !(k == 0 || (k == 1 && bound[0] == '-'))) {
        down[k] = static_cast<char>(bound[k] - 1);
        near.push_back(down);
      }
      // Only the last digit is changed. The loop stops at the first digit found from the end.
      break;
    }
  // Every text is added together with its negation, so each sign is probed around the bound. Texts
  // already in out are kept.
  for (const std::string& t : near) {
    out.push_back(t);
    out.push_back(t[0] == '-' ? t.substr(1) : "-" + t);
  }
}

// Draws a sign half the time, 0 to 4 integer digits with a nonzero first digit (none gives "0"),
// and 0 to 4 fraction digits. The fraction may end in zeros, so texts like "-0.0" and "0.30" can
// occur.
std::string random_decimal(std::mt19937_64& rng) {
  std::string t = (rng() % 2) ? "-" : "";
  const int int_digits = static_cast<int>(rng() % 5);  // 0: the integer part is 0
  if (int_digits == 0) t += '0';
  for (int i = 0; i < int_digits; ++i) t += static_cast<char>('0' + (i == 0 ? 1 + rng() % 9 : rng() % 10));
  const int frac_digits = static_cast<int>(rng() % 5);
  if (frac_digits) {
    t += '.';
    for (int i = 0; i < frac_digits; ++i) t += static_cast<char>('0' + rng() % 10);
  }
  return t;
}

// Bounds are drawn as decimal texts and handed to rx_float_range as doubles. Each match is judged
// by exact comparison with the written texts, so the builder must recover the written decimal from
// the double.
TEST(NumericRanges, RandomDecimalRangesAgreeWithExactArithmetic) {
  // A fixed seed makes every run draw the same 3000 ranges.
  std::mt19937_64 rng(20261215);
  int ranges = 0;
  while (ranges < 3000) {
    std::optional<std::string> lo_text, hi_text;
    // Each bound is present with probability 7 in 8. Ranges with no bound at all are drawn again.
    if (rng() % 8) lo_text = random_decimal(rng);
    if (rng() % 8) hi_text = random_decimal(rng);
    if (!lo_text && !hi_text) continue;
    const bool li = rng() % 2, ui = rng() % 2;
    // Order and emptiness are decided on the exact decimals, not on doubles. Inverted ranges and
    // points that are not closed on both sides are skipped, because the builder refuses them.
    if (lo_text && hi_text) {
      const int c = cmp(DecimalText(*lo_text), DecimalText(*hi_text));
      if (c > 0 || (c == 0 && !(li && ui))) continue;
    }
    ++ranges;
    std::optional<double> lo, hi;
    if (lo_text) lo = std::stod(*lo_text);
    if (hi_text) hi = std::stod(*hi_text);
    auto r = rx_float_range(lo, hi, li, ui);
    ASSERT_TRUE(r) << r.error().display();
    auto rx = vexil::Regex::from_pattern(*r);
    ASSERT_TRUE(rx) << *r;
    // Zero in several spellings and with both signs, plus 1 and -1, are probed for every range.
    std::vector<std::string> texts = {"0", "-0", "0.0", "-0.00", "1", "-1"};
    if (lo_text) texts_near(*lo_text, texts);
    if (hi_text) texts_near(*hi_text, texts);
    for (int i = 0; i < 8; ++i) texts.push_back(random_decimal(rng));
    for (const std::string& t : texts) {
      const DecimalText x(t);
      // Membership comes from exact decimal comparison with the bound texts, never from the
      // doubles passed to the builder.
      const bool in = (!lo_text || (li ? cmp(x, DecimalText(*lo_text)) >= 0 : cmp(x, DecimalText(*lo_text)) > 0)) &&
                      (!hi_text || (ui ? cmp(x, DecimalText(*hi_text)) <= 0 : cmp(x, DecimalText(*hi_text)) < 0));
      ASSERT_EQ(rx->is_match(t), in) << (li ? "[" : "(") << (lo_text ? *lo_text : "-inf") << ", "
                                     << (hi_text ? *hi_text : "inf") << (ui ? "]" : ")") << " at " << t << ": " << *r;
    }
  }
}

// Like the decimal test, but for integer bounds up to about 2^62 in size. The membership check is
// plain int64 comparison.
TEST(NumericRanges, RandomIntegerRangesAgreeWithExactArithmetic) {
  std::mt19937_64 rng(20261216);
  // Picks a magnitude class with equal odds: within 1000, within 10^6, within 10^11, or a 62-bit
  // value (rng() >> 2 is non-negative) with a random sign.
  auto random_bound = [&]() -> std::int64_t {
    switch (rng() % 4) {
      case 0: return static_cast<std::int64_t>(rng() % 2001) - 1000;
      case 1: return static_cast<std::int64_t>(rng() % 2000001) - 1000000;
      case 2: return static_cast<std::int64_t>(rng() % 200000000001ull) - 100000000000;
      default: return static_cast<std::int64_t>(rng() >> 2) * ((rng() % 2) ? 1 : -1);
    }
  };
  int ranges = 0;
  while (ranges < 2000) {
    std::optional<std::int64_t> lo, hi;
    if (rng() % 8) lo = random_bound();
    if (rng() % 8) hi = random_bound();
    if (!lo && !hi) continue;
    // Unlike the decimal test, inverted pairs are swapped instead of drawn again.
    if (lo && hi && *lo > *hi) std::swap(*lo, *hi);
    auto r = rx_int_range(lo, hi);
    // A lower bound of 19 digits without an upper bound is refused by design (see Errors).
    if (!r && r.error().display() == "number too large to fit in target type") continue;
    ASSERT_TRUE(r) << r.error().display();
    ++ranges;
    auto rx = vexil::Regex::from_pattern(*r);
    ASSERT_TRUE(rx) << *r;
    // Always probes zero, one and the extremes. The minimum probe is min() + 1, the same magnitude
    // as the maximum.
    std::vector<std::int64_t> xs = {0, 1, -1, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min() + 1};
    for (auto b : {lo, hi})
      if (b)
        for (std::int64_t d : {-11, -10, -1, 0, 1, 9, 10, 100}) {
          std::int64_t x = 0;
          // Neighbours of each bound, from 11 below to 100 above. Any neighbour that would
          // overflow int64 is skipped, so bounds at the edge still get the neighbours that exist.
          if (!__builtin_add_overflow(*b, d, &x)) xs.push_back(x);
        }
    for (int i = 0; i < 6; ++i) xs.push_back(random_bound());
    for (std::int64_t x : xs) {
      const bool in = (!lo || x >= *lo) && (!hi || x <= *hi);
      ASSERT_EQ(rx->is_match(std::to_string(x)), in)
          << (lo ? std::to_string(*lo) : "-inf") << ".." << (hi ? std::to_string(*hi) : "inf") << " at " << x << ": " << *r;
    }
  }
}

// A decimal text with 1 to 15 significant digits (so that it is the float text of its double)
// whose first digit stands at 10^e for e in [lo_exp, hi_exp].
std::string random_wide_decimal(std::mt19937_64& rng, int lo_exp, int hi_exp) {
  // Draws 1 to 15 significant digits, then chooses the exponent so that the first digit sits at
  // 10^e. With digits "123" and e = 5 it returns "123e3", which is 123000.
  const int digits = 1 + static_cast<int>(rng() % 15);
  std::string t = (rng() % 2) ? "-" : "";
  for (int i = 0; i < digits; ++i) t += static_cast<char>('0' + (i == 0 ? 1 + rng() % 9 : rng() % 10));
  const int e = lo_exp + static_cast<int>(rng() % static_cast<std::uint64_t>(hi_exp - lo_exp + 1));
  return t + "e" + std::to_string(e - (digits - 1));
}

// Bounds from 10^-300 to 10^300 (and integers of up to 60 digits): every pattern compiles and
// holds exactly the texts inside.
TEST(NumericRanges, WideBoundsAgreeWithExactArithmetic) {
  // Fixed seed, so the 150 float ranges and the 150 integer-text ranges repeat exactly on every
  // run.
  std::mt19937_64 rng(20270105);
  // Picks with equal odds between bounds near 10^-300 to 10^-250, near 10^250 to 10^300, and
  // between 10^-20 and 10^30.
  auto wide = [&]() -> std::string {
    switch (rng() % 3) {
      case 0: return random_wide_decimal(rng, -300, -250);
      case 1: return random_wide_decimal(rng, 250, 300);
      default: return random_wide_decimal(rng, -20, 30);
    }
  };
  // Exact membership of one text, with inclusivity chosen per side and an absent bound meaning no
  // limit on that side.
  auto judge = [](const std::string& t, const std::optional<std::string>& lo, const std::optional<std::string>& hi, bool li, bool ui) {
    const DecimalText x(t);
    return (!lo || (li ? cmp(x, DecimalText(*lo)) >= 0 : cmp(x, DecimalText(*lo)) > 0)) &&
           (!hi || (ui ? cmp(x, DecimalText(*hi)) <= 0 : cmp(x, DecimalText(*hi)) < 0));
  };
  for (int ranges = 0; ranges < 150;) {
    std::optional<std::string> lo, hi;
    if (rng() % 6) lo = wide();
    if (rng() % 6) hi = wide();
    if (!lo && !hi) continue;
    const bool li = rng() % 2, ui = rng() % 2;
    // Inverted bounds are swapped. Equal bounds that are not closed on both sides are then
    // skipped, because they hold nothing.
    if (lo && hi && cmp(DecimalText(*lo), DecimalText(*hi)) > 0) std::swap(lo, hi);
    if (lo && hi && cmp(DecimalText(*lo), DecimalText(*hi)) == 0 && !(li && ui)) continue;
    ++ranges;
    // The builder receives doubles read from the texts. Because a text has at most 15 significant
    // digits it is the shortest text of its double, so judging against the text is fair.
    auto r = rx_float_range(lo ? std::optional(std::stod(*lo)) : std::nullopt, hi ? std::optional(std::stod(*hi)) : std::nullopt, li, ui);
    ASSERT_TRUE(r) << r.error().display();
    auto rx = vexil::Regex::from_pattern(*r);
    ASSERT_TRUE(rx) << rx.error().display();
    std::vector<std::string> texts = {"0", "-0", "1", "-1"};
    // Probes are built from the plain form, so for bounds near 10^300 they are digit strings of
    // about 300 characters.
    if (lo) texts_near(DecimalText(*lo).plain(), texts);
    if (hi) texts_near(DecimalText(*hi).plain(), texts);
    for (int i = 0; i < 4; ++i) texts.push_back(DecimalText(wide()).plain());
    for (const std::string& t : texts)
      ASSERT_EQ(rx->is_match(t), judge(t, lo, hi, li, ui))
          << (li ? "[" : "(") << (lo ? *lo : "-inf") << ", " << (hi ? *hi : "inf") << (ui ? "]" : ")") << " at " << t;
  }
  // Integer texts of 1 to 60 digits, well past 64 bits. That is why this part uses
  // rx_int_text_range, which takes bounds as texts.
  auto random_integer = [&]() {
    std::string t = (rng() % 2) ? "-" : "";
    const std::size_t n = 1 + rng() % 60;
    for (std::size_t i = 0; i < n; ++i) t += static_cast<char>('0' + (i == 0 ? 1 + rng() % 9 : rng() % 10));
    return t;
  };
  for (int ranges = 0; ranges < 150; ++ranges) {
    std::optional<std::string> lo, hi;
    if (rng() % 6) lo = random_integer();
    // When the lower bound is missing the upper bound is always drawn, so every range has at least
    // one bound.
    if (rng() % 6 || !lo) hi = random_integer();
    if (lo && hi && cmp(DecimalText(*lo), DecimalText(*hi)) > 0) std::swap(lo, hi);
    auto r = rx_int_text_range(lo, hi);
    ASSERT_TRUE(r) << r.error().display();
    auto rx = vexil::Regex::from_pattern(*r);
    ASSERT_TRUE(rx) << rx.error().display();
    std::vector<std::string> texts = {"0", "-0", "1", "-1", random_integer(), random_integer()};
    for (const auto& b : {lo, hi})
      if (b) {
        texts_near(*b, texts);
        // Texts with a point are removed, because an integer pattern must refuse them anyway.
        // Membership is then judged as a closed range on both sides.
        std::erase_if(texts, [](const std::string& t) { return t.find('.') != std::string::npos; });
      }
    for (const std::string& t : texts)
      ASSERT_EQ(rx->is_match(t), judge(t, lo, hi, true, true)) << (lo ? *lo : "-inf") << ".." << (hi ? *hi : "inf") << " at " << t;
  }
  // The text form refuses inverted bounds with the same message as rx_int_range.
  EXPECT_EQ(rx_int_text_range("5", "-5").error().display(), "Invalid range: left (5) cannot be greater than right (-5)");
}

// These messages are compared in full, so any change to their wording breaks the test.
TEST(NumericRanges, Errors) {
  EXPECT_EQ(rx_int_range(5, 3).error().display(), "Invalid range: left (5) cannot be greater than right (3)");
  // 10^18 is a lower bound of 19 digits with no upper bound, the case the random integer test
  // skips.
  EXPECT_EQ(rx_int_range(1000000000000000000, std::nullopt).error().display(), "number too large to fit in target type");
  EXPECT_EQ(rx_float_range(3.0, 3.0, true, false).error().display(), "Empty range when left equals right and not both inclusive");
  // The int64 minimum as a lower bound is refused with the same too-large message.
  EXPECT_EQ(rx_int_range(std::numeric_limits<std::int64_t>::min(), -1).error().display(), "number too large to fit in target type");
}

// check_number_bounds returns a message naming the conflict. Decimal{mantissa, exponent} stands
// for mantissa × 10^-exponent, so {25, 2} is 0.25.
TEST(NumericRanges, BoundChecksAndMultipleOf) {
  NumberSchema n;
  n.minimum = 2;
  // Both a minimum and an exclusive minimum are set. The message names the exclusive one, since it
  // is the bound that collides with the maximum of 2.
  n.exclusive_minimum = 2;
  n.maximum = 2;
  EXPECT_EQ(check_number_bounds(n), "exclusiveMinimum (2) is equal to maximum (2)");
  NumberSchema m;
  m.minimum = 1;
  m.maximum = 5;
  m.multiple_of = Decimal{0, 0};
  EXPECT_EQ(check_number_bounds(m), "minimum (1) is greater than 0, but multipleOf is 0");
  NumberSchema k;
  k.minimum = 1.1;
  k.maximum = 1.9;
  k.multiple_of = Decimal{1, 0};
  EXPECT_EQ(check_number_bounds(k), "range [1.1, 1.9] does not contain a multiple of 1");
  NumberSchema i;
  i.integer = true;
  i.minimum = 0.2;
  i.maximum = 0.8;
  EXPECT_EQ(check_number_bounds(i), "range [0.2, 0.8] does not contain an integer");
  // read_multiple_of keeps the digits as written: 0.25 becomes {25, 2} and 100 becomes {100, 0}. A
  // negative value gives an error.
  EXPECT_EQ(*read_multiple_of(0.25), (Decimal{25, 2}));
  EXPECT_EQ(*read_multiple_of(100), (Decimal{100, 0}));
  EXPECT_EQ(*read_multiple_of(0), (Decimal{0, 0}));
  EXPECT_FALSE(read_multiple_of(-1));
  // multipleOf is the decimal it was written as.
  EXPECT_EQ(*read_multiple_of(0.07), (Decimal{7, 2}));
  EXPECT_EQ(*read_multiple_of(1e-300), (Decimal{1, 300}));
  EXPECT_EQ(read_multiple_of(0.123456789012).error().display(), "Value for 'multipleOf' has too many digits: 123456789012");
  // lcm(0.25, 0.1): at the common exponent 2 these are 25 and 10, whose lcm is 50, so 0.50, stored
  // in lowest form as {5, 1}.
  EXPECT_EQ(lcm_multiple_of({25, 2}, {1, 1}), (Decimal{5, 1}));
  // Exact at any exponents, refused past 32 bits.
  EXPECT_EQ(*lcm_multiple_of({4294967295, 0}, {1, 9}), (Decimal{4294967295, 0}));
  EXPECT_EQ(*lcm_multiple_of({3, 0}, {1, 300}), (Decimal{3, 0}));
  EXPECT_EQ(*lcm_multiple_of({65536, 0}, {625, 4}), (Decimal{65536, 0}));
  // At exponent 300 these are 3 and 70, whose lcm is 210, reduced to {21, 299}.
  EXPECT_EQ(*lcm_multiple_of({3, 300}, {7, 299}), (Decimal{21, 299}));
  // 65537 × 65539 = 4295229443, which is just past the largest 32-bit value 4294967295, so it is
  // refused.
  EXPECT_EQ(lcm_multiple_of({65537, 0}, {65539, 0}).error().display(),
            "Least common multiple of 'multipleOf' values 65537 and 65539 has too many digits: 4295229443");
}

// Each format name maps to a regex, and the regex must fully match or reject each sample. An
// unknown format name yields no regex.
TEST(Formats, EdgeCases) {
  const struct {
    const char* format;
    const char* text;
    bool match;
  } cases[] = {
      {"date", "2023-02-29", true},          {"date", "2023-02-30", false},
      {"date", "2023-13-01", false},         {"date-time", "2024-01-01T00:00:60Z", true},
      {"date-time", "2024-01-01t00:00:00.5+01:00", true}, {"date-time", "2024-01-01T00:00:60", false},
      {"time", "12:00:00Z", true},           {"time", "12:00:00", false},
      {"ipv4", "255.255.255.255", true},     {"ipv4", "01.2.3.4", false},
      {"ipv4", "256.1.1.1", false},          {"duration", "P1Y2M3DT4H5M6S", true},
      {"duration", "PT5M", true},            {"duration", "P2W", true},
      {"duration", "P", false},              {"duration", "PT", false},
      {"duration", "P1Y3D", false},          {"ipv6", "::1", true},
      {"ipv6", "::ffff:1.2.3.4", false},     {"hostname", "a.b", true},
      {"hostname", "a.", false},             {"hostname", "-a", false},
      {"uri", "//a", false},                 {"uri", "https://x.org/a?b#c", true},
      {"email", "a.b@example.com", true},    {"email", "a@[1.2.3.4]", true},
      {"uuid", "123e4567-e89b-12d3-a456-426614174000", true}, {"unknown", "", true},
      {"unknown", "a\nb", true},
  };
  // ASSERT stops at the first format name with no regex, since the next line dereferences rx.
  for (const auto& c : cases) {
    auto rx = format_regex(c.format);
    ASSERT_TRUE(rx) << c.format;
    EXPECT_EQ(full_match(std::string(*rx), c.text), c.match) << c.format << " " << c.text;
  }
  // Pins the length of the date pattern, so any change to its text is noticed even when the cases
  // still pass.
  EXPECT_EQ(format_regex("date")->size(), 150u);
  // "Date" is refused, so names are matched with their case, and the empty name is not a format.
  EXPECT_FALSE(format_regex("Date"));
  EXPECT_FALSE(format_regex(""));
}

// Each schema is compiled through Compiled and must accept and reject the listed texts. Among the
// rules these cases fix: properties appear in the order the schema lists them, a property not in
// the list may only follow the listed ones, and a key may not repeat.
TEST(JsonSchemaCompiler, AcceptedLanguages) {
  const struct {
    const char* schema;
    std::vector<const char*> accept, reject;
  } cases[] = {
      {"true", {"null", "[1,{\"a\":\"b\"}]", " {} "}, {"", "nul", "[1,]"}},
      {R"({"type":"integer","exclusiveMinimum":2.5,"maximum":7.9})", {"3", "7"}, {"2", "8", "3.0"}},
      {R"({"type":"number","minimum":1,"exclusiveMinimum":1})", {"1.5", "2"}, {"1", "0.5"}},
      {R"({"type":"string","maxLength":2})", {"\"\"", "\"ab\"", "\"\\n\""}, {"\"abc\"", "\"\\/\""}},
      {R"({"type":"string","pattern":"^a+$","minLength":2})", {"\"aa\""}, {"\"a\"", "\"ab\""}},
      {R"({"type":"string","pattern":"b"})", {"\"abc\"", "\"b\""}, {"\"ac\""}},
      {R"({"type":"string","format":"date"})", {"\"2024-02-29\""}, {"\"2024-02-30\""}},
      {R"({"enum":["a",1,null,true]})", {"\"a\"", "1", "null", "true"}, {"\"b\"", "2", "false"}},
      {R"({"const":{"a":[1,2]}})", {"{\"a\":[1,2]}", "{ \"a\" : [ 1 , 2 ] }"}, {"{\"a\":[1]}", "{}"}},
      {R"({"type":"array","maxItems":3})", {"[]", "[1]", "[1,2]", "[1,2,3]"}, {"[1,2,3,4]"}},
      {R"({"type":"array","items":{"type":"integer"},"minItems":2,"maxItems":40})", {"[1,2]", "[1,2,3,4,5,6,7,8,9,10,11]"}, {"[1]", "[1,\"a\"]"}},
      {R"({"type":"array","items":false})", {"[]"}, {"[1]"}},
      {R"({"type":"array","prefixItems":[{"type":"string"}],"items":{"type":"integer"}})", {"[]", "[\"a\"]", "[\"a\",1,2]"}, {"[1]", "[\"a\",\"b\"]"}},
      {R"({"type":"array","items":{"type":"integer"},"minItems":3})", {"[1,2,3]", "[1,2,3,4,5]"}, {"[1,2]"}},
      {R"({"type":"object","properties":{"a":{"type":"integer"},"b":{},"c":{}},"required":["a"],"additionalProperties":false})",
       {"{\"a\":1}", "{\"a\":1,\"b\":2}", "{\"a\":1,\"c\":3}", "{\"a\":1,\"b\":2,\"c\":3}"},
       {"{}", "{\"b\":2,\"a\":1}", "{\"a\":1,\"d\":4}", "{\"a\":\"x\"}"}},
      {R"({"type":"object","properties":{"a":{"type":"integer"}}})", {"{}", "{\"a\":1,\"z\":null}", "{\"z\":null}"}, {"{\"z\":1,\"a\":1}", "{\"a\":1,\"a\":2}"}},
      {R"({"type":"object","properties":{"a":{},"b":{}},"additionalProperties":false,"minProperties":1})",
       {"{\"a\":1}", "{\"b\":1}", "{\"a\":1,\"b\":2}"}, {"{}"}},
      {R"({"type":"object","properties":{"a":{},"b":{}},"additionalProperties":false,"maxProperties":1})",
       {"{}", "{\"a\":1}", "{\"b\":1}"}, {"{\"a\":1,\"b\":2}"}},
      {R"({"type":"object","patternProperties":{"^x":{"type":"integer"}},"additionalProperties":{"type":"string"}})",
       {"{\"x1\":1,\"y\":\"s\"}", "{}"}, {"{\"x1\":\"s\"}", "{\"y\":1}"}},
      {R"({"type":"object","additionalProperties":{"type":"integer"},"minProperties":2,"maxProperties":3})",
       {"{\"a\":1,\"b\":2}", "{\"a\":1,\"b\":2,\"c\":3}"}, {"{\"a\":1}", "{\"a\":1,\"b\":2,\"c\":3,\"d\":4}"}},
      {R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", {"\"a\"", "1"}, {"null"}},
      {R"({"anyOf":[{"type":"string","minLength":3,"maxLength":2},{"type":"null"}]})", {"null"}, {"\"abc\""}},
      {R"({"oneOf":[{"type":"string"},{"type":"integer"}]})", {"\"a\"", "7"}, {"[]"}},
      {R"({"$defs":{"node":{"type":"object","properties":{"next":{"$ref":"#/$defs/node"}},"additionalProperties":false}},"$ref":"#/$defs/node"})",
       {"{}", "{\"next\":{\"next\":{}}}"}, {"{\"next\":1}"}},
      {R"({"$id":"https://example.com/root.json","definitions":{"a":{"$id":"item.json","type":"integer"},"b":{"$anchor":"bee","type":"string"}},
          "type":"array","prefixItems":[{"$ref":"item.json"},{"$ref":"#bee"},{"$ref":"#/definitions/a"}]})",
       {"[1,\"x\",2]", "[1]"}, {"[\"x\"]", "[1,2]"}},
      {R"({"allOf":[{"type":"integer","minimum":0},{"maximum":10}],"multipleOf":5})", {"0", "5", "10"}, {"3", "15", "-5"}},
      {R"({"anyOf":[{"$ref":"#"},{"type":"integer"}]})", {"1"}, {"\"a\"", "[]"}},
      {R"({"type":"object","properties":{"a":{"$ref":"#"}},"additionalProperties":false})", {"{}", "{\"a\":{\"a\":{}}}"}, {"{\"a\":1}"}},
      {R"({"type":"string","pattern":"^[\\u0041-\\u005A]+$"})", {"\"ABC\""}, {"\"abc\"", "\"\""}},
      {R"({"x-quadrel":{"whitespace_flexible":false},"type":"array","items":{"type":"integer"}})", {"[1,2]"}, {"[1, 2]"}},
      {R"({"x-quadrel":{"whitespace_flexible":false,"item_separator":", "},"type":"array","items":{"type":"integer"}})", {"[1, 2]"}, {"[1,2]"}},
  };
  // A schema that fails to compile stops the test here, because accepts would dereference the
  // error.
  for (const auto& c : cases) {
    Compiled k(c.schema);
    ASSERT_TRUE(k.start) << c.schema << "\n" << k.error();
    for (const char* s : c.accept) EXPECT_TRUE(k.accepts(s)) << c.schema << "\n  should accept " << s;
    for (const char* s : c.reject) EXPECT_FALSE(k.accepts(s)) << c.schema << "\n  should reject " << s;
  }
}

// The decimal a schema's number text stands for: an integer the document reader holds in 64 bits
// is itself; a float is the shortest text (found with printf, apart from the code under test) of
// the double the reader reads for it.
DecimalText schema_number(const char* text) {
  auto v = vantro::document::parse_json(text);
  EXPECT_TRUE(v && v->is_number()) << text;
  using Kind = vantro::document::Value::Kind;
  // Numbers the reader keeps in a non-float kind are taken from their text, so 64-bit integers
  // past 2^53 keep every digit.
  if (v->kind() != Kind::F64) return DecimalText(text);
  const double d = v->as_f64();
  char buf[64];
  for (int digits = 1;; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*e", digits - 1, d);
    if (std::strtod(buf, nullptr) == d || digits == 17) break;
  }
  return DecimalText(buf);
}

// 256 byte tokens and an end-of-sequence token (the last id): a text validates byte by byte.
lattix::TokEnvHandle byte_env() {
  std::vector<std::string> words;
  for (int b = 0; b < 256; ++b) words.push_back(std::string(1, static_cast<char>(b)));
  words.push_back("\xFF<eos>");
  lattix::TrieInfo info;
  info.vocab_size = static_cast<std::uint32_t>(words.size());
  info.eos_id = info.vocab_size - 1;
  // info sets the vocabulary size and end-of-sequence id before the trie is built from the words,
  // and the result is dereferenced without a check.
  return std::make_shared<lattix::TrieTokEnv>(std::move(*lattix::TokenTrie::from_words(info, words)), false);
}

// The texts of k x mantissa x 10^-exponent: shortest, and with one and two more fraction zeros.
void multiple_texts(std::int64_t k, Decimal m, std::vector<std::string>& out) {
  std::string d = std::to_string(std::llabs(k) * m.mantissa);
  if (d.size() <= m.exponent) d.insert(0, m.exponent - d.size() + 1, '0');
  const std::string t = (k < 0 ? "-" : "") + DecimalText(d.substr(0, d.size() - m.exponent) + "." + d.substr(d.size() - m.exponent)).plain();
  const bool point = t.find('.') != std::string::npos;
  // An integer result such as "1" (k = 4, {25, 2}) needs a point before the zeros are added, which
  // gives "1", "1.0" and "1.00".
  for (const char* zeros : {"", "0", "00"}) out.push_back(t + (point || !*zeros ? "" : ".") + zeros);
}

// Number schemas through the whole road (reader, compiler, lexer, token parser): a text is
// accepted exactly when its value lies inside the bounds and is a multiple, judged by exact decimal
// arithmetic. Forms: integer schemas take integer texts;
// an exponent only where there is no bound and no multipleOf.
TEST(JsonSchemaCompiler, NumberSchemasAcceptExactlyTheirValues) {
  const struct {
    const char* type;
    const char *lower_key, *lower, *upper_key, *upper, *multiple_of;
  } cases[] = {
      {"number", nullptr, nullptr, "maximum", "1e23", nullptr},
      {"number", "minimum", "1e23", nullptr, nullptr, nullptr},
      {"number", nullptr, nullptr, "exclusiveMaximum", "1e23", nullptr},
      {"number", "exclusiveMinimum", "1e23", nullptr, nullptr, nullptr},
      {"number", "minimum", "-1.7976931348623157e308", "maximum", "1.7976931348623157e308", nullptr},
      {"number", "exclusiveMinimum", "1e268", nullptr, nullptr, nullptr},
      {"number", nullptr, nullptr, "maximum", "-1e300", nullptr},
      {"number", "minimum", "5e-324", "exclusiveMaximum", "1e-300", nullptr},
      {"number", "exclusiveMinimum", "-5e-324", nullptr, nullptr, nullptr},
      {"number", "minimum", "123456789.125", "maximum", "1.5e200", nullptr},
      {"number", "minimum", "0.1", "maximum", "0.30000000000000004", nullptr},
      {"number", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"number", nullptr, nullptr, nullptr, nullptr, "0.25"},
      {"number", nullptr, nullptr, nullptr, nullptr, "1"},
      {"number", "minimum", "-3", "maximum", "3", "0.25"},
      {"number", "exclusiveMinimum", "-1", "maximum", "1", "0.07"},
      {"number", nullptr, nullptr, "exclusiveMaximum", "0", "3"},
      {"number", "minimum", "-10", "exclusiveMaximum", "-2.5", "2.5"},
      {"number", "minimum", "0.7", "maximum", "0.7", "0.1"},
      {"integer", nullptr, nullptr, nullptr, nullptr, "3"},
      {"integer", "minimum", "-10", "maximum", "-1", "3"},
      {"integer", "minimum", "-2.5", "maximum", "2.5", "0.5"},
      {"integer", "minimum", "-1.7976931348623157e308", "maximum", "1.7976931348623157e308", nullptr},
      {"integer", "minimum", "-9223372036854775808", "maximum", "9223372036854775807", nullptr},
      {"integer", "minimum", "0", "maximum", "1e20", nullptr},
      {"integer", "minimum", "1e18", nullptr, nullptr, nullptr},
      {"integer", "exclusiveMinimum", "-1e19", "maximum", "-5", nullptr},
      {"integer", "exclusiveMinimum", "2.5", "exclusiveMaximum", "1e23", nullptr},
  };
  // One byte-token environment and one parser context serve every case, and each case builds its
  // own matcher from them.
  const auto env = byte_env();
  auto ctx = ParserContext::create(env, {});
  ASSERT_TRUE(ctx);
  (*ctx)->stderr_log_level = 0;
  for (const auto& c : cases) {
    // The schema is built from the case's fields as JSON text. In the format strings, doubled
    // braces stand for literal ones.
    std::string schema = fmt::format(R"({{"type":"{}")", c.type);
    if (c.lower) schema += fmt::format(R"(,"{}":{})", c.lower_key, c.lower);
    if (c.upper) schema += fmt::format(R"(,"{}":{})", c.upper_key, c.upper);
    if (c.multiple_of) schema += fmt::format(R"(,"multipleOf":{})", c.multiple_of);
    schema += "}";
    SCOPED_TRACE(schema);
    // Goes through the same constraint-type request that the product path takes, not through
    // compile_json_schema directly.
    auto request = top_level_from_constraint_type("json_schema", schema);
    ASSERT_TRUE(request) << request.error().display();
    Matcher m(TokenParser::from_grammar_with_context(**ctx, *request));
    ASSERT_FALSE(m.is_error()) << m.error_text();

    const bool integer = std::string_view(c.type) == "integer";
    std::optional<Decimal> step;
    if (c.multiple_of) {
      // The step is read from the schema's own number text. "0.07" becomes integer "0" plus
      // fraction "07", so mantissa 7 and exponent 2. The test cases keep the mantissa within 32
      // bits.
      const DecimalText d = schema_number(c.multiple_of);
      step = Decimal{static_cast<std::uint32_t>(std::stoul(d.int_part + d.fraction)), static_cast<std::uint32_t>(d.fraction.size())};
    }
    // Fixed probes include both spellings of zero, exponent forms, and values at and just past the
    // 64-bit limits and near 10^23.
    std::vector<std::string> texts = {"0", "-0", "0.0", "-0.0", "1", "-1", "0.5", "-0.5", "2.5", "37", "37.0", "-3",
                                      "3", "-3.0", "1e23", "1E5", "-2.5e-3", "0e0", "0.0000001", "-5",
                                      "100000000000000000000000", "99999999999999991611392", "100000000000000000000001",
                                      "-9223372036854775808", "9223372036854775807", "9223372036854775808",
                                      "10000000000000000000", "-10000000000000000000"};
    std::optional<DecimalText> lo, hi;
    if (c.lower) lo = schema_number(c.lower);
    if (c.upper) hi = schema_number(c.upper);
    for (const auto& b : {lo, hi})
      if (b) texts_near(b->plain(), texts);
    // Multiples from -40 to 40 steps, each in three spellings, probe the multipleOf check on both
    // sides of zero.
    if (step)
      for (std::int64_t k = -40; k <= 40; ++k) multiple_texts(k, *step, texts);

    for (const std::string& t : texts) {
      const DecimalText x(t);
      const bool exponent = t.find_first_of("eE") != std::string::npos;
      // "-0" under an integer schema: the 64-bit patterns take it only beside negative values.
      if (integer && x.int_part == "0" && x.fraction.empty() && t[0] == '-') continue;
      // Integer schemas refuse texts with a point or an exponent. Number schemas take an exponent
      // only when the schema has no bound and no multipleOf.
      bool want = !(integer && (exponent || t.find('.') != std::string::npos)) &&
                  !(exponent && (integer || c.lower || c.upper || step));
      if (lo) {
        const int k = cmp(x, *lo);
        want = want && (std::string_view(c.lower_key) == "minimum" ? k >= 0 : k > 0);
      }
      if (hi) {
        const int k = cmp(x, *hi);
        want = want && (std::string_view(c.upper_key) == "maximum" ? k <= 0 : k < 0);
      }
      if (step) want = want && x.multiple_of(*step);
      std::vector<TokenId> tokens(t.begin(), t.end());
      // Bytes become token ids through uint8_t, so bytes from 0x80 upward become ids 128 to 255
      // instead of negative values.
      for (TokenId& id : tokens) id = static_cast<std::uint8_t>(id);
      // Appending the end-of-sequence id means that passing requires a complete value, not just a
      // live prefix.
      tokens.push_back(env->trie().info().eos_id);
      auto v = m.validate_tokens(tokens);
      ASSERT_TRUE(v) << v.error().display();
      // The returned count is compared with the token total, end of sequence included. Only a full
      // count counts as acceptance.
      EXPECT_EQ(*v == tokens.size(), want) << t;
    }
  }
}

// A schema compiled on the product's road (the constraint request reader, the schema compiler and
// the token parser, as the engine and the C interface compile one) over byte tokens.
class RoadSchema {
 public:
  // Each step that fails stores its message and returns. When the context or request fails,
  // matcher_ stays empty, so live and accepts may only be called once error() is empty.
  explicit RoadSchema(const std::string& schema) : env_(byte_env()) {
    auto ctx = ParserContext::create(env_, {});
    if (!ctx) {
      error_ = ctx.error().display();
      return;
    }
    (*ctx)->stderr_log_level = 0;
    auto request = top_level_from_constraint_type("json_schema", schema);
    if (!request) {
      error_ = request.error().display();
      return;
    }
    matcher_.emplace(TokenParser::from_grammar_with_context(**ctx, *request));
    // The matcher is built even when the token parser reports an error, and that error text
    // becomes error().
    if (matcher_->is_error()) error_ = matcher_->error_text();
  }
  // Empty when the schema compiled.
  const std::string& error() const { return error_; }
  // Whether every byte of the text is allowed in turn (the text can still become a value).
  bool live(std::string_view text) {
    // No end-of-sequence id is added, so a full count means the bytes so far may still continue,
    // not that they form a value.
    std::vector<TokenId> tokens;
    for (char c : text) tokens.push_back(static_cast<std::uint8_t>(c));
    auto v = matcher_->validate_tokens(tokens);
    EXPECT_TRUE(v) << v.error().display();
    return v && *v == tokens.size();
  }
  // Whether the whole text followed by the end of sequence is allowed.
  bool accepts(std::string_view text) {
    std::vector<TokenId> tokens;
    for (char c : text) tokens.push_back(static_cast<std::uint8_t>(c));
    tokens.push_back(env_->trie().info().eos_id);
    auto v = matcher_->validate_tokens(tokens);
    EXPECT_TRUE(v) << v.error().display();
    return v && *v == tokens.size();
  }

 private:
  // The byte environment is kept here for the end-of-sequence id that accepts appends.
  lattix::TokEnvHandle env_;
  // Empty only when the context or the request failed before a token parser was built.
  std::optional<Matcher> matcher_;
  std::string error_;
};

// Number schemas that hold values beside parts that hold none, combined multiples, integers past
// 2^53 and multiples of zero: each compiles and takes exactly its values.
TEST(JsonSchemaCompiler, NumberSchemaFamilyOnTheConstraintRoad) {
  // An integer range that holds no integer. The first cases place it beside parts that do hold
  // values, and the schema must still compile.
  const std::string empty_int = R"("type":"integer","minimum":0.2,"maximum":0.8)";
  // For a multipleOf inside allOf, the expected values follow the exact lcm. lcm(6, 10, 15) = 30.
  // For 0.003 and 0.0007, at exponent 4 these are 30 and 7, whose lcm is 210, so 0.021.
  const struct {
    std::string schema;
    std::vector<std::string> accept, refuse;
  } cases[] = {
      // An integer range without an integer is a part that holds nothing.
      {R"({"type":["integer","string"],"minimum":0.2,"maximum":0.8})", {"\"a\"", "\"\""}, {"0", "1", "0.5", "-0"}},
      {"{\"anyOf\":[{" + empty_int + "},{\"type\":\"string\"}]}", {"\"a\""}, {"0", "1"}},
      {"{\"type\":\"object\",\"properties\":{\"n\":{" + empty_int + "},\"s\":{\"type\":\"string\"}},\"additionalProperties\":false}",
       {"{}", "{\"s\":\"a\"}"}, {"{\"n\":0}", "{\"n\":1}", "{\"n\":0.5}"}},
      {R"({"type":["integer","null"],"exclusiveMinimum":-1,"exclusiveMaximum":0})", {"null"}, {"0", "-1", "-0.5"}},
      {R"({"type":["integer","null"],"exclusiveMinimum":1e300,"maximum":1e300})", {"null"}, {"1" + std::string(300, '0')}},
      // multipleOf in allOf: the exact least common multiple, at exponents far apart too.
      {R"({"type":"integer","allOf":[{"multipleOf":6},{"multipleOf":10},{"multipleOf":15}]})", {"0", "30", "-60"}, {"6", "10", "15", "45"}},
      {R"({"allOf":[{"type":"number","multipleOf":65536},{"multipleOf":0.0625}]})", {"0", "65536", "-131072"}, {"32768", "0.0625", "65536.0625"}},
      {R"({"allOf":[{"type":"number","multipleOf":3},{"multipleOf":1e-30}]})", {"3", "-6", "3.000"}, {"1", "1.5", "3.000000000000000000000000000001"}},
      {R"({"allOf":[{"type":"number","multipleOf":0.003},{"multipleOf":0.0007}]})", {"0.021", "-0.042"}, {"0.003", "0.0007", "0.0021", "0.007"}},
      // Integers the document holds in 64 bits are bounds and constants exactly, past 2^53 too.
      {R"({"const":9007199254740993})", {"9007199254740993"}, {"9007199254740992", "9007199254740994"}},
      {R"({"enum":[1234567890123456789,-9223372036854775807]})", {"1234567890123456789", "-9223372036854775807"},
       {"1234567890123456800", "1234567890123456788", "-9223372036854775808"}},
      {R"({"type":"integer","maximum":9007199254740993})", {"9007199254740993", "-9007199254740995"}, {"9007199254740994"}},
      {R"({"type":"integer","exclusiveMinimum":18446744073709551615})", {"18446744073709551616"}, {"18446744073709551615"}},
      {R"({"type":"number","minimum":-9223372036854775808,"exclusiveMaximum":-9223372036854775807})",
       {"-9223372036854775808", "-9223372036854775807.5"}, {"-9223372036854775807", "-9223372036854775809"}},
      // Only zero is a multiple of zero.
      {R"({"type":"number","multipleOf":0})", {"0", "-0", "0.0"}, {"1", "0.5", "-2"}},
      {R"({"type":"integer","minimum":-1,"maximum":1,"multipleOf":0})", {"0"}, {"1", "-1", "0.0"}},
  };
  // A schema that fails is recorded and skipped, so the remaining cases still run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    RoadSchema road(c.schema);
    EXPECT_EQ(road.error(), "");
    if (!road.error().empty()) continue;
    for (const auto& t : c.accept) EXPECT_TRUE(road.accepts(t)) << "should accept " << t;
    for (const auto& t : c.refuse) EXPECT_FALSE(road.accepts(t)) << "should refuse " << t;
  }
}

// A bound that is an integer within 64 bits is that integer whatever its spelling: every spelling
// of a case gives the bound the plain integer gives (both bounds of one value leave it alone, a
// maximum refuses the next integer, an exclusive bound refuses itself).
TEST(JsonSchemaCompiler, IntegerBoundsReadTheSameInEverySpelling) {
  // Each spelling replaces the "{}" in the schema text, and every spelling must give the same
  // accepted and refused texts.
  const struct {
    std::vector<std::string> spellings;  // the plain integer first
    std::string schema;                  // "{}" stands for a spelling
    std::vector<std::string> accept, refuse;
  } cases[] = {
      {{"9007199254740993", "9007199254740993.0", "9.007199254740993e15", "90071992547409930e-1", "9007199254740993.000E0"},
       R"({"type":"number","minimum":9007199254740993,"maximum":{}})",
       {"9007199254740993", "9007199254740993.0"},
       {"9007199254740992", "9007199254740994", "9007199254740993.5"}},
      {{"9007199254740993", "9007199254740993.0", "9.007199254740993e15"},
       R"({"type":"number","minimum":{},"maximum":9007199254740993})",
       {"9007199254740993"},
       {"9007199254740992", "9007199254740994"}},
      {{"9007199254740993", "9.007199254740993e15"}, R"({"type":"integer","maximum":{}})", {"9007199254740993", "-5"},
       {"9007199254740994"}},
      {{"9223372036854775807", "9223372036854775807.0", "9.223372036854775807e18"}, R"({"type":"integer","maximum":{}})",
       {"9223372036854775807"}, {"9223372036854775808", "18446744073709551615"}},
      {{"-9223372036854775808", "-9223372036854775808.0", "-9.223372036854775808e18"}, R"({"type":"integer","exclusiveMinimum":{}})",
       {"-9223372036854775807", "0"}, {"-9223372036854775808", "-9223372036854775809"}},
      {{"18446744073709551615", "18446744073709551615.0", "1.8446744073709551615e19"}, R"({"type":"number","exclusiveMaximum":{}})",
       {"18446744073709551614", "18446744073709551614.5"}, {"18446744073709551615", "18446744073709551616"}},
      {{"9007199254740993", "9007199254740993.0"}, R"({"const":{}})", {"9007199254740993"}, {"9007199254740992", "9007199254740994"}},
  };
  for (const auto& c : cases)
    for (const std::string& spelling : c.spellings) {
      std::string schema = c.schema;
      // Only the first "{}" is replaced. The schemas begin with `{"`, so that first match is the
      // placeholder.
      schema.replace(schema.find("{}"), 2, spelling);
      SCOPED_TRACE(schema);
      RoadSchema road(schema);
      EXPECT_EQ(road.error(), "");
      if (!road.error().empty()) continue;
      for (const auto& t : c.accept) EXPECT_TRUE(road.accepts(t)) << "should accept " << t;
      for (const auto& t : c.refuse) EXPECT_FALSE(road.accepts(t)) << "should refuse " << t;
    }
}

// Exact decimal arithmetic for the multiple walk below: values in units of 10^-12, in 128 bits.
using Wide = __int128;
// Twelve fraction digits are enough for the multiples in these cases, and values of up to 24
// integer digits stay below 10^36, inside the range of a signed 128-bit integer.
constexpr int kUnitDigits = 12;

// Counts of zero or less give 1.
Wide pow10_wide(int n) {
  Wide v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

// A text without exponent (at most 24 integer and 12 fraction digits) in units of 10^-12.
Wide wide_value(const DecimalText& d) {
  Wide v = 0;
  for (char c : d.int_part) v = v * 10 + (c - '0');
  v *= pow10_wide(kUnitDigits);
  for (std::size_t i = 0; i < d.fraction.size(); ++i) v += (d.fraction[i] - '0') * pow10_wide(kUnitDigits - 1 - static_cast<int>(i));
  return d.negative ? -v : v;
}

// Integer division in C++ rounds toward zero, so one is subtracted when there is a remainder and
// the signs differ. -7 / 2 is -3 with remainder -1, which gives -4.
Wide floor_div(Wide a, Wide b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A bound in units of 10^-12 and whether the value itself is inside.
struct WideBound {
  Wide value;
  bool inclusive;
};

// Whether a multiple of `unit` lies between the bounds.
bool holds_multiple(WideBound lo, WideBound hi, Wide unit) {
  Wide first = -floor_div(-lo.value, unit) * unit;
  if (!lo.inclusive && first == lo.value) first += unit;
  return first < hi.value || (first == hi.value && hi.inclusive);
}

// Whether some text that begins with `prefix` is a value of the schema: a multiple of `m` within
// the bounds (an integer for integer schemas), written without exponent and without leading
// zeros. Prefixes are canonical apart from their last byte; "-0" prefixes are not asked.
bool completable(std::string_view prefix, bool integer, const std::optional<WideBound>& lo, const std::optional<WideBound>& hi,
                 Decimal m) {
  const bool negative = !prefix.empty() && prefix[0] == '-';
  if (negative) prefix.remove_prefix(1);
  const auto dot = prefix.find('.');
  const std::string_view int_digits = prefix.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : prefix.substr(dot + 1);
  const auto digits_only = [](std::string_view t) { return t.find_first_not_of("0123456789") == std::string_view::npos; };
  // Rejects a prefix with no integer digit, a stray sign or a second point, such as "." or "1-".
  if (int_digits.empty() || !digits_only(int_digits) || !digits_only(fraction)) return false;
  // A leading zero followed by more digits, as in "01", can never become a canonical value.
  if (int_digits.size() > 1 && int_digits[0] == '0') return false;
  if (integer && dot != std::string_view::npos) return false;
  // The step in units of 10^-12. 0.0025 = {25, 4} becomes 25 × 10^8.
  Wide unit = m.mantissa * pow10_wide(kUnitDigits - static_cast<int>(m.exponent));
  // An integer schema's values are the integer multiples of the step. That is lcm(unit, 10^12),
  // found through Euclid's gcd. 0.7 has unit 7 × 10^11, gcd 10^11, so the lcm is 7 × 10^12: the
  // multiples of 7.
  if (integer) {
    Wide a = unit, b = pow10_wide(kUnitDigits);
    while (b != 0) a = std::exchange(b, a % b);
    unit = unit / a * pow10_wide(kUnitDigits);
  }
  // The values that begin with the prefix: [a, a + width) for each count of integer digits still
  // to come, mirrored for a negative sign.
  auto reaches = [&](Wide a, Wide width) {
    // A positive prefix covers [a, a + width), with the low end closed. A negative one covers the
    // mirror image (-(a + width), -a], with the high end closed.
    WideBound low{negative ? -(a + width) : a, !negative}, high{negative ? -a : a + width, negative};
    // The prefix's interval is narrowed to the schema's bounds wherever they are tighter,
    // including when a bound ties at the same value but is exclusive.
    if (lo && (lo->value > low.value || (lo->value == low.value && !lo->inclusive))) low = *lo;
    if (hi && (hi->value < high.value || (hi->value == high.value && !hi->inclusive))) high = *hi;
    return holds_multiple(low, high, unit);
  };
  Wide whole = wide_value(DecimalText(std::string(int_digits)));
  // With a point the integer part is fixed, and the rest of the fraction spans one unit of its
  // last digit. "2.5" covers [2.5, 2.6), with width 10^11.
  if (dot != std::string_view::npos) {
    DecimalText t(std::string(int_digits) + "." + std::string(fraction));
    return reaches(wide_value(t), pow10_wide(kUnitDigits - static_cast<int>(fraction.size())));
  }
  // Without a point, later digits may still extend the integer part. "12" covers [12, 13), then
  // [120, 130), [1200, 1300), and so on up to 24 integer digits. The first interval also holds the
  // fraction continuations such as 12.5.
  for (std::size_t more = 0; int_digits.size() + more <= 24; ++more) {
    if (reaches(whole, pow10_wide(kUnitDigits) * pow10_wide(static_cast<int>(more)))) return true;
    // A lone "0" cannot take more integer digits, so only its own interval counts.
    if (int_digits == "0") break;
    whole *= 10;
  }
  return false;
}

// Large and small multiples on the constraint road: after every prefix of texts near the bounds
// and near multiples, each next byte is allowed exactly when some value of the schema still
// begins with the text so far (nothing that cannot become a value passes, nothing that can is
// refused), and a whole text is accepted exactly when it is a value.
TEST(JsonSchemaCompiler, MultiplePrefixesAreAllowedExactlyWhenTheyCanBecomeValues) {
  const struct {
    const char* schema;
    bool integer;
    const char *lower, *upper;  // bounds as texts without exponent
    bool lower_inclusive, upper_inclusive;
    Decimal multiple;
  } cases[] = {
      {R"({"type":"integer","multipleOf":65536})", true, nullptr, nullptr, true, true, {65536, 0}},
      {R"({"type":"integer","multipleOf":4294967295})", true, nullptr, nullptr, true, true, {4294967295, 0}},
      {R"({"type":"integer","allOf":[{"multipleOf":65536},{"multipleOf":65535}]})", true, nullptr, nullptr, true, true, {4294901760, 0}},
      {R"({"type":"integer","minimum":0,"maximum":1000000000000,"multipleOf":4294901760})", true, "0", "1000000000000", true, true,
       {4294901760, 0}},
      {R"({"type":"integer","minimum":-1000000,"maximum":999999999,"multipleOf":1000003})", true, "-1000000", "999999999", true, true,
       {1000003, 0}},
      {R"({"type":"integer","exclusiveMinimum":5,"exclusiveMaximum":1e10,"multipleOf":16777259})", true, "5", "10000000000", false,
       false, {16777259, 0}},
      {R"({"type":"integer","maximum":100,"multipleOf":3})", true, nullptr, "100", true, true, {3, 0}},
      {R"({"type":"number","multipleOf":4294.967295})", false, nullptr, nullptr, true, true, {4294967295, 6}},
      {R"({"type":"number","minimum":-1e6,"maximum":2.5e5,"multipleOf":50000})", false, "-1000000", "250000", true, true, {50000, 0}},
      {R"({"type":"number","allOf":[{"multipleOf":0.65536},{"multipleOf":0.65535}]})", false, nullptr, nullptr, true, true,
       {4294901760, 5}},
      {R"({"type":"number","minimum":0.001,"exclusiveMaximum":100,"multipleOf":0.0025})", false, "0.001", "100", true, false, {25, 4}},
      {R"({"type":"number","exclusiveMinimum":0,"maximum":1,"multipleOf":0.0000625})", false, "0", "1", false, true, {625, 7}},
      {R"({"type":"number","minimum":-2.5,"maximum":1e9,"multipleOf":1.28})", false, "-2.5", "1000000000", true, true, {128, 2}},
      {R"({"type":"number","exclusiveMinimum":5,"multipleOf":0.004})", false, "5", nullptr, false, true, {4, 3}},
      {R"({"type":"number","exclusiveMinimum":-7.25,"exclusiveMaximum":3e9,"multipleOf":1234.56789})", false, "-7.25", "3000000000",
       false, false, {123456789, 5}},
  };
  // A fixed seed, shared by all cases, for the random texts drawn for each case.
  std::mt19937_64 rng(62);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    RoadSchema road(c.schema);
    ASSERT_EQ(road.error(), "");
    std::optional<WideBound> lo, hi;
    if (c.lower) lo = WideBound{wide_value(DecimalText(c.lower)), c.lower_inclusive};
    if (c.upper) hi = WideBound{wide_value(DecimalText(c.upper)), c.upper_inclusive};
    // Multiples next to each bound and to zero, their neighbours one unit off, and random texts.
    std::vector<std::string> texts;
    // Writes the five multiples around the point, k0 - 2 to k0 + 2, in canonical form, each with a
    // copy whose last byte is bumped. At 0 with step 0.0025 that gives -0.005, -0.0025, 0, 0.0025
    // and 0.005, plus "-0.006", "-0.0026", "1", "0.0026" and "0.006".
    auto multiples_near = [&](Wide at) {
      const Wide unit = c.multiple.mantissa * pow10_wide(kUnitDigits - static_cast<int>(c.multiple.exponent));
      const Wide k0 = floor_div(at, unit);
      for (Wide k = k0 - 2; k <= k0 + 2; ++k) {
        const Wide v = k * unit;
        const bool negative = v < 0;
        const Wide mag = negative ? -v : v;
        std::string digits;
        // Integer digits are taken from the units above 10^12, most significant first. A zero
        // integer part gives "0".
        for (Wide x = mag / pow10_wide(kUnitDigits); x > 0; x /= 10) digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(x % 10)));
        if (digits.empty()) digits = "0";
        std::string fraction;
        // All twelve fraction digits are written with their zeros, then trailing zeros are
        // trimmed, so the text stays canonical.
        for (Wide x = mag % pow10_wide(kUnitDigits), i = 0; i < kUnitDigits; ++i, x /= 10) fraction.insert(fraction.begin(), static_cast<char>('0' + static_cast<int>(x % 10)));
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        const std::string t = (negative ? "-" : "") + digits + (fraction.empty() ? "" : "." + fraction);
        texts.push_back(t);
        std::string off = t;
        off.back() = off.back() == '9' ? '8' : static_cast<char>(off.back() + 1);
        texts.push_back(off);
      }
    };
    multiples_near(0);
    if (lo) multiples_near(lo->value);
    if (hi) multiples_near(hi->value);
    // Multiples near 123456789 probe values far from the bounds and from zero.
    multiples_near(pow10_wide(kUnitDigits) * 123456789);
    for (int i = 0; i < 12; ++i) texts.push_back(random_decimal(rng));
    std::set<std::string> asked;
    for (const std::string& t : texts)
      for (std::size_t n = 1; n <= t.size(); ++n)
        for (const char next : std::string_view("0123456789.-")) {
          const std::string p = t.substr(0, n - 1) + next;
          // Prefixes starting with "-0" and the lone "-" are outside what completable answers, and
          // each distinct prefix is asked once.
          if (p.starts_with("-0") || p == "-" || !asked.insert(p).second) continue;
          const bool want_live = completable(p, c.integer, lo, hi, c.multiple);
          ASSERT_EQ(road.live(p), want_live) << "prefix " << p;
          // Only prefixes the road keeps live are checked as whole texts. A refused prefix cannot
          // be accepted.
          if (!want_live) continue;
          const DecimalText x(p);
          // A prefix ending in a point is not a value, and the rest is exact comparison with the
          // bounds plus the multiple check on the written decimal.
          const bool value = p.back() != '.' && (!lo || (lo->inclusive ? wide_value(x) >= lo->value : wide_value(x) > lo->value)) &&
                             (!hi || (hi->inclusive ? wide_value(x) <= hi->value : wide_value(x) < hi->value)) &&
                             x.multiple_of(c.multiple);
          ASSERT_EQ(road.accepts(p), value) << "text " << p;
        }
  }
}

// A bound is the decimal it was written as, also with a significand past 2^53 in binary and an
// exponent beyond 22: inclusive it takes itself, exclusive it refuses itself, and nothing beyond it
// passes. Judged by exact decimal arithmetic against the written text.
TEST(JsonSchemaCompiler, NumberBoundsAreTheirWrittenValues) {
  // Each bound is used with all four keys under both number and integer types. The expected answer
  // comes from comparing with the written decimal.
  const char* const bounds[] = {"7.57e60", "9.262e175", "-7.57e86", "1e23", "8.5e-310", "0.1"};
  const char* const keys[] = {"minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum"};
  for (const char* bound : bounds) {
    const DecimalText b(bound);
    // The bound, one unit above and below at its last digit and three digits further, and the
    // integers next to it.
    auto step = [](std::string d, int by) {  // the digit string plus or minus one
      std::size_t i = d.size();
      while (i-- > 0 && d[i] == (by > 0 ? '9' : '0')) d[i] = by > 0 ? '0' : '9';
      if (i == std::string::npos) return "1" + d;
      d[i] = static_cast<char>(d[i] + by);
      return d;
    };
    // Puts the point before the last fraction digits and gives the result the bound's sign. The
    // result is canonical, so "01001" with four fraction digits becomes "0.1001".
    auto place = [&](const std::string& d, std::size_t fraction) {
      const std::string t = d.substr(0, d.size() - fraction), f = d.substr(d.size() - fraction);
      return DecimalText((b.negative ? "-" : "") + (t.empty() ? "0" : t) + (f.empty() ? "" : "." + f)).plain();
    };
    const std::string digits = b.int_part + b.fraction;
    const std::size_t f = b.fraction.size();
    // For "0.1" (digits "01", one fraction digit) this yields 0.1, 0.10, 0.1001, 0.0999, 0.2, 0
    // (from "00"), 0 again, and 1.
    std::vector<std::string> texts = {b.plain(), b.plain() + (f ? "0" : ".0"), place(digits + "001", f + 3),
                                      place(step(digits, -1) + "999", f + 3), place(step(digits, 1), f),
                                      place(step(digits, -1), f), place(b.int_part, 0), place(step(b.int_part, 1), 0)};
    // When the integer part is zero, no integer next below it is added.
    if (b.int_part != "0") texts.push_back(place(step(b.int_part, -1), 0));
    for (const char* type : {"number", "integer"})
      for (const char* key : keys) {
        const std::string schema = fmt::format(R"({{"type":"{}","{}":{}}})", type, key, bound);
        SCOPED_TRACE(schema);
        RoadSchema road(schema);
        ASSERT_EQ(road.error(), "");
        const std::string_view k = key;
        for (const std::string& t : texts) {
          const DecimalText x(t);
          const int c = cmp(x, b);
          bool want = k == "minimum" ? c >= 0 : k == "maximum" ? c <= 0 : k == "exclusiveMinimum" ? c > 0 : c < 0;
          // Under an integer type a text with a point is refused whatever its value, even "7.0".
          if (std::string_view(type) == "integer") want = want && t.find('.') == std::string::npos;
          EXPECT_EQ(road.accepts(t), want) << t;
        }
      }
  }
}

// Each schema must fail to compile, and the error text must start with the listed message. Some
// messages continue with cause lines or detail, which this leaves free.
TEST(JsonSchemaCompiler, Errors) {
  const struct {
    const char* schema;
    const char* message;
  } cases[] = {
      {"false", "Unsatisfiable schema: schema is false"},
      {"3", "schema must be an object or boolean"},
      {R"({"type":"string","minLength":3,"maxLength":2})", "Unsatisfiable schema: minLength (3) is greater than maxLength (2)"},
      {R"({"type":"string","const":"abc","maxLength":2})", "Unsatisfiable schema: Constant \"abc\" doesn't match length constraints"},
      {R"({"type":"string","const":"é€","minLength":3})", "Unsatisfiable schema: Constant \"é€\" doesn't match length constraints"},
      {R"({"type":"string","pattern":"^a{5}$","maxLength":3})", "Unsatisfiable schema: Regex is empty: "},
      {R"({"type":"array","items":false,"minItems":1})", "Unsatisfiable schema: required item is unsatisfiable"},
      {R"({"oneOf":[{"type":"integer"},{"type":"number"}]})", "oneOf constraints are not supported. Enable 'coerce_one_of' option to approximate oneOf with anyOf"},
      {R"({"type":"object","additionalProperties":false,"minProperties":1})", "Unsatisfiable schema: minProperties (1) is greater than number of properties (0)"},
      {R"({"type":"object","properties":{"a":{}},"patternProperties":{"^x":{}},"minProperties":1})",
       "min/maxProperties only supported when all keys listed in \"properties\" are required"},
      {R"({"not":{},"if":{}})", "Unimplemented keys: [\"if\", \"not\"]"},
      {R"({"type":"strin"})", "Invalid type: strin"},
      {R"({"type":"string","format":"colour"})", "Unknown format: colour"},
      {R"({"minItems":-1})", "Expected positive integer for 'minItems', got -1"},
      {R"({"minItems":5.0})", "Expected positive integer for 'minItems', got 5.0"},
      {R"({"$ref":"https://elsewhere.example/s.json"})", "Unresolvable: https://elsewhere.example/s.json (other documents are never fetched)"},
      {R"({"$ref":"#/definitions/missing"})", "Unresolvable: json-schema:///#/definitions/missing (pointer does not resolve)"},
      {R"({"type":"object","patternProperties":{"a":{},"b":{}}})", "patternProperty regexes /a/ and /b/ are not disjoint"},
      {R"({"type":"string","pattern":"^a{,3}$"})", "regex parse error at offset 2: counted repetition {,3} has no minimum"},
      {R"({"$defs":{"a":{"$ref":"#/$defs/a","type":"string"}},"$ref":"#/$defs/a"})",
       "circular references with sibling keys are not supported: json-schema:///#/$defs/a"},
      {R"({"anyOf":[{"type":"string","minLength":3,"maxLength":2},{"type":"array","minItems":2,"maxItems":1}]})",
       "Unsatisfiable schema: All options in anyOf are unsatisfiable\n  caused by: Unsatisfiable schema: minItems (2) is greater than maxItems (1)"},
      {R"({"$ref":"#"})", "Unsatisfiable schema: reference json-schema:///# admits no finite value: every expansion of it refers back to it"},
      {R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"anyOf":[{"$ref":"#/$defs/a"}]}},"$ref":"#/$defs/a"})",
       "Unsatisfiable schema: reference json-schema:///#/$defs/a admits no finite value"},
      {R"({"type":"object","properties":{"a":{"$ref":"#"}},"required":["a"]})",
       "Unsatisfiable schema: reference json-schema:///# admits no finite value"},
      // Number schemas without a value, found by exact arithmetic and named by their own bounds:
      // integer multiples of 0.7 are multiples of 7; the negative multiples of 5 skip from -5 to
      // -10; 10^23 is 5 modulo 7.
      {R"({"type":"integer","minimum":1,"maximum":2.5,"multipleOf":0.7})",
       "Unsatisfiable schema: range [1, 2.5] does not contain an integer multiple of 0.7"},
      {R"({"type":"integer","minimum":-9,"maximum":-6,"multipleOf":5})",
       "Unsatisfiable schema: range [-9, -6] does not contain a multiple of 5"},
      {R"({"type":"number","exclusiveMinimum":0.7,"maximum":0.79,"multipleOf":0.1})",
       "Unsatisfiable schema: range (0.7, 0.79] does not contain a multiple of 0.1"},
      {R"({"type":"number","minimum":1e23,"maximum":1e23,"multipleOf":7})",
       "Unsatisfiable schema: range [100000000000000000000000, 100000000000000000000000] does not contain a multiple of 7"},
      {R"({"type":"number","minimum":1,"maximum":2,"multipleOf":5})",
       "Unsatisfiable schema: range [1, 2] does not contain a multiple of 5"},
      {R"({"type":"integer","minimum":9007199254740993,"maximum":9007199254740993,"multipleOf":2})",
       "Unsatisfiable schema: range [9007199254740993, 9007199254740993] does not contain a multiple of 2"},
      // Integer schemas whose bounds hold no integer.
      {R"({"type":"integer","minimum":0.2,"maximum":0.8})", "Unsatisfiable schema: range [0.2, 0.8] does not contain an integer"},
      {R"({"type":"integer","minimum":-0.8,"exclusiveMaximum":-0.2})",
       "Unsatisfiable schema: range [-0.8, -0.2) does not contain an integer"},
      {R"({"type":"integer","exclusiveMinimum":1,"exclusiveMaximum":2})", "Unsatisfiable schema: range (1, 2) does not contain an integer"},
      {R"({"type":"integer","exclusiveMinimum":0,"maximum":0.5,"minimum":-3})",
       "Unsatisfiable schema: range (0, 0.5] does not contain an integer"},
      // multipleOf values in allOf whose least common multiple has no 32-bit mantissa.
      {R"({"type":"integer","allOf":[{"multipleOf":65537},{"multipleOf":65539}]})",
       "Least common multiple of 'multipleOf' values 65537 and 65539 has too many digits: 4295229443"},
      {R"({"allOf":[{"type":"number","multipleOf":0.00065537},{"multipleOf":655.39}]})",
       "Least common multiple of 'multipleOf' values 0.00065537 and 655.39 has too many digits: 42952294.43"},
  };
  // A schema that compiles stops the test, since the message check that follows would then compare
  // "OK".
  for (const auto& c : cases) {
    Compiled k(c.schema);
    ASSERT_FALSE(k.start) << c.schema;
    EXPECT_TRUE(k.error().starts_with(c.message)) << c.schema << "\n  got: " << k.error() << "\n  want: " << c.message;
  }
  // A long value shows its first 100 bytes, cut back to the start of the character cut there.
  const std::string a98(98, 'a');
  Compiled cut(R"({"minItems":")" + a98 + R"(é"})");
  ASSERT_FALSE(cut.start);
  EXPECT_EQ(cut.error(), "Expected positive integer for 'minItems', got \"" + a98 + "...");
}

// With lenient set, an unknown format and an unimplemented key become warnings instead of errors.
// sorted_warnings gives text and count pairs, and only the texts are checked.
TEST(JsonSchemaCompiler, LenientAndCoercionCountWarnings) {
  Compiled k(R"({"x-quadrel":{"lenient":true},"type":"string","format":"colour","not":{},"oneOf":[{"maxLength":2},{"minLength":5}]})");
  ASSERT_TRUE(k.start) << k.error();
  auto w = k.b.sorted_warnings();
  std::vector<std::string> texts;
  for (const auto& [t, n] : w) texts.push_back(t);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Unknown format: colour"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Unimplemented keys: [\"not\"]"), texts.end());
  // The schema still constrains the value after the warnings: a string of length 2 passes.
  EXPECT_TRUE(k.accepts("\"ab\""));
}

// Item and property counts in the hundreds of thousands must not unroll one symbol per item. The
// grammar stays under 500 symbols.
TEST(JsonSchemaCompiler, LargeCountsStayLogarithmic) {
  Compiled k(R"({"type":"array","items":{"type":"integer"},"minItems":100000,"maxItems":400000})");
  ASSERT_TRUE(k.start) << k.error();
  EXPECT_LT(k.b.grammar().symbols().size(), 500u);
  Compiled o(R"({"type":"object","additionalProperties":{"type":"integer"},"minProperties":100000})");
  ASSERT_TRUE(o.start) << o.error();
  EXPECT_LT(o.b.grammar().symbols().size(), 500u);
}

// The deep schema is built as a value, not parsed from text, because the parser's own limit would
// refuse it first. Then the compiler's depth error is checked. A text of 126 nested arrays must
// still compile.
TEST(JsonSchemaCompiler, DeepNestingIsAnErrorNotACrash) {
  std::string s;
  for (int i = 0; i < 126; ++i) s += R"({"type":"array","items":)";
  s += "true";
  for (int i = 0; i < 126; ++i) s += "}";
  // parse_json's own depth limit (128) is below the reader's; build the value by hand instead.
  vantro::document::JsonValue v = vantro::document::JsonValue::boolean(true);
  for (int i = 0; i < 300; ++i)
    v = vantro::document::JsonValue::object({{"items", std::move(v)}});
  GrammarBuilder b{std::nullopt, EarleyLimits{}};
  // The hand-built value is converted with to_buffered before it is compiled, the same way the
  // parsed values above are passed in.
  auto r = compile_json_schema(b, vantro::document::to_buffered(v), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "schema nesting too deep (more than 127 levels)");
  Compiled ok(s);
  EXPECT_TRUE(ok.start) << ok.error();
}

}  // namespace

namespace {

// is_known_nonempty answers true only when the node is known to match some string. A regex node of
// unknown language counts as not known, an empty concat matches the empty string and so counts,
// and an empty alternation or no_match counts as empty.
TEST(JsonRegexChecks, KnownNonEmpty) {
  using quadrel::json::is_known_nonempty;
  using vexil::RegexAst;
  // Builds a two-element vector by moving each node in, for the concat and alternation cases.
  auto two = [](RegexAst a, RegexAst b) {
    std::vector<RegexAst> v;
    v.push_back(std::move(a));
    v.push_back(std::move(b));
    return v;
  };
  const struct {
    const char* name;
    RegexAst ast;
    bool expected;
  } cases[] = {
      {"literal", RegexAst::literal("ab"), true},
      {"concat of literal and regex", RegexAst::concat(two(RegexAst::literal("a"), RegexAst::regex("b+"))), false},
      {"or of regex and byte", RegexAst::or_(two(RegexAst::regex("x"), RegexAst::byte('q'))), true},
      {"empty or", RegexAst::or_({}), false},
      {"empty concat", RegexAst::concat({}), true},
      {"no match", RegexAst::no_match(), false},
      {"literal node", quadrel::json::literal_node("true"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_known_nonempty(c.ast), c.expected) << c.name;
  // Deep trees are walked without recursion.
  RegexAst deep = RegexAst::literal("z");
  // 100000 nested look-aheads around one literal. A walk that recursed once per level would risk
  // running out of stack here.
  for (int i = 0; i < 100000; ++i) deep = RegexAst::look_ahead(std::move(deep));
  EXPECT_TRUE(is_known_nonempty(deep));
}

}  // namespace
