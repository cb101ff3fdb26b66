// Regular expressions over number texts for numeric bounds, bound checks and multipleOf decimals.
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "quadrel/json_schema.hpp"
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

Result<int> digit(char c) {
  if (c < '0' || c > '9') return fail("Failed to parse character as digit");
  return c - '0';
}

Result<std::int64_t> negate(std::int64_t v) {
  if (v == std::numeric_limits<std::int64_t>::min()) return fail("number too large to fit in target type");
  return -v;
}

Result<std::string> digits_at_least(std::string_view d, bool inclusive) {
  if (d.empty()) return std::string(inclusive ? "[0-9]*" : "[0-9]*[1-9]");
  VANTRO_TRY_ASSIGN(int c, digit(d[0]));
  if (inclusive && d.size() == 1) return fmt::format("[{}-9][0-9]*", c);
  std::vector<std::string> pieces;
  VANTRO_TRY_ASSIGN(std::string rest, digits_at_least(d.substr(1), inclusive));
  pieces.push_back(fmt::format("{}{}", c, rest));
  if (c != 9) pieces.push_back(fmt::format("[{}-9][0-9]*", c + 1));
  return alternation(pieces);
}

Result<std::string> digits_at_most(std::string_view d, bool inclusive) {
  if (d.empty()) {
    if (inclusive) return std::string();
    return fail("Inclusive flag must be true for an empty string");
  }
  VANTRO_TRY_ASSIGN(int c, digit(d[0]));
  if (!inclusive && d.size() == 1) {
    if (c == 0) return fail("x0 must be greater than 0 for non-inclusive single character");
    return fmt::format("[0-{}][0-9]*", c - 1);
  }
  std::vector<std::string> pieces;
  VANTRO_TRY_ASSIGN(std::string rest, digits_at_most(d.substr(1), inclusive));
  pieces.push_back(fmt::format("{}{}", c, rest));
  if (c != 0) pieces.push_back(fmt::format("[0-{}][0-9]*", c - 1));
  return alternation(pieces);
}

std::string_view strip_trailing_zeros(std::string_view s) {
  while (!s.empty() && s.back() == '0') s.remove_suffix(1);
  return s;
}

Result<std::string> digits_between(std::string_view l, std::string_view r, bool li, bool ri) {
  if (l.size() != r.size()) return fail("ld and rd must have the same length");
  if (l == r) {
    if (li && ri) return std::string(l);
    return fail("Empty range when ld equals rd and not both inclusive");
  }
  if (l.empty()) return fail("ld is unexpectedly empty");
  VANTRO_TRY_ASSIGN(int l0, digit(l[0]));
  VANTRO_TRY_ASSIGN(int r0, digit(r[0]));
  if (l0 == r0) {
    VANTRO_TRY_ASSIGN(std::string rest, digits_between(l.substr(1), r.substr(1), li, ri));
    return fmt::format("{}{}", l0, rest);
  }
  if (l0 > r0) return fail("l0 must be less than r0");
  std::vector<std::string> pieces;
  VANTRO_TRY_ASSIGN(std::string left, digits_at_least(strip_trailing_zeros(l.substr(1)), li));
  pieces.push_back(fmt::format("{}{}", l0, left));
  if (l0 + 1 < r0) pieces.push_back(fmt::format("[{}-{}][0-9]*", l0 + 1, r0 - 1));
  std::string_view rrest = strip_trailing_zeros(r.substr(1));
  if (!(rrest.empty() && !ri)) {
    VANTRO_TRY_ASSIGN(std::string right, digits_at_most(rrest, ri));
    pieces.push_back(fmt::format("{}{}", r0, right));
  }
  return alternation(pieces);
}

std::size_t digit_count(std::int64_t v) { return std::to_string(v).size(); }

std::string escape_meta(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(".^$*+?()[]{}|\\-").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string float_text(double v) {
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, p);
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
  if (!lower && !upper) return std::string(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)");
  if (!lower) {
    const double u = *upper;
    if (u == 0) {
      VANTRO_TRY_ASSIGN(std::string n, rx_float_range(0.0, std::nullopt, false, false));
      n = "-" + n;
      if (!ui) return n;
      return alternation({n, "0"});
    }
    if (u < 0) {
      VANTRO_TRY_ASSIGN(std::string n, rx_float_range(-u, std::nullopt, ui, false));
      return "-" + n;
    }
    if (u > 0) {
      VANTRO_TRY_ASSIGN(std::string n, rx_float_range(0.0, std::nullopt, false, false));
      VANTRO_TRY_ASSIGN(std::string p, rx_float_range(0.0, u, true, ui));
      return alternation({"-" + n, p});
    }
    return fail("Infinite numbers not supported");
  }
  const double l = *lower;
  if (!upper) {
    if (l >= 0) {
      const double t = std::trunc(l);
      const std::int64_t i = t >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(t);
      const std::size_t n = digit_count(i);
      VANTRO_TRY_ASSIGN(std::string a, rx_float_range(l, std::pow(10.0, static_cast<double>(n)), li, false));
      return alternation({a, fmt::format(R"([1-9][0-9]{{{},}}(\.[0-9]+)?)", n)});
    }
    if (l < 0) {
      VANTRO_TRY_ASSIGN(std::string a, rx_float_range(l, 0.0, li, false));
      VANTRO_TRY_ASSIGN(std::string b, rx_float_range(0.0, std::nullopt, true, false));
      return alternation({a, b});
    }
    return fail("Infinite numbers not supported");
  }
  const double u = *upper;
  if (!(l <= u))
    return fail(fmt::format("Invalid range: left ({}) cannot be greater than right ({})", float_text(l), float_text(u)));
  if (l == u) {
    if (li && ui) return "(" + escape_meta(float_text(l)) + ")";
    return fail("Empty range when left equals right and not both inclusive");
  }
  if (l < 0) {
    if (u < 0) {
      VANTRO_TRY_ASSIGN(std::string a, rx_float_range(-u, -l, ui, li));
      return "(-" + a + ")";
    }
    std::vector<std::string> pieces;
    VANTRO_TRY_ASSIGN(std::string a, rx_float_range(0.0, -l, false, li));
    pieces.push_back("(-" + a + ")");
    if (u > 0 || ui) {
      VANTRO_TRY_ASSIGN(std::string b, rx_float_range(0.0, u, true, ui));
      pieces.push_back(b);
    }
    return alternation(pieces);
  }
  if (std::isinf(l) || std::isinf(u)) return fail("Infinite numbers not supported");
  const std::string lt = float_text(l), ut = float_text(u);
  if (lt == ut) return fail("Unexpected equality of left and right string representations");
  auto split = [](const std::string& t) {
    const auto dot = t.find('.');
    if (dot == std::string::npos) return std::pair<std::string, std::string>(t, "");
    return std::pair<std::string, std::string>(t.substr(0, dot), t.substr(dot + 1));
  };
  auto [lis, lf] = split(lt);
  auto [ris, rf] = split(ut);
  if (lis.empty()) return fail("Failed to split left integer part");
  if (ris.empty()) return fail("Failed to split right integer part");
  VANTRO_TRY_ASSIGN(std::int64_t lint, parse_i64(lis));
  VANTRO_TRY_ASSIGN(std::int64_t rint, parse_i64(ris));
  if (lint == rint) {
    const std::size_t w = std::max(lf.size(), rf.size());
    lf.resize(w, '0');
    rf.resize(w, '0');
    VANTRO_TRY_ASSIGN(std::string f, digits_between(lf, rf, li, ui));
    auto lv = parse_i64(lf);
    if ((lv && *lv != 0) || !li) return fmt::format(R"(({}\.{}))", lint, f);
    return fmt::format(R"(({}(\.{})?))", lint, f);
  }
  std::vector<std::string> pieces;
  if (!li || !lf.empty()) {
    VANTRO_TRY_ASSIGN(std::string f, digits_at_least(lf, li));
    pieces.push_back(fmt::format(R"(({}\.{}))", lint, f));
    ++lint;
  }
  if (lint < rint) {
    VANTRO_TRY_ASSIGN(std::string mid, rx_int_range(lint, rint - 1));
    pieces.push_back(fmt::format(R"(({}(\.[0-9]+)?))", mid));
  }
  if (rf.empty()) {
    if (ui) pieces.push_back(fmt::format(R"({}(\.0+)?)", rint));
  } else {
    VANTRO_TRY_ASSIGN(std::string f, digits_at_most(rf, ui));
    pieces.push_back(fmt::format(R"(({}(\.{})?))", rint, f));
  }
  return alternation(pieces);
}

std::optional<std::string> check_number_bounds(const NumberSchema& n) {
  std::optional<double> lo, hi;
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
    if (*lo > *hi) return fmt::format("minimum ({}) is greater than maximum ({})", float_text(*lo), float_text(*hi));
    if (*lo == *hi && (lo_ex || hi_ex))
      return fmt::format("{} ({}) is equal to {} ({})", lo_ex ? "exclusiveMinimum" : "minimum", float_text(*lo),
                         hi_ex ? "exclusiveMaximum" : "maximum", float_text(*hi));
  }
  if (!n.multiple_of) return std::nullopt;
  if (n.multiple_of->mantissa == 0) {
    if (lo && (*lo > 0 || (*lo == 0 && lo_ex)))
      return fmt::format("minimum ({}) is greater than 0, but multipleOf is 0", float_text(*lo));
    if (hi && (*hi < 0 || (*hi == 0 && hi_ex)))
      return fmt::format("maximum ({}) is less than 0, but multipleOf is 0", float_text(*hi));
    return std::nullopt;
  }
  if (!lo || !hi) return std::nullopt;
  const double m = n.multiple_of->mantissa / std::pow(10.0, n.multiple_of->exponent);
  double first = m * std::ceil(*lo / m);
  if (lo_ex && first == *lo) first += m;
  double last = m * std::floor(*hi / m);
  if (hi_ex && last == *hi) last -= m;
  if (n.integer) {
    first = std::ceil(first);
    last = std::floor(last);
  }
  if (first > last)
    return fmt::format("range {}{}, {}{} does not contain a multiple of {}", lo_ex ? "(" : "[", float_text(first),
                       float_text(last), hi_ex ? ")" : "]", float_text(m));
  return std::nullopt;
}

Result<Decimal> read_multiple_of(double x) {
  if (x < 0) return fail("Value for 'multipleOf' must be non-negative");
  std::uint32_t exponent = 0;
  // A finite double has at most a few hundred fractional digits.
  for (int i = 0; i < 400 && x != std::floor(x); ++i) {
    x *= 10;
    ++exponent;
  }
  if (!(x <= 4294967295.0)) return fail(fmt::format("Value for 'multipleOf' has too many digits: {}", float_text(x)));
  auto mantissa = static_cast<std::uint32_t>(x);
  if (mantissa == 0) return Decimal{0, 0};
  while (exponent > 0 && mantissa % 10 == 0) {
    mantissa /= 10;
    --exponent;
  }
  return Decimal{mantissa, exponent};
}

Decimal lcm_multiple_of(Decimal a, Decimal b) {
  if (a.mantissa == 0 || b.mantissa == 0) return {0, 0};
  const std::uint32_t e = std::max(a.exponent, b.exponent);
  auto scale = [e](Decimal d) {
    std::uint32_t m = d.mantissa;
    for (std::uint32_t i = d.exponent; i < e; ++i) m *= 10u;
    return m;
  };
  std::uint32_t x = scale(a), y = scale(b);
  std::uint32_t g = x, h = y;
  while (h) {
    const std::uint32_t t = g % h;
    g = h;
    h = t;
  }
  const std::uint32_t p = x * y;
  if (g == 0 || g > p) return {0, 0};
  Decimal r{p / g, e};
  while (r.exponent > 0 && r.mantissa % 10 == 0) {
    r.mantissa /= 10;
    --r.exponent;
  }
  return r;
}

}  // namespace quadrel::json
