/*
 * Decides whether a byte-level expression matches any string, and whether one expression's
 * language lies inside another's, by walking symbolic derivatives under a cost budget. Each
 * expression's transition list (pairs of a byte-set condition and a target expression) is built
 * bottom-up from its children and cached by id. is_non_empty runs a depth-first search over those
 * lists. Intersections with exactly one decimal-remainder member are settled by arithmetic on sets
 * of remainders rather than digit by digit. Every search charges the ExprSet's shared cost, which
 * set_limits caps before is_non_empty_limited or check_subsumption starts; the relevance,
 * subsumption and digit-step caches are keyed by expression id.
 */
#include "vexil/relevance.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "internal.hpp"
#include "vantro/base/saturating.hpp"
#include "vantro/base/try.hpp"

namespace vexil {

// Built whenever a search finds the set's cost above cost_limit_; the message quotes max_fuel_.
VexilError RelevanceCache::fuel_error() const {
  return VexilError(VexilError::Kind::Fuel, fmt::format("maximum relevance check fuel {} exceeded", max_fuel_));
}

// The ceiling is counted from the set's current cost, so earlier work does not use up this check's
// fuel; the saturating add keeps a huge fuel from wrapping round to a small ceiling.
Result<bool> RelevanceCache::is_non_empty_limited(ExprSet& set, ExprRef e, std::uint64_t fuel) {
  const std::uint64_t c = set.cost();
  set_limits(fuel, vantro::base::saturating_add(c, fuel));
  return is_non_empty(set, e);
}

// Two pairs with different conditions are returned untouched; otherwise the cost is charged per
// pair and duplicates are merged.
RelevanceCache::TransitionList RelevanceCache::normalize(ExprSet& set, TransitionList list) {
  if (list.size() < 2 || (list.size() == 2 && list[0].first != list[1].first)) return list;
  set.add_cost(list.size());
  // One pair per distinct condition (by_target false) or target (true), in first-seen order, the
  // other sides joined.
  auto merge_on = [&](bool by_target, auto join) {
    std::vector<ExprRef> keys;
    std::vector<std::vector<ExprRef>> others;
    for (auto [c, d] : list) {
      const ExprRef k = by_target ? d : c, o = by_target ? c : d;
      auto it = std::find(keys.begin(), keys.end(), k);
      if (it == keys.end()) {
        keys.push_back(k);
        others.push_back({o});
      } else {
        others[static_cast<std::size_t>(it - keys.begin())].push_back(o);
      }
    }
    // No key repeated, so the list is left exactly as it was.
    if (keys.size() == list.size()) return;
    list.clear();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const ExprRef o = others[i].size() == 1 ? others[i][0] : join(others[i]);
      list.push_back(by_target ? std::pair{o, keys[i]} : std::pair{keys[i], o});
    }
  };
  // Conditions are merged first, then targets. Example: [(a,X),(a,Y),(b,X)] becomes
  // [(a,X|Y),(b,X)]; the two targets now differ, so the second pass changes nothing.
  merge_on(false, [&](std::vector<ExprRef>& targets) { return set.mk_or(targets); });
  merge_on(true, [&](std::vector<ExprRef>& conds) { return set.mk_byte_set_union(conds, false); });
  return list;
}

namespace {

// The list with one pair per byte: overlapping conditions are split and the targets that share a
// byte joined by union.
RelevanceCache::TransitionList make_disjoint(ExprSet& set, const RelevanceCache::TransitionList& list) {
  // Example: [({a,b},X),({b,c},Y)] gives [({b},Y|X),({a},X),({c},Y)]. The Not case needs this
  // shape, because a byte that takes two pairs must be negated as one union.
  RelevanceCache::TransitionList disjoint;
  for (auto [c, d] : list) {
    const std::size_t before = disjoint.size();
    // Only entries present before this pair are compared: the pieces appended below lie outside c,
    // so they cannot overlap what is left of it. The loop stops once c has been used up.
    for (std::size_t k = 0; k < before && c != ExprRef::NO_MATCH; ++k) {
      auto [c2, d2] = disjoint[k];
      // An identical condition takes the whole of c, so nothing of it is left to append.
      if (c2 == c) {
        disjoint[k] = {c, set.mk_or({d, d2})};
        c = ExprRef::NO_MATCH;
        break;
      }
      const ExprRef i = set.byte_set_and(c, c2);
      if (i == ExprRef::NO_MATCH) continue;
      disjoint[k] = {i, set.mk_or({d, d2})};
      // The part of the old condition outside c keeps only the old target.
      const ExprRef rest2 = set.byte_set_sub(c2, c);
      if (rest2 != ExprRef::NO_MATCH) disjoint.push_back({rest2, d2});
      c = set.byte_set_sub(c, c2);
    }
    // Bytes of c that fall in no earlier condition keep c's own target.
    if (c != ExprRef::NO_MATCH) disjoint.push_back({c, d});
  }
  return disjoint;
}

}  // namespace

// On a miss, the lists for e and for every child it needs are filled in, after which the lookup
// cannot fail.
const RelevanceCache::TransitionList& RelevanceCache::transitions(ExprSet& set, ExprRef e) {
  if (auto it = transitions_.find(e.id); it != transitions_.end()) return it->second;
  compute_transitions(set, e);
  return transitions_.at(e.id);
}

// An iterative post-order walk: a node is finished only once each child named by needed_children
// has its list, so deep expressions do not recurse on the call stack.
void RelevanceCache::compute_transitions(ExprSet& set, ExprRef root) {
  std::vector<ExprRef> stack{root};
  while (!stack.empty()) {
    const ExprRef t = stack.back();
    // A node reached through two parents can sit on the stack twice; the second copy is simply
    // popped.
    if (transitions_.count(t.id)) {
      stack.pop_back();
      continue;
    }
    Expr x = set.get(t);
    std::vector<ExprRef> need;
    detail::needed_children(set, x, need);
    bool pending = false;
    for (ExprRef c : need)
      if (!transitions_.count(c.id)) {
        stack.push_back(c);
        pending = true;
      }
    // The node stays on the stack and is visited again after its children.
    if (pending) continue;
    stack.pop_back();
    TransitionList out;
    auto list_of = [&](ExprRef c) { return transitions_.at(c.id); };  // a copy: the map may grow
    switch (x.tag) {
      // Neither the empty string nor an expression that matches nothing consumes a byte.
      case ExprTag::EmptyString:
      case ExprTag::NoMatch:
        break;
      // The byte or byte set is its own condition, and nothing remains after it.
      case ExprTag::Byte:
      case ExprTag::ByteSet:
        out.push_back({t, ExprRef::EMPTY_STRING});
        break;
      // Example: prefix "abc" before T steps on 'a' to "bc" before T. The code reads bytes[0], so
      // the prefix is assumed to be non-empty.
      case ExprTag::BytePrefix: {
        const std::string rest(x.bytes.substr(1));
        const auto first = static_cast<std::uint8_t>(x.bytes[0]);
        const ExprRef tail = x.b;
        const ExprRef b = set.mk_byte(first);
        out.push_back({b, set.mk_byte_literal(rest, tail)});
        break;
      }
      // Example: D=4, S=1, R=0, integer part, digit 3: rp=0, 10^1 mod 4=2, nr=(0+2·3)%4=2,
      // matching 30 mod 4. Each digit gets a pair, including those whose target is NO_MATCH.
      case ExprTag::DecimalRemainder: {
        const std::uint32_t D = x.divisor, R = x.remainder, S = x.scale;
        const bool F = x.fractional;
        for (int i = 0; i < 10; ++i) {
          const ExprRef b = set.mk_byte(set.digits()[i]);
          ExprRef target = ExprRef::NO_MATCH;
          // While scale digits remain, the digit is weighted by 10^S in the integer part, or by
          // 10^(S-1) after the point, where it also uses up one scale digit.
          if (!(S == 0 && F)) {
            const std::uint64_t rp = F ? R : (std::uint64_t{R} % D * 10) % D;
            const std::uint64_t nr = (rp + detail::pow10_mod(S - (F ? 1 : 0), D) * static_cast<std::uint64_t>(i)) % D;
            target = set.mk_decimal_remainder(D, static_cast<std::uint32_t>(nr), S - (F ? 1 : 0), F);
          } else if (i == 0) {
            target = set.mk_decimal_remainder(D, R % D, 0, true);
          }
          out.push_back({b, target});
        }
        // Only the integer part may read the dot, which keeps the remainder and scale and turns on
        // the fractional flag.
        if (!F) out.push_back({set.mk_byte(set.decimal_dot()), set.mk_decimal_remainder(D, R, S, true)});
        break;
      }
      case ExprTag::LookAhead:
        // The derivative, a lookahead of the inner's derivative by each byte (none once finished),
        // but at the same length: the length does not change what matches, and counting it up
        // would make each byte a new state, so that a search through a looping inner never ends.
        for (auto [c, d] : make_disjoint(set, list_of(x.a))) {
          const ExprRef target = set.mk_lookahead(d, x.min);
          if (target != ExprRef::NO_MATCH) out.push_back({c, target});
        }
        out = normalize(set, std::move(out));
        break;
      // A byte that the inner can take leads to the negation of the inner's derivative. Bytes that
      // the inner cannot take lead to ANY_STRING, since no continuation lets the inner match.
      case ExprTag::Not: {
        const TransitionList disjoint = make_disjoint(set, list_of(x.a));
        std::vector<ExprRef> conds;
        for (auto& [c, d] : disjoint) {
          conds.push_back(c);
          out.push_back({c, set.mk_not(d)});
        }
        // The union with its flag set forms the variable named complement, the bytes covered by
        // none of the conditions; it is skipped when it has no bytes.
        const ExprRef complement = set.mk_byte_set_union(conds, true);
        if (complement != ExprRef::NO_MATCH) out.push_back({complement, ExprRef::ANY_STRING});
        out = normalize(set, std::move(out));
        break;
      }
      case ExprTag::Repeat: {
        const ExprRef inner = x.a;
        const std::uint32_t min = x.min, max = x.max;
        // One copy is consumed and both bounds drop by one, stopping at zero. Example: {2,5}
        // leaves {1,4}, and {0,unbounded} stays {0,unbounded}.
        const ExprRef rest = set.mk_repeat(inner, min > 0 ? min - 1 : 0, max == UNBOUNDED ? UNBOUNDED : (max > 0 ? max - 1 : 0));
        for (auto [c, d] : list_of(inner)) out.push_back({c, set.mk_concat(d, rest)});
        out = normalize(set, std::move(out));
        break;
      }
      case ExprTag::Concat: {
        const ExprRef head = x.a, tail = x.b;
        for (auto [c, d] : list_of(head)) out.push_back({c, set.mk_concat(d, tail)});
        // A nullable head may be skipped, so the tail's own pairs are added. Conditions may
        // overlap here, since a byte in two pairs may follow either one.
        if (set.is_nullable(head))
          for (auto p : list_of(tail)) out.push_back(p);
        out = normalize(set, std::move(out));
        break;
      }
      case ExprTag::Or: {
        std::vector<ExprRef> members(x.words.begin(), x.words.end());
        // A union steps to whatever any member steps to, so the members' lists are simply
        // appended.
        for (auto m : members)
          for (auto p : list_of(ExprRef{m})) out.push_back(p);
        out = normalize(set, std::move(out));
        break;
      }
      case ExprTag::And: {
        std::vector<std::uint32_t> members(x.words.begin(), x.words.end());
        // The lists are folded from the last member to the first, pairing every condition with
        // every other and intersecting both sides; empty intersections are dropped. The list can
        // grow multiplicatively before normalize runs.
        TransitionList acc = list_of(ExprRef{members.back()});
        for (std::size_t k = members.size() - 1; k-- > 0;) {
          const TransitionList next = list_of(ExprRef{members[k]});
          TransitionList prod;
          for (auto [c1, d1] : acc)
            for (auto [c2, d2] : next) {
              const ExprRef c = set.byte_set_and(c1, c2);
              if (c == ExprRef::NO_MATCH) continue;
              const ExprRef d = set.mk_and({d1, d2});
              if (d != ExprRef::NO_MATCH) prod.push_back({c, d});
            }
          acc = std::move(prod);
        }
        out = normalize(set, std::move(acc));
        break;
      }
    }
    // Each pair stored is charged to the set's cost.
    set.add_cost(out.size());
    transitions_[t.id] = std::move(out);
  }
}

namespace {

// The index of the one decimal-remainder member of an intersection.
std::optional<std::size_t> remainder_member(const ExprSet& set, const Expr& x) {
  // Two remainder members give nullopt, the same as none.
  if (x.tag != ExprTag::And) return std::nullopt;
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < x.member_count(); ++i)
    if (set.get_tag(x.member(i)) == ExprTag::DecimalRemainder) {
      if (found) return std::nullopt;
      found = i;
    }
  return found;
}

// An intersection with a remainder member, or a union with such a member.
bool holds_remainder(const ExprSet& set, ExprRef e) {
  Expr x = set.get(e);
  if (remainder_member(set, x)) return true;
  if (x.tag != ExprTag::Or) return false;
  for (std::size_t i = 0; i < x.member_count(); ++i)
    if (remainder_member(set, set.get(x.member(i)))) return true;
  return false;
}

// The inverse of a modulo m, for a coprime to m (m > 0).
std::uint64_t inverse_mod(std::uint64_t a, std::uint64_t m) {
  // Extended Euclid, tracking only the coefficient of a. Example: a=3, m=7: s0 ends at -2, which
  // is normalised to 5, and 3·5=15≡1 (mod 7).
  std::int64_t r0 = static_cast<std::int64_t>(m), r1 = static_cast<std::int64_t>(a % m), s0 = 0, s1 = 1;
  while (r1 != 0) {
    const std::int64_t q = r0 / r1;
    std::tie(r0, r1) = std::pair{r1, r0 - q * r1};
    std::tie(s0, s1) = std::pair{s1, s0 - q * s1};
  }
  const std::int64_t mm = static_cast<std::int64_t>(m);
  return static_cast<std::uint64_t>(((s0 % mm) + mm) % mm);
}

// The remainders {base + c·t mod D : 0 <= t <= width} of the texts read so far, with c = 10^scale
// mod D: each digit class of a number's text, read from a single remainder, or read whole (all
// ten digits) from such a set, gives a set of this shape again. `fresh`: no digit read yet.
struct RemainderSet {
  std::uint64_t base = 0, width = 0;
  std::uint32_t scale = 0;
  bool fractional = false, fresh = false;
  // The ordering lets pairs of (id, set) go into the std::set that remainder_intersects uses to
  // record states it has seen.
  auto operator<=>(const RemainderSet&) const = default;
};

struct RemainderModulus {
  std::uint64_t c, g, m;  // 10^scale mod D, gcd(c, D), D / g
  RemainderModulus(std::uint64_t d, std::uint32_t scale)
      : c(detail::pow10_mod(scale, d)), g(std::gcd(c, d)), m(d / g) {}
};

// Once t covers every residue modulo m the set is a whole coset of gcd(c, D): kept as its least
// member and width m - 1, so equal sets compare equal.
void saturate(RemainderSet& r, std::uint64_t d) {
  const RemainderModulus k(d, r.scale);
  // Example: D=12, scale 0: c=1, g=1, m=12, so a width of 20 becomes width 11, base 0, which is
  // every remainder. With D=10, scale 1: c=0, g=10, m=1, so the set is the single point base.
  if (r.width >= k.m - 1) {
    r.width = k.m - 1;
    r.base %= k.g;
  }
}

// Whether 0 is in the set: c·t = -base (mod D) has a solution t in [0, width].
bool holds_zero(const RemainderSet& r, std::uint64_t d) {
  const RemainderModulus k(d, r.scale);
  // Every c·t is a multiple of g, as is D, so a base that g does not divide can never reach 0.
  if (r.base % k.g != 0) return false;
  if (k.m == 1) return true;
  const std::uint64_t need = (d - r.base) % d / k.g % k.m;
  // The least solution t of (c/g)·t ≡ -base/g (mod m); the others differ by multiples of m.
  // Example: D=12, c=1, base 5: need=7 and t=7, so the set holds 0 when width >= 7.
  const std::uint64_t t = need * inverse_mod(k.c / k.g % k.m, k.m) % k.m;
  return t <= r.width;
}

}  // namespace

// Returns nullopt when it cannot decide, so that is_non_empty falls back to its general search.
// Only unions that hold a remainder, and intersections with exactly one remainder member, are
// decided here.
Result<std::optional<bool>> RelevanceCache::remainder_relevance(ExprSet& set, ExprRef e) {
  Expr x = set.get(e);
  if (x.tag == ExprTag::Or) {
    // A union matches something when one of its members does; the members' own checks come back
    // here only through searches that could not decide on remainders, a few levels at most.
    if (union_depth_ >= 4 || !holds_remainder(set, e)) return std::optional<bool>();
    std::vector<ExprRef> members(x.words.begin(), x.words.end());
    ++union_depth_;
    bool any = false;
    for (ExprRef m : members) {
      auto r = is_non_empty(set, m);
      if (!r) {
        // The depth is restored on the error path too; otherwise later union checks would stop too
        // early.
        --union_depth_;
        return std::unexpected(r.error());
      }
      if (*r) {
        any = true;
        break;
      }
    }
    --union_depth_;
    return std::optional<bool>(any);
  }
  const auto k = remainder_member(set, x);
  if (!k) return std::optional<bool>();
  const Expr rem = set.get(x.member(*k));
  std::vector<ExprRef> others;
  for (std::size_t i = 0; i < x.member_count(); ++i)
    if (i != *k) others.push_back(x.member(i));
  // The remainder member is removed, and the other members, intersected, become the expression
  // that the remainder search walks alongside.
  return remainder_intersects(set, set.mk_and(std::move(others)), rem);
}

// For each of the ten digits, then the dot at index 10, the union of the targets whose condition
// holds that byte, or NO_MATCH when none does; the result is cached by id.
const RelevanceCache::DigitSteps& RelevanceCache::digit_steps(ExprSet& set, ExprRef e) {
  if (auto it = digit_steps_.find(e.id); it != digit_steps_.end()) return it->second;
  const TransitionList list = transitions(set, e);
  DigitSteps steps;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const std::uint8_t symbol = k < 10 ? set.digits()[k] : set.decimal_dot();
    std::vector<ExprRef> targets;
    for (auto [c, t] : list)
      if (byteset_has(set.byte_set_words(c), symbol)) targets.push_back(t);
    steps[k] = targets.empty() ? ExprRef::NO_MATCH : set.mk_or(std::move(targets));
  }
  return digit_steps_.emplace(e.id, steps).first->second;
}

// A search over pairs (expression, remainder set), where the expression is what the other members
// still match: a digit class (the digits with one derivative) moves a single remainder to a set,
// and all ten digits move a set to a set, so the search follows the classes of the expression, not
// single digits, and never meets more remainders than its classes split. The remainder rules are
// those of the derivative: in the integer part r -> 10r + 10^scale·v; after the point
// r -> r + 10^(scale-1)·v with one scale digit fewer, and only zeros past the scale; a text
// matches when it ends on remainder 0 after a digit.
Result<std::optional<bool>> RelevanceCache::remainder_intersects(ExprSet& set, ExprRef others, const Expr& rem) {
  const std::uint64_t d = rem.divisor;
  RemainderSet start;
  // A stored remainder equal to the divisor marks a number with no digit read yet; its base then
  // starts at 0.
  start.base = rem.remainder % d;
  start.scale = rem.scale;
  start.fractional = rem.fractional;
  start.fresh = rem.remainder == d;
  // Sets of more points than this are not split into single remainders.
  constexpr std::uint64_t kMaxSplit = 64;
  // States are recorded after saturate, so equal remainder sets meet as one state. Otherwise the
  // cost limit ends the search.
  std::set<std::pair<std::uint32_t, RemainderSet>> seen;
  std::vector<std::pair<ExprRef, RemainderSet>> stack{{others, start}};
  seen.insert({others.id, start});
  while (!stack.empty()) {
    auto [q, r] = stack.back();
    stack.pop_back();
    set.add_cost(1);
    if (set.cost() > cost_limit_) return std::unexpected(fuel_error());
    // Accepted only after some digit: the dot alone leaves fresh set. The other members must be
    // able to end here, and 0 must be one of the remainders.
    if (!r.fresh && set.is_nullable(q) && holds_zero(r, d)) return std::optional<bool>(true);
    const DigitSteps steps = digit_steps(set, q);
    auto push = [&](ExprRef next, RemainderSet n) {
      if (next == ExprRef::NO_MATCH) return;
      saturate(n, d);
      if (seen.insert({next.id, n}).second) stack.push_back({next, n});
    };
    // The dot keeps the remainders and their scale and only switches to fraction rules.
    if (!r.fractional) {
      RemainderSet n = r;
      n.fractional = true;
      push(steps[10], n);
    }
    if (r.fractional && r.scale == 0) {
      // Past the scale only zeros, which leave the remainder as it is.
      RemainderSet n = r;
      n.fresh = false;
      push(steps[0], n);
      continue;
    }
    // The weight of the next digit: 10^scale in the integer part, 10^(scale-1) after the point.
    const std::uint64_t c = RemainderModulus(d, r.fractional ? r.scale - 1 : r.scale).c;
    // Reading digits a..b from the single remainder p.
    auto from_point = [&](ExprRef next, std::uint64_t p, int a, int b) {
      RemainderSet n = r;
      n.fresh = false;
      if (r.fractional) n.scale = r.scale - 1;
      const std::uint64_t shifted = r.fractional ? p : p * 10 % d;
      // Example: D=7, integer part, scale 0, p=3, digits 2..5: shifted=30%7=2, base=4, width 3,
      // giving {4,5,6,0}, which are 32..35 mod 7.
      n.base = (shifted + c * static_cast<std::uint64_t>(a)) % d;
      n.width = static_cast<std::uint64_t>(b - a);
      push(next, n);
    };
    // Runs of adjacent digits with the same next expression move together; equal targets that are
    // not adjacent form separate runs.
    for (int a = 0; a < 10;) {
      int b = a;
      while (b + 1 < 10 && steps[b + 1] == steps[a]) ++b;
      const ExprRef next = steps[a];
      if (next != ExprRef::NO_MATCH) {
        if (r.width == 0) {
          from_point(next, r.base, a, b);
        } else if (a == 0 && b == 9) {
          // t -> 10t + v over all v: the set stays contiguous in t.
          RemainderSet n = r;
          n.fresh = false;
          if (r.fractional) n.scale = r.scale - 1;
          else n.base = r.base * 10 % d;
          n.width = r.width * 10 + 9;
          push(next, n);
        } else if (r.width < kMaxSplit) {
          const std::uint64_t step = RemainderModulus(d, r.scale).c;
          // A small set is split into its points; step is the c of the set being read, not of the
          // next digit.
          for (std::uint64_t t = 0; t <= r.width; ++t) from_point(next, (r.base + step * t) % d, a, b);
        } else {
          // A wide set read by a partial digit class is no longer of this shape, so the question
          // is left undecided.
          return std::optional<bool>();
        }
      }
      a = b + 1;
    }
  }
  // Every reachable state was seen without accepting, so the intersection matches nothing.
  return std::optional<bool>(false);
}

// Cheap answers come first (the set's own non-emptiness test, the cache, remainder arithmetic, two
// rewrites); only then comes the full search over derivatives.
Result<bool> RelevanceCache::is_non_empty(ExprSet& set, ExprRef e) {
  if (set.is_non_empty(e)) return true;
  if (auto it = relevance_.find(e.id); it != relevance_.end()) return it->second;
  {
    VANTRO_TRY_ASSIGN(const std::optional<bool> decided, remainder_relevance(set, e));
    if (decided) {
      relevance_[e.id] = *decided;
      return *decided;
    }
  }
  {
    Expr x = set.get(e);
    // Two repeats whose count ranges share some k: any string both inners match, repeated k times,
    // matches both. An error or a false answer here falls through.
    if (x.tag == ExprTag::And && x.member_count() == 2) {
      Expr r1 = set.get(x.member(0)), r2 = set.get(x.member(1));
      if (r1.tag == ExprTag::Repeat && r2.tag == ExprTag::Repeat && std::min(r1.max, r2.max) >= std::max(r1.min, r2.min)) {
        const ExprRef inner = set.mk_and({r1.a, r2.a});
        auto r = is_non_empty(set, inner);
        if (r && *r) {
          relevance_[e.id] = true;
          return true;
        }
      }
    }
    x = set.get(e);
    // A concatenation is non-empty exactly when each element is, so prefixes, byte runs and
    // elements already known non-empty are dropped and only the rest is checked.
    if (x.tag == ExprTag::Concat || x.tag == ExprTag::BytePrefix) {
      std::vector<Segment> kept;
      bool dropped = false;
      ExprRef cur = e;
      while (true) {
        Expr c = set.get(cur);
        ExprRef elem = cur;
        bool last = true;
        if (c.tag == ExprTag::Concat) {
          elem = c.a;
          cur = c.b;
          last = false;
        } else if (c.tag == ExprTag::BytePrefix) {
          dropped = true;
          cur = c.b;
          continue;
        }
        if (set.byte_run(elem) || set.is_non_empty(elem)) {
          dropped = true;
        } else {
          kept.push_back(Segment{{}, elem});
        }
        if (last) break;
      }
      // With nothing dropped the concatenation goes to the general search; checking it again here
      // would repeat this step.
      if (dropped) return is_non_empty(set, set.mk_concat_segments(std::move(kept)));
    }
  }

  // One level of the depth-first search: the successors of expr, with pos as the next one to try.
  struct Frame {
    std::vector<ExprRef> candidates;
    std::size_t pos;
    ExprRef expr;
  };
  std::vector<ExprRef> visited_order;
  std::unordered_map<std::uint32_t, bool> visited;
  std::vector<Frame> stack;
  stack.push_back(Frame{{e}, 0, e});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.pos >= top.candidates.size()) {
      stack.pop_back();
      continue;
    }
    const ExprRef n = top.candidates[top.pos++];
    if (visited.count(n.id)) continue;
    bool found = false;
    if (auto it = relevance_.find(n.id); it != relevance_.end()) {
      // Known to be empty: skipped without being marked visited.
      if (!it->second) continue;
      found = true;
    }
    if (!found && set.is_non_empty(n)) found = true;
    if (!found && holds_remainder(set, n)) {
      // Decided on its remainders rather than by walking its digits.
      VANTRO_TRY_ASSIGN(const std::optional<bool> decided, remainder_relevance(set, n));
      if (decided) {
        relevance_[n.id] = *decided;
        if (!*decided) {
          // Marked visited only, not added to visited_order, as its cached false is already set.
          visited.emplace(n.id, true);
          continue;
        }
        found = true;
      }
    }
    if (found) {
      // Every expression on the stack reaches n, so each is recorded as non-empty.
      for (const Frame& f : stack) relevance_[f.expr.id] = true;
      return true;
    }
    const TransitionList list = transitions(set, n);
    set.add_cost(list.size());
    visited.emplace(n.id, true);
    visited_order.push_back(n);
    std::vector<ExprRef> succ;
    for (auto [c, d] : list)
      if (!visited.count(d.id) && std::find(succ.begin(), succ.end(), d) == succ.end()) succ.push_back(d);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> keyed;
    for (ExprRef s : succ) keyed.push_back({set.weight(s).first, s.id});
    std::sort(keyed.begin(), keyed.end());
    succ.clear();
    for (auto [w, id] : keyed) succ.push_back(ExprRef{id});
    if (!succ.empty()) stack.push_back(Frame{std::move(succ), 0, n});
    if (set.cost() > cost_limit_) return std::unexpected(fuel_error());
  }
  // The search ended without finding a match, so nothing it visited can reach one. On a fuel error
  // nothing is cached.
  for (ExprRef v : visited_order) relevance_[v.id] = false;
  return false;
}

namespace {

// The longest string an expression can match, when it is bounded.
std::optional<std::uint64_t> bounded_length(const ExprSet& set, ExprRef e, int depth = 0) {
  if (depth > 100) return std::nullopt;  // treated as unbounded: containment is then not proven
  Expr x = set.get(e);
  switch (x.tag) {
    case ExprTag::EmptyString:
      return 0;
    case ExprTag::Byte:
    case ExprTag::ByteSet:
      return 1;
    case ExprTag::Concat:
    // Walks the concatenation chain: prefixes add their byte counts and byte runs add their sizes;
    // a nested concatenation or prefix used as an element counts as unbounded.
    case ExprTag::BytePrefix: {
      std::uint64_t total = 0;
      ExprRef cur = e;
      while (true) {
        Expr c = set.get(cur);
        if (c.tag == ExprTag::BytePrefix) {
          total += c.bytes.size();
          cur = c.b;
          continue;
        }
        ExprRef elem = cur;
        bool last = true;
        if (c.tag == ExprTag::Concat) {
          elem = c.a;
          cur = c.b;
          last = false;
        }
        if (auto run = set.byte_run(elem)) {
          total += run->size();
        } else {
          const ExprTag t = set.get_tag(elem);
          if (t == ExprTag::Concat || t == ExprTag::BytePrefix) return std::nullopt;
          auto l = bounded_length(set, elem, depth + 1);
          if (!l) return std::nullopt;
          total += *l;
        }
        if (last) return total;
      }
    }
    case ExprTag::Or: {
      std::uint64_t best = 0;
      for (std::size_t i = 0; i < x.member_count(); ++i) {
        const ExprTag t = set.get_tag(x.member(i));
        // A union nested inside a union counts as unbounded. Example: the union of the empty
        // string and one byte gives max(0,1)=1.
        if (t == ExprTag::Or) return std::nullopt;
        auto l = bounded_length(set, x.member(i), depth + 1);
        if (!l) return std::nullopt;
        best = std::max(best, *l);
      }
      return best;
    }
    default:
      return std::nullopt;
  }
}

std::vector<ExprRef> members_of(const ExprSet& set, ExprRef e) {
  // NO_MATCH gives no members, so a missing exclusion places no constraint on the caller.
  if (e == ExprRef::NO_MATCH) return {};
  Expr x = set.get(e);
  if (x.tag == ExprTag::Or) {
    std::vector<ExprRef> out;
    for (std::size_t i = 0; i < x.member_count(); ++i) out.push_back(x.member(i));
    return out;
  }
  return {e};
}

}  // namespace

// False whenever it cannot prove the case: either side is not a repeat, y's maximum is below x's
// or is at most 1, or an excluded member is unbounded or at least y.max long. Otherwise it needs
// x's inner to lie inside y's.
Result<bool> RelevanceCache::repeat_tail_contained(ExprSet& set, ExprRef xr, ExprRef yr, ExprRef excluded) {
  Expr x = set.get(xr), y = set.get(yr);
  if (x.tag != ExprTag::Repeat || y.tag != ExprTag::Repeat) return false;
  if (!(y.max >= x.max && y.max > 1)) return false;
  const ExprRef xi = x.a, yi = y.a;
  const std::uint32_t ymax = y.max;
  for (ExprRef m : members_of(set, excluded)) {
    auto l = bounded_length(set, m);
    if (!l || *l >= ymax) return false;
  }
  if (xi == yi) return true;
  // An inner lies inside the other exactly when the first minus the second matches nothing.
  const ExprRef diff = set.mk_and_pair(xi, set.mk_not(yi));
  VANTRO_TRY_ASSIGN(auto r, is_non_empty(set, diff));
  return !r;
}

// The answer is cached per (small, big) pair. Errors are cached as false only when cache_failure
// is set, though the error is still returned.
Result<bool> RelevanceCache::check_subsumption(ExprSet& set, DerivCache& deriv, ExprRef small, ExprRef big,
                                               std::uint64_t fuel, bool cache_failure) {
  const auto key = std::make_pair(small.id, big.id);
  if (auto it = subsumption_.find(key); it != subsumption_.end()) return it->second;
  const std::uint64_t c = set.cost();
  set_limits(fuel, vantro::base::saturating_add(c, fuel));
  auto body = [&]() -> Result<bool> {
    ExprRef a = small, b = big;
    // Strips up to ten bytes that small is forced to read, taking the same derivatives of big.
    for (int k = 0; k < 10; ++k) {
      const NextByte nb = next_byte_simple(set, a);
      if (nb.tag() != NextByte::Tag::Forced) break;
      a = deriv.derivative(set, a, nb.byte1());
      b = deriv.derivative(set, b, nb.byte1());
    }
    ExprRef p = b, E = ExprRef::NO_MATCH;
    {
      Expr bx = set.get(b);
      // A big of the form P and not E is split into the positive part and the excluded part.
      if (bx.tag == ExprTag::And && bx.member_count() == 2) {
        for (int k = 0; k < 2; ++k) {
          Expr m = set.get(bx.member(k));
          if (m.tag == ExprTag::Not) {
            p = bx.member(1 - k);
            E = m.a;
            break;
          }
        }
      }
    }
    {
      Expr px = set.get(p);
      if (px.tag == ExprTag::Concat) {
        Expr h = set.get(px.a);
        // An optional leading repeat {0,1} of the positive part is skipped.
        if (h.tag == ExprTag::Repeat && h.min == 0 && h.max == 1) p = px.b;
      }
    }
    Expr ax = set.get(a);
    // Small is m followed by a repeat r: the search looks through big's unions and concatenation
    // heads for m, or for repeats that could absorb it.
    if (ax.tag == ExprTag::Concat && set.get_tag(ax.b) == ExprTag::Repeat) {
      const ExprRef m = ax.a, r = ax.b;
      std::vector<std::pair<ExprRef, std::uint32_t>> remembered;
      std::vector<ExprRef> stack{p};
      while (!stack.empty()) {
        const ExprRef t = stack.back();
        stack.pop_back();
        for (ExprRef mem : members_of(set, t)) {
          Expr mx = set.get(mem);
          if (mx.tag == ExprTag::Repeat && mx.max > 1) {
            remembered.push_back({mx.a, mx.max});
          } else if (mx.tag == ExprTag::Concat) {
            // Found m as a head: r must then fit inside what follows it.
            if (mx.a == m) return repeat_tail_contained(set, r, mx.b, E);
            stack.push_back(mx.a);
          }
        }
      }
      for (auto [u, M] : remembered) {
        if (u != m) {
          VANTRO_TRY_ASSIGN(auto rel, is_non_empty(set, set.mk_and_pair(m, set.mk_not(u))));
          if (rel) continue;
        }
        // Once m has taken one copy of u, at most M-1 copies are left for r.
        auto t = repeat_tail_contained(set, r, set.mk_repeat(u, 0, M == UNBOUNDED ? UNBOUNDED : M - 1), E);
        if (!t) return t;
        if (*t) return true;
      }
      return false;
    }
    {
      Expr px = set.get(p);
      if (px.tag == ExprTag::Or) {
        for (std::size_t i = 0; i < px.member_count(); ++i)
          if (set.get_tag(px.member(i)) == ExprTag::Repeat) {
            p = px.member(i);
            break;
          }
      } else if (px.tag == ExprTag::Concat) {
        Expr ex = set.get(E);
        // The excluded part loses the same tail only when the two tails are the same expression.
        if (ex.tag == ExprTag::Concat && ex.b == px.b) {
          E = ex.a;
        }
        p = px.a;
      }
    }
    return repeat_tail_contained(set, a, p, E);
  };
  auto r = body();
  if (!r) {
    if (cache_failure) subsumption_[key] = false;
    return r;
  }
  subsumption_[key] = *r;
  return r;
}

}  // namespace vexil
