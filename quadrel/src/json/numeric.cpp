// Regular expressions over number texts for numeric bounds, bound checks and multipleOf decimals.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "json/json_schema.hpp"
#include "vantro/base/display.hpp"
#include "vantro/base/try.hpp"

namespace quadrel::json {

namespace {

std::unexpected<QuadrelError> fail(std::string text) {
  return std::unexpected(QuadrelError(QuadrelError::Kind::Grammar, std::move(text)));
}

std::string alternation(const std::vector<std::string>& pieces) {
  if (pieces.size() == 1) return pieces[0];
  std::string out = "(";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += '|';
    out += pieces[i];
  }
  return out + ")";
}

Result<std::int64_t> parse_i64(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return fail("number too large to fit in target type");
  if (ec != std::errc() || p != s.data() + s.size()) return fail("invalid digit found in string");
  return v;
}

Result<std::int64_t> negate(std::int64_t v) {
  if (v == std::numeric_limits<std::int64_t>::min()) return fail("number too large to fit in target type");
  return -v;
}

std::size_t digit_count(std::int64_t v) { return std::to_string(v).size(); }

// Number texts as decimal digit strings: a canonical integer part ("0" or no leading zero) and
// fraction digits without trailing zeros. Every pattern below is built over such strings, so a
// bound of any size is exact and no value is compared through a float.

std::string digit_class(int lo, int hi) {
  if (lo == hi) return std::string(1, static_cast<char>('0' + lo));
  return fmt::format("[{}-{}]", lo, hi);
}

std::string any_digits(std::size_t n) {
  if (n == 0) return "";
  if (n == 1) return "[0-9]";
  return fmt::format("[0-9]{{{}}}", n);
}

// The digit c repeated from `lo` to `hi` times.
std::string digit_run(char c, std::size_t lo, std::size_t hi) {
  if (hi == 0) return "";
  if (lo == hi) return lo == 1 ? std::string(1, c) : fmt::format("{}{{{}}}", c, lo);
  return fmt::format("{}{{{},{}}}", c, lo, hi);
}

std::size_t run_length(std::string_view d) {
  std::size_t r = 1;
  while (r < d.size() && d[r] == d[0]) ++r;
  return r;
}

// Patterns below take a run of equal digits in one step, so their nesting grows with the number of
// runs in a bound (a few dozen for a float's shortest text), not with its number of digits.

// Digit strings of d's length that are at least (`at_least`) or at most d, compared digit by digit;
// the first digit is at least `first_min`.
std::string same_length_bound(std::string_view d, bool at_least, int first_min) {
  if (d.empty()) return "";
  const std::size_t n = d.size();
  if (at_least && d.find_first_not_of('0') == std::string_view::npos) return any_digits(n);
  if (!at_least && d.find_first_not_of('9') == std::string_view::npos) return digit_class(first_min, 9) + any_digits(n - 1);
  const int c = d[0] - '0';
  const std::size_t r = run_length(d);
  std::vector<std::string> pieces;
  pieces.push_back(digit_run(d[0], r, r) + same_length_bound(d.substr(r), at_least, 0));
  for (std::size_t k = 0; k < r; ++k) {
    const std::string tail = digit_class(at_least ? c + 1 : k == 0 ? first_min : 0, at_least ? 9 : c - 1) + any_digits(n - k - 1);
    if (at_least ? c < 9 : c - 1 >= (k == 0 ? first_min : 0)) pieces.push_back(digit_run(d[0], k, k) + tail);
  }
  return alternation(pieces);
}

// Digit strings s of the common length with a <= s <= b (a <= b).
std::string same_length_between(std::string_view a, std::string_view b) {
  std::size_t k = 0;
  while (k < a.size() && a[k] == b[k]) ++k;
  const std::string prefix(a.substr(0, k));
  if (k == a.size()) return prefix;
  const int x = a[k] - '0', y = b[k] - '0';
  const std::size_t rest = a.size() - k - 1;
  std::vector<std::string> pieces;
  pieces.push_back(std::string(1, a[k]) + same_length_bound(a.substr(k + 1), true, 0));
  if (x + 1 <= y - 1) pieces.push_back(digit_class(x + 1, y - 1) + any_digits(rest));
  pieces.push_back(std::string(1, b[k]) + same_length_bound(b.substr(k + 1), false, 0));
  const std::string alt = alternation(pieces);
  return prefix + alt;
}

int compare_int_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
}

std::string increment_text(std::string s) {
  std::size_t i = s.size();
  while (i > 0 && s[i - 1] == '9') s[--i] = '0';
  if (i == 0) return "1" + s;
  ++s[i - 1];
  return s;
}

std::string decrement_text(std::string s) {  // s > 0
  std::size_t i = s.size();
  while (s[i - 1] == '0') s[--i] = '9';
  --s[i - 1];
  if (s.size() > 1 && s[0] == '0') s.erase(0, 1);
  return s;
}

// Canonical integer texts n with a <= n (<= b when given).
std::string int_text_range(const std::string& a, const std::optional<std::string>& b) {
  std::vector<std::string> pieces;
  const int first_min = a.size() > 1 ? 1 : 0;
  if (b && b->size() == a.size()) return same_length_between(a, *b);
  pieces.push_back(same_length_bound(a, true, first_min));
  if (!b) {
    pieces.push_back(fmt::format("[1-9][0-9]{{{},}}", a.size()));
    return alternation(pieces);
  }
  const std::size_t lo_len = a.size() + 1, hi_len = b->size() - 1;
  if (lo_len <= hi_len) {
    if (lo_len == hi_len) pieces.push_back("[1-9]" + any_digits(lo_len - 1));
    else pieces.push_back(fmt::format("[1-9][0-9]{{{},{}}}", lo_len - 1, hi_len - 1));
  }
  pieces.push_back(same_length_bound(*b, false, 1));
  return alternation(pieces);
}

// A set of fraction digit strings t (the digits after the point; empty for none), split into its
// non-empty members, as a pattern or nothing, and whether it holds the empty string.
struct Fraction {
  std::optional<std::string> non_empty;
  bool empty = false;
};

// Fraction t as a tail after one digit: its pattern, or nothing when the set is empty.
std::optional<std::string> fraction_tail(const Fraction& f) {
  if (f.non_empty) return f.empty ? "(" + *f.non_empty + ")?" : *f.non_empty;
  if (f.empty) return std::string();
  return std::nullopt;
}

Fraction fraction_of(std::vector<std::string> pieces, bool empty) {
  Fraction f;
  f.empty = empty;
  if (!pieces.empty()) f.non_empty = alternation(pieces);
  return f;
}

// Fractions with 0.t >= 0.d (> when not inclusive).
Fraction fraction_at_least(std::string_view d, bool inclusive) {
  if (d.empty()) return inclusive ? Fraction{"[0-9]+", true} : Fraction{"[0-9]*[1-9][0-9]*", false};
  const int c = d[0] - '0';
  const std::size_t r = run_length(d);
  std::vector<std::string> pieces;
  if (c < 9) pieces.push_back(digit_run(d[0], 0, r - 1) + digit_class(c + 1, 9) + "[0-9]*");
  if (auto tail = fraction_tail(fraction_at_least(d.substr(r), inclusive))) pieces.push_back(digit_run(d[0], r, r) + *tail);
  return fraction_of(std::move(pieces), false);
}

// Fractions with 0.t <= 0.d (< when not inclusive).
Fraction fraction_at_most(std::string_view d, bool inclusive) {
  if (d.empty()) return inclusive ? Fraction{"0+", true} : Fraction{};
  const int c = d[0] - '0';
  const std::size_t r = run_length(d);
  std::vector<std::string> pieces;
  if (c > 0) pieces.push_back(digit_run(d[0], 0, r - 1) + digit_class(0, c - 1) + "[0-9]*");
  if (r > 1) pieces.push_back(digit_run(d[0], 1, r - 1));
  if (auto tail = fraction_tail(fraction_at_most(d.substr(r), inclusive))) pieces.push_back(digit_run(d[0], r, r) + *tail);
  return fraction_of(std::move(pieces), true);
}

// Fractions between 0.l and 0.r (0.l <= 0.r), each side inclusive or not.
Fraction fraction_between(std::string_view l, std::string_view r, bool li, bool ri) {
  if (l == r) {
    if (!(li && ri)) return {};
    return l.empty() ? Fraction{"0+", true} : Fraction{std::string(l) + "0*", false};
  }
  // The common prefix p of r and l (l read with zeros past its end); r goes on after it, with a
  // greater digit than l.
  std::size_t k = 0;
  while (k < r.size() && (k < l.size() ? l[k] : '0') == r[k]) ++k;
  std::vector<std::string> pieces;
  if (k > 0) {
    // Prefixes of p at least as long as l are l followed by zeros: equal to the lower bound.
    const std::size_t from = std::max<std::size_t>(l.size(), 1);
    if (li && from < k) pieces.push_back(std::string(r.substr(0, from)) + digit_run('0', 0, k - 1 - from));
    const Fraction rest = fraction_between(l.substr(std::min(k, l.size())), r.substr(k), li, ri);
    if (auto tail = fraction_tail(rest)) pieces.push_back(std::string(r.substr(0, k)) + *tail);
    return fraction_of(std::move(pieces), l.empty() && li);
  }
  const char lc = l.empty() ? '0' : l[0];
  const std::string_view lrest = l.empty() ? l : l.substr(1);
  const char rc = r[0];
  if (auto tail = fraction_tail(fraction_at_least(lrest, li))) pieces.push_back(std::string(1, lc) + *tail);
  if (lc + 1 <= rc - 1) pieces.push_back(digit_class(lc - '0' + 1, rc - '0' - 1) + "[0-9]*");
  if (auto tail = fraction_tail(fraction_at_most(r.substr(1), ri))) pieces.push_back(std::string(1, rc) + *tail);
  return fraction_of(std::move(pieces), l.empty() && li);
}

// An integer part followed by the fractions of `f`, or nothing when `f` is empty.
std::optional<std::string> with_fraction(const std::string& int_part, const Fraction& f) {
  if (f.non_empty) return int_part + (f.empty ? "(\\.(" + *f.non_empty + "))?" : "\\.(" + *f.non_empty + ")");
  if (f.empty) return int_part;
  return std::nullopt;
}

struct DecimalBound {
  std::string int_part, fraction;  // canonical; fraction without trailing zeros
  bool inclusive = true;
};

// A schema number's sign and digits: a canonical integer part and fraction digits without
// trailing zeros.
struct Digits {
  bool negative = false;
  std::string int_part, fraction;
};

Digits digits(const SchemaNumber& n) {
  std::string t = n.text();
  Digits d;
  d.negative = t[0] == '-';
  if (d.negative) t.erase(0, 1);
  const auto dot = t.find('.');
  d.int_part = t.substr(0, dot);
  if (dot != std::string::npos) d.fraction = t.substr(dot + 1);
  return d;
}

// The magnitude of `n`.
DecimalBound decimal_bound(const SchemaNumber& n, bool inclusive) {
  Digits d = digits(n);
  return DecimalBound{std::move(d.int_part), std::move(d.fraction), inclusive};
}

int compare_decimal(const DecimalBound& a, const DecimalBound& b) {
  if (const int c = compare_int_text(a.int_part, b.int_part)) return c;
  const int c = a.fraction.compare(b.fraction);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Unsigned number texts (no exponent) whose value lies between the bounds, or nothing when none
// does.
std::optional<std::string> magnitude_range(const DecimalBound& lo, const std::optional<DecimalBound>& hi) {
  if (hi) {
    const int c = compare_decimal(lo, *hi);
    if (c > 0 || (c == 0 && !(lo.inclusive && hi->inclusive))) return std::nullopt;
  }
  std::vector<std::string> pieces;
  if (hi && lo.int_part == hi->int_part) {
    if (auto p = with_fraction(lo.int_part, fraction_between(lo.fraction, hi->fraction, lo.inclusive, hi->inclusive)))
      pieces.push_back(*p);
  } else {
    if (auto p = with_fraction(lo.int_part, fraction_at_least(lo.fraction, lo.inclusive))) pieces.push_back(*p);
    const std::string next = increment_text(lo.int_part);
    if (!hi) {
      pieces.push_back("(" + int_text_range(next, std::nullopt) + ")(\\.[0-9]+)?");
    } else if (compare_int_text(next, hi->int_part) < 0) {
      pieces.push_back("(" + int_text_range(next, decrement_text(hi->int_part)) + ")(\\.[0-9]+)?");
    }
    if (hi) {
      if (auto p = with_fraction(hi->int_part, fraction_at_most(hi->fraction, hi->inclusive))) pieces.push_back(*p);
    }
  }
  if (pieces.empty()) return std::nullopt;
  return alternation(pieces);
}

// A signed integer of any size as its decimal digits (no leading zeros; zero is not negative).
struct Integer {
  bool negative = false;
  std::string digits = "0";
};

std::string strip_leading_zeros(std::string s) {
  const auto k = s.find_first_not_of('0');
  return k == std::string::npos ? "0" : s.substr(k);
}

Integer make_integer(bool negative, std::string digits) {
  Integer v{negative, strip_leading_zeros(std::move(digits))};
  if (v.digits == "0") v.negative = false;
  return v;
}

// A decimal integer text: an optional "-" and digits.
Result<Integer> parse_integer(std::string_view t) {
  const bool negative = !t.empty() && t[0] == '-';
  if (negative) t.remove_prefix(1);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos)
    return fail(fmt::format("invalid integer text: {}", t));
  return make_integer(negative, std::string(t));
}

std::string integer_text(const Integer& v) { return (v.negative ? "-" : "") + v.digits; }

std::string add_digits(const std::string& a, const std::string& b) {
  std::string out;
  int carry = 0;
  for (std::size_t i = 0; i < std::max(a.size(), b.size()) || carry; ++i) {
    const int x = (i < a.size() ? a[a.size() - 1 - i] - '0' : 0) + (i < b.size() ? b[b.size() - 1 - i] - '0' : 0) + carry;
    out.push_back(static_cast<char>('0' + x % 10));
    carry = x / 10;
  }
  return {out.rbegin(), out.rend()};
}

// a - b for a >= b.
std::string sub_digits(const std::string& a, const std::string& b) {
  std::string out;
  int borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    int x = a[a.size() - 1 - i] - '0' - (i < b.size() ? b[b.size() - 1 - i] - '0' : 0) - borrow;
    borrow = x < 0;
    out.push_back(static_cast<char>('0' + x + (borrow ? 10 : 0)));
  }
  return strip_leading_zeros({out.rbegin(), out.rend()});
}

int compare(const Integer& a, const Integer& b) {
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  const int m = compare_int_text(a.digits, b.digits);
  return a.negative ? -m : m;
}

Integer add(const Integer& a, const Integer& b) {
  if (a.negative == b.negative) return make_integer(a.negative, add_digits(a.digits, b.digits));
  if (compare_int_text(a.digits, b.digits) >= 0) return make_integer(a.negative, sub_digits(a.digits, b.digits));
  return make_integer(b.negative, sub_digits(b.digits, a.digits));
}

Integer small(std::uint64_t v, bool negative = false) { return make_integer(negative, std::to_string(v)); }

// v mod m in [0, m).
std::uint64_t modulo(const Integer& v, std::uint64_t m) {
  std::uint64_t r = 0;
  for (char c : v.digits) r = static_cast<std::uint64_t>((static_cast<unsigned __int128>(r) * 10 + static_cast<unsigned>(c - '0')) % m);
  return v.negative && r ? m - r : r;
}

// How often p divides m, and m without those factors.
std::uint32_t strip_factor(std::uint64_t& m, std::uint64_t p) {
  std::uint32_t n = 0;
  for (; m % p == 0; m /= p) ++n;
  return n;
}

std::string u128_text(unsigned __int128 v) {
  std::string out;
  do {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v);
  return {out.rbegin(), out.rend()};
}

// x * 10^scale rounded down, or up.
Integer scaled_integer(const SchemaNumber& n, std::uint32_t scale, bool up) {
  const Digits x = digits(n);
  const std::size_t moved = std::min<std::size_t>(scale, x.fraction.size());
  Integer v = make_integer(x.negative, x.int_part + x.fraction.substr(0, moved) + std::string(scale - moved, '0'));
  // The fraction has no trailing zeros: digits left past the scale are inexact.
  if (x.fraction.size() > moved && up != x.negative) v = add(v, small(1, x.negative));
  return v;
}

// v * 10^-scale as a decimal text without trailing fraction zeros.
std::string scaled_text(const Integer& v, std::uint32_t scale) {
  std::string d = v.digits;
  if (d.size() <= scale) d.insert(0, scale - d.size() + 1, '0');
  std::string int_part = d.substr(0, d.size() - scale), fraction = d.substr(d.size() - scale);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return (v.negative ? "-" : "") + int_part + (fraction.empty() ? "" : "." + fraction);
}

}  // namespace

std::string float_text(double v) { return vantro::display::float_display(v); }

SchemaNumber::SchemaNumber(double v) : bits_(std::bit_cast<std::uint64_t>(v == 0 ? 0.0 : v)) {}

SchemaNumber SchemaNumber::integer(std::uint64_t magnitude, bool negative) {
  SchemaNumber n;
  n.bits_ = magnitude;
  n.form_ = negative && magnitude != 0 ? Form::Negative : Form::Positive;
  return n;
}

double SchemaNumber::float_value() const { return std::bit_cast<double>(bits_); }

bool SchemaNumber::negative() const { return form_ == Form::Float ? float_value() < 0 : form_ == Form::Negative; }

bool SchemaNumber::is_zero() const { return form_ == Form::Float ? float_value() == 0 : bits_ == 0; }

std::string SchemaNumber::text() const {
  if (form_ != Form::Float) return (negative() ? "-" : "") + std::to_string(bits_);
  std::string t = float_text(float_value());
  if (t.find('.') != std::string::npos) {
    while (t.back() == '0') t.pop_back();
    if (t.back() == '.') t.pop_back();
  }
  return t;
}

std::strong_ordering operator<=>(const SchemaNumber& a, const SchemaNumber& b) {
  using Form = SchemaNumber::Form;
  // Shortest texts keep the order of their doubles.
  if (a.form_ == Form::Float && b.form_ == Form::Float) {
    const auto c = a.float_value() <=> b.float_value();
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
  }
  const Digits x = digits(a), y = digits(b);
  if (x.negative != y.negative) return x.negative ? std::strong_ordering::less : std::strong_ordering::greater;
  int m = compare_int_text(x.int_part, y.int_part);
  if (m == 0) m = x.fraction < y.fraction ? -1 : x.fraction > y.fraction ? 1 : 0;
  if (x.negative) m = -m;
  return m < 0 ? std::strong_ordering::less : m > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

std::string int_bound_text(const SchemaNumber& bound, bool lower, bool inclusive) {
  // Inclusive: the ceiling of a lower bound, the floor of an upper one; exclusive: one past the
  // floor, one before the ceiling.
  Integer v = scaled_integer(bound, 0, lower == inclusive);
  if (!inclusive) v = add(v, small(1, !lower));
  return integer_text(v);
}

Result<std::string> rx_int_text_range(const std::optional<std::string>& lower, const std::optional<std::string>& upper) {
  std::optional<Integer> lo, hi;
  if (lower) {
    VANTRO_TRY_ASSIGN(lo, parse_integer(*lower));
  }
  if (upper) {
    VANTRO_TRY_ASSIGN(hi, parse_integer(*upper));
  }
  if (lo && hi && compare(*lo, *hi) > 0)
    return fail(fmt::format("Invalid range: left ({}) cannot be greater than right ({})", integer_text(*lo), integer_text(*hi)));
  // Texts without a sign hold the values from max(lower, 0) up; texts with "-" the magnitudes from
  // max(-upper, 0) up to -lower, so "-0" belongs wherever 0 does.
  std::vector<std::string> pieces;
  if (!hi || !hi->negative) {
    const std::optional<std::string> top = hi ? std::optional(hi->digits) : std::nullopt;
    pieces.push_back(int_text_range(lo && !lo->negative ? lo->digits : "0", top));
  }
  if (!lo || lo->negative || lo->digits == "0") {
    const std::optional<std::string> top = lo ? std::optional(lo->digits) : std::nullopt;
    pieces.push_back("-(" + int_text_range(hi && hi->negative ? hi->digits : "0", top) + ")");
  }
  return alternation(pieces);
}

Result<std::string> rx_int_range(std::optional<std::int64_t> lower, std::optional<std::int64_t> upper) {
  if (!lower && !upper) return std::string("-?(0|[1-9][0-9]*)");
  if (!lower) {
    const std::int64_t u = *upper;
    if (u >= 0) {
      VANTRO_TRY_ASSIGN(std::string a, rx_int_range(0, u));
      VANTRO_TRY_ASSIGN(std::string b, rx_int_range(std::nullopt, -1));
      return alternation({a, b});
    }
    VANTRO_TRY_ASSIGN(std::int64_t nu, negate(u));
    VANTRO_TRY_ASSIGN(std::string a, rx_int_range(nu, std::nullopt));
    return "-" + a;
  }
  const std::int64_t l = *lower;
  if (!upper) {
    if (l < 0) {
      VANTRO_TRY_ASSIGN(std::string a, rx_int_range(l, -1));
      VANTRO_TRY_ASSIGN(std::string b, rx_int_range(0, std::nullopt));
      return alternation({a, b});
    }
    const std::size_t n = digit_count(l);
    VANTRO_TRY_ASSIGN(std::int64_t m, parse_i64(std::string(n, '9')));
    VANTRO_TRY_ASSIGN(std::string a, rx_int_range(l, m));
    return alternation({a, fmt::format("[1-9][0-9]{{{},}}", n)});
  }
  const std::int64_t u = *upper;
  if (u < l) return fail(fmt::format("Invalid range: left ({}) cannot be greater than right ({})", l, u));
  if (l < 0) {
    VANTRO_TRY_ASSIGN(std::int64_t nl, negate(l));
    if (u < 0) {
      VANTRO_TRY_ASSIGN(std::int64_t nu, negate(u));
      VANTRO_TRY_ASSIGN(std::string a, rx_int_range(nu, nl));
      return "(-" + a + ")";
    }
    VANTRO_TRY_ASSIGN(std::string a, rx_int_range(0, nl));
    VANTRO_TRY_ASSIGN(std::string b, rx_int_range(0, u));
    return "(-" + a + "|" + b + ")";
  }
  const std::string ls = std::to_string(l), us = std::to_string(u);
  if (ls.size() != us.size()) {
    std::int64_t p = 1;
    for (std::size_t i = 0; i < ls.size(); ++i)
      if (__builtin_mul_overflow(p, 10, &p)) return fail("Overflow when calculating break point");
    VANTRO_TRY_ASSIGN(std::string a, rx_int_range(l, p - 1));
    VANTRO_TRY_ASSIGN(std::string b, rx_int_range(p, u));
    return alternation({a, b});
  }
  if (l == u) return "(" + ls + ")";
  const std::string lp_s = ls.substr(0, ls.size() - 1), up_s = us.substr(0, us.size() - 1);
  const char ld = ls.back(), ud = us.back();
  if (lp_s == up_s) return fmt::format("({}[{}-{}])", lp_s, ld, ud);
  auto read = [](const std::string& s) -> std::int64_t {
    auto r = parse_i64(s);
    return r ? *r : 0;
  };
  std::int64_t lp = read(lp_s), rp = read(up_s);
  if (lp >= rp)
    return fail(fmt::format("Invalid recursive range: left_rec ({}) must be less than right_rec ({})", lp, rp));
  std::vector<std::string> pieces;
  if (ld != '0') {
    pieces.push_back(fmt::format("{}[{}-9]", lp_s, ld));
    ++lp;
  }
  if (ud != '9') {
    pieces.push_back(fmt::format("{}[0-{}]", up_s, ud));
    --rp;
  }
  if (lp <= rp) {
    VANTRO_TRY_ASSIGN(std::string mid, rx_int_range(lp, rp));
    pieces.push_back(mid + "[0-9]");
  }
  return alternation(pieces);
}

Result<std::string> rx_float_range(std::optional<double> lower, std::optional<double> upper, bool li, bool ui) {
  if ((lower && !std::isfinite(*lower)) || (upper && !std::isfinite(*upper))) return fail("Infinite numbers not supported");
  auto number = [](std::optional<double> v) { return v ? std::optional<SchemaNumber>(*v) : std::nullopt; };
  return rx_number_range(number(lower), number(upper), li, ui);
}

Result<std::string> rx_number_range(const std::optional<SchemaNumber>& lower, const std::optional<SchemaNumber>& upper,
                                    bool li, bool ui) {
  if (!lower && !upper) return std::string(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)");
  if (lower && upper) {
    if (*lower > *upper)
      return fail(fmt::format("Invalid range: left ({}) cannot be greater than right ({})", lower->text(), upper->text()));
    if (*lower == *upper && !(li && ui)) return fail("Empty range when left equals right and not both inclusive");
  }
  // Texts without a sign hold the values from max(lower, 0) up; texts with "-" hold the magnitudes
  // from max(-upper, 0) up to -lower, so "-0" belongs wherever 0 does.
  std::vector<std::string> pieces;
  if (!upper || !upper->negative()) {
    const DecimalBound lo = lower && !lower->negative() ? decimal_bound(*lower, li) : DecimalBound{"0", "", true};
    std::optional<DecimalBound> hi;
    if (upper) hi = decimal_bound(*upper, ui);
    if (auto p = magnitude_range(lo, hi)) pieces.push_back(*p);
  }
  if (!lower || lower->negative() || lower->is_zero()) {
    const DecimalBound lo = upper && (upper->negative() || upper->is_zero()) ? decimal_bound(*upper, ui) : DecimalBound{"0", "", true};
    std::optional<DecimalBound> hi;
    if (lower) hi = decimal_bound(*lower, li);
    if (auto p = magnitude_range(lo, hi)) pieces.push_back("-(" + *p + ")");
  }
  if (pieces.empty()) return fail("Empty range when left equals right and not both inclusive");
  return alternation(pieces);
}

std::optional<std::string> check_number_bounds(const NumberSchema& n) {
  std::optional<SchemaNumber> lo, hi;
  bool lo_ex = false, hi_ex = false;
  if (n.minimum && n.exclusive_minimum) {
    lo_ex = *n.exclusive_minimum >= *n.minimum;
    lo = lo_ex ? *n.exclusive_minimum : *n.minimum;
  } else if (n.minimum) {
    lo = n.minimum;
  } else if (n.exclusive_minimum) {
    lo = n.exclusive_minimum;
    lo_ex = true;
  }
  if (n.maximum && n.exclusive_maximum) {
    hi_ex = *n.exclusive_maximum <= *n.maximum;
    hi = hi_ex ? *n.exclusive_maximum : *n.maximum;
  } else if (n.maximum) {
    hi = n.maximum;
  } else if (n.exclusive_maximum) {
    hi = n.exclusive_maximum;
    hi_ex = true;
  }
  if (lo && hi) {
    if (*lo > *hi) return fmt::format("minimum ({}) is greater than maximum ({})", lo->text(), hi->text());
    if (*lo == *hi && (lo_ex || hi_ex))
      return fmt::format("{} ({}) is equal to {} ({})", lo_ex ? "exclusiveMinimum" : "minimum", lo->text(),
                         hi_ex ? "exclusiveMaximum" : "maximum", hi->text());
  }
  if (!n.multiple_of && !n.integer) return std::nullopt;
  if (n.multiple_of && n.multiple_of->mantissa == 0) {
    if (lo && ((!lo->negative() && !lo->is_zero()) || (lo->is_zero() && lo_ex)))
      return fmt::format("minimum ({}) is greater than 0, but multipleOf is 0", lo->text());
    if (hi && (hi->negative() || (hi->is_zero() && hi_ex)))
      return fmt::format("maximum ({}) is less than 0, but multipleOf is 0", hi->text());
    return std::nullopt;
  }
  if (!lo || !hi) return std::nullopt;
  // Exact multiples: k * step between the bounds scaled by 10^scale. An integer multiple of
  // mantissa x 10^-exponent is a multiple of mantissa / gcd(mantissa, 10^exponent); an integer
  // schema without multipleOf takes step 1.
  const Decimal m = n.multiple_of.value_or(Decimal{1, 0});
  std::uint64_t step = m.mantissa;
  std::uint32_t scale = m.exponent;
  if (n.integer) {
    for (std::uint32_t i = 0; i < scale && step % 2 == 0; ++i) step /= 2;
    for (std::uint32_t i = 0; i < scale && step % 5 == 0; ++i) step /= 5;
    scale = 0;
  }
  Integer first = lo_ex ? add(scaled_integer(*lo, scale, false), small(1)) : scaled_integer(*lo, scale, true);
  Integer last = hi_ex ? add(scaled_integer(*hi, scale, true), small(1, true)) : scaled_integer(*hi, scale, false);
  first = add(first, small((step - modulo(first, step)) % step));
  last = add(last, small(modulo(last, step), true));
  if (compare(first, last) <= 0) return std::nullopt;
  const std::string multiple = scaled_text(small(m.mantissa), m.exponent);
  const std::string what = !n.multiple_of                 ? "an integer"
                           : n.integer && m.exponent > 0 ? "an integer multiple of " + multiple
                                                         : "a multiple of " + multiple;
  return fmt::format("range {}{}, {}{} does not contain {}", lo_ex ? "(" : "[", lo->text(), hi->text(), hi_ex ? ")" : "]",
                     what);
}

Result<Decimal> read_multiple_of(double x) {
  if (x < 0) return fail("Value for 'multipleOf' must be non-negative");
  if (x == 0) return Decimal{0, 0};
  // The digits of x's float text; its fraction has no trailing zeros, so the result is normal.
  const std::string t = float_text(x);
  const auto dot = t.find('.');
  const std::string fraction = dot == std::string::npos ? "" : t.substr(dot + 1);
  const std::string digits = strip_leading_zeros(t.substr(0, dot) + fraction);
  if (digits.find_first_not_of("0123456789") != std::string::npos || compare_int_text(digits, "4294967295") > 0)
    return fail(fmt::format("Value for 'multipleOf' has too many digits: {}", digits));
  const auto mantissa = static_cast<std::uint32_t>(std::stoul(digits));
  return Decimal{mantissa, static_cast<std::uint32_t>(fraction.size())};
}

Result<Decimal> lcm_multiple_of(Decimal a, Decimal b) {
  if (a.mantissa == 0 || b.mantissa == 0) return Decimal{0, 0};
  // Each value is r x 2^x x 5^y with r prime to 10 (x and y may be negative); the least common
  // multiple is lcm(r) x 2^max(x) x 5^max(y). Written as a mantissa x 10^-exponent with the least
  // exponent, the mantissa stays below 2^64 x 2^31 x 5^13 < 2^128, so nothing wraps.
  std::uint64_t ra = a.mantissa, rb = b.mantissa;
  const std::int64_t ea = a.exponent, eb = b.exponent;
  const std::int64_t x = std::max<std::int64_t>(strip_factor(ra, 2) - ea, strip_factor(rb, 2) - eb);
  const std::int64_t y = std::max<std::int64_t>(strip_factor(ra, 5) - ea, strip_factor(rb, 5) - eb);
  const std::int64_t exponent = std::max<std::int64_t>({0, -x, -y});
  unsigned __int128 m = static_cast<unsigned __int128>(ra / std::gcd(ra, rb)) * rb;
  for (std::int64_t i = 0; i < x + exponent; ++i) m *= 2;
  for (std::int64_t i = 0; i < y + exponent; ++i) m *= 5;
  if (m > std::numeric_limits<std::uint32_t>::max()) {
    std::string digits = u128_text(m);
    const auto e = static_cast<std::size_t>(exponent);
    if (digits.size() <= e) digits.insert(0, e - digits.size() + 1, '0');
    const std::string value = e ? digits.substr(0, digits.size() - e) + "." + digits.substr(digits.size() - e) : digits;
    return fail(fmt::format("Least common multiple of 'multipleOf' values {} and {} has too many digits: {}",
                            scaled_text(small(a.mantissa), a.exponent), scaled_text(small(b.mantissa), b.exponent), value));
  }
  return Decimal{static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(exponent)};
}

}  // namespace quadrel::json
