/*
 * Computes, for an expression and a byte, the expression that must match what follows that byte,
 * and summarises which bytes a match can start with. DerivCache memoises derivatives per
 * (expression, byte) in map_ and fills it bottom-up with an explicit stack, so a node is handled
 * only after the children it needs. All results are built through ExprSet's constructors.
 * next_byte_simple follows the leftmost path of an expression to a NextByte, NextByte::combine
 * merges two of them, and NextByteCache applies both to Or members and memoises the result by id.
 */
#include "vexil/deriv.hpp"

#include <vector>

#include "internal.hpp"

namespace vexil {

namespace {

// A byte fits in the low 8 bits, so each (id, byte) pair has its own key.
std::uint64_t key(ExprRef e, std::uint8_t b) { return (std::uint64_t{e.id} << 8) | b; }

// A Byte, ByteSet or BytePrefix that rejects `b` outright.
bool rejects(const ExprSet& set, ExprRef e, std::uint8_t b) {
  // Only the two constants and nodes led by a known byte are judged; every other tag returns
  // false, meaning the byte is not known to be rejected.
  Expr x = set.get(e);
  switch (x.tag) {
    case ExprTag::EmptyString:
    case ExprTag::NoMatch:
      return true;
    case ExprTag::Byte:
      return x.byte != b;
    case ExprTag::ByteSet:
      return !byteset_has(x.words, b);
    case ExprTag::BytePrefix:
      return static_cast<std::uint8_t>(x.bytes[0]) != b;
    default:
      return false;
  }
}

}  // namespace

ExprRef DerivCache::derivative(ExprSet& set, ExprRef e, std::uint8_t byte) {
  {
    Expr x = set.get(e);
    // These shortcuts run before any cache lookup or stack work. A node that rejects the byte, or
    // a Concat whose non-nullable head rejects it, has derivative NO_MATCH.
    if (rejects(set, e, byte)) return ExprRef::NO_MATCH;
    if (x.tag == ExprTag::Concat && rejects(set, x.a, byte)) {
      const ExprTag ht = set.get_tag(x.a);
      if (ht != ExprTag::Concat) {
        // A head that cannot start with the byte, and is not nullable (a Byte, ByteSet, BytePrefix).
        if (!set.is_nullable(x.a)) return ExprRef::NO_MATCH;
      }
    }
  }
  if (const ExprRef* hit = map_.find(key(e, byte))) return *hit;
  std::vector<ExprRef>& stack = stack_;
  std::vector<ExprRef>& need = need_;
  stack.clear();
  stack.push_back(e);
  auto cached = [&](ExprRef c) { return map_.find(key(c, byte)); };
  // Post-order walk: a node stays on the stack until every child listed by detail::needed_children
  // has a cached derivative, then its own derivative is computed and cached. This makes the final
  // lookup of e hit.
  while (!stack.empty()) {
    const ExprRef t = stack.back();
    if (cached(t)) {
      stack.pop_back();
      continue;
    }
    Expr x = set.get(t);
    detail::needed_children(set, x, need);
    bool pending = false;
    for (ExprRef c : need)
      if (!cached(c)) {
        stack.push_back(c);
        pending = true;
      }
    if (pending) continue;
    stack.pop_back();
    auto d = [&](ExprRef c) { return *cached(c); };
    ExprRef r = ExprRef::NO_MATCH;
    x = set.get(t);
    switch (x.tag) {
      case ExprTag::EmptyString:
      case ExprTag::NoMatch:
        break;
      case ExprTag::Byte:
        r = x.byte == byte ? ExprRef::EMPTY_STRING : ExprRef::NO_MATCH;
        break;
      case ExprTag::ByteSet:
        r = byteset_has(x.words, byte) ? ExprRef::EMPTY_STRING : ExprRef::NO_MATCH;
        break;
      case ExprTag::BytePrefix:
        if (static_cast<std::uint8_t>(x.bytes[0]) == byte) {
          // The remaining bytes are copied before building, since x.bytes is a view into the
          // store. With no bytes left, mk_byte_literal returns the tail itself.
          const std::string rest(x.bytes.substr(1));
          r = set.mk_byte_literal(rest, x.b);
        }
        break;
      case ExprTag::LookAhead:
        // A body stored as EMPTY_STRING rejects every byte. Otherwise the body advances and a
        // finite length grows by one, for example from 2 to 3.
        if (x.a != ExprRef::EMPTY_STRING) {
          const std::uint32_t len = x.min;
          r = set.mk_lookahead(d(x.a), len == UNBOUNDED ? len : len + 1);
        }
        break;
      case ExprTag::Not:
        r = set.mk_not(d(x.a));
        break;
      case ExprTag::Repeat: {
        const ExprRef di = d(x.a);
        if (di != ExprRef::NO_MATCH) {
          const std::uint32_t inner = x.a.id, min = x.min, max = x.max;
          // One repetition is used up: x{2,5} gives d(x) followed by x{1,4}, and x{0,} gives d(x)
          // followed by x{0,}.
          const std::uint32_t nmin = min > 0 ? min - 1 : 0;
          const std::uint32_t nmax = max == UNBOUNDED ? UNBOUNDED : (max > 0 ? max - 1 : 0);
          r = set.mk_concat(di, set.mk_repeat(ExprRef{inner}, nmin, nmax));
        }
        break;
      }
      case ExprTag::Concat: {
        const ExprRef head = x.a, tail = x.b;
        const bool nullable = set.is_nullable(head);
        r = set.mk_concat(d(head), tail);
        // When the head is nullable, the byte may also start the tail, so d(tail) joins as an
        // alternative.
        if (nullable) r = set.mk_or({r, d(tail)});
        break;
      }
      case ExprTag::Or:
      case ExprTag::And: {
        std::vector<ExprRef> ds;
        for (std::size_t i = 0; i < x.member_count(); ++i) ds.push_back(d(x.member(i)));
        r = x.tag == ExprTag::Or ? set.mk_or(std::move(ds)) : set.mk_and(std::move(ds));
        break;
      }
      case ExprTag::DecimalRemainder: {
        const std::uint32_t D = x.divisor, R = x.remainder, S = x.scale;
        const bool F = x.fractional;
        int digit = -1;
        // The byte's digit value is found by scanning the set's digit bytes; -1 means the byte is
        // not a digit.
        for (int i = 0; i < 10; ++i)
          if (set.digits()[i] == byte) {
            digit = i;
            break;
          }
        if (digit >= 0) {
          const std::uint64_t v = static_cast<std::uint64_t>(digit);
          if (!F) {
            // Before the point, each digit shifts the value by ten and adds the digit weighted by
            // 10^S, all modulo D. Example: D = 3, R = 1, S = 0 and digit 2 give (10 + 2) % 3 = 0.
            const std::uint64_t nr = (std::uint64_t{R} % D * 10 + v * detail::pow10_mod(S, D)) % D;
            r = set.mk_decimal_remainder(D, static_cast<std::uint32_t>(nr), S, false);
          } else if (S > 0) {
            // After the point, a digit is weighted by 10^(S-1) and the scale drops by one. R % D
            // turns the marker value D back into 0. Past the scale only zero digits are accepted.
            const std::uint64_t nr = (std::uint64_t{R} % D + v * detail::pow10_mod(S - 1, D)) % D;
            r = set.mk_decimal_remainder(D, static_cast<std::uint32_t>(nr), S - 1, true);
          } else if (v == 0) {
            r = set.mk_decimal_remainder(D, R % D, 0, true);
          }
        } else if (byte == set.decimal_dot() && !F) {
          r = set.mk_decimal_remainder(D, R, S, true);
        }
        break;
      }
    }
    ++num_deriv_;
    map_.put(key(t, byte), r);
  }
  return *map_.find(key(e, byte));
}

bool NextByte::operator==(const NextByte& o) const {
  // Only the bytes that the tag uses are compared.
  if (tag() != o.tag()) return false;
  switch (tag()) {
    case Tag::Forced:
    case Tag::OpenWith:
      return byte1() == o.byte1();
    case Tag::OpenWithTwo:
      return byte1() == o.byte1() && byte2() == o.byte2();
    default:
      return true;
  }
}

NextByte NextByte::combine(NextByte a, NextByte b) {
  using T = Tag;
  // Merges what two alternatives allow next. Dead is neutral and OpenWithTwo wins. Two equal named
  // bytes stay Forced only if both were Forced, otherwise they give OpenWith; different bytes give
  // OpenWithTwo, so forced a and forced b give open_with_two(a, b). One named byte beside
  // ForcedEnd or Open gives OpenWith of that byte.
  const T ta = a.tag(), tb = b.tag();
  if (ta == T::Dead) return b;
  if (tb == T::Dead) return a;
  if (tb == T::OpenWithTwo) return b;
  if (ta == T::OpenWithTwo) return a;
  auto named = [](NextByte n) { return n.tag() == T::Forced || n.tag() == T::OpenWith; };
  if (named(a) && named(b)) {
    if (a.byte1() == b.byte1()) return (ta == T::Forced && tb == T::Forced) ? a : open_with(a.byte1());
    return open_with_two(a.byte1(), b.byte1());
  }
  if (named(a)) return open_with(a.byte1());
  if (named(b)) return open_with(b.byte1());
  // Both are ForcedEnd or Open.
  if (ta == T::ForcedEnd && tb == T::ForcedEnd) return a;
  return open();
}

NextByte next_byte_simple(const ExprSet& set, ExprRef e) {
  // other is set once a node on the way may be bypassed: a Repeat with min 0, a nullable Concat
  // head, or an Or or And, of which only member 0 is followed. It turns Forced into OpenWith and
  // ForcedEnd into Open.
  bool other = false;
  while (true) {
    Expr x = set.get(e);
    switch (x.tag) {
      case ExprTag::EmptyString:
        return other ? NextByte::open() : NextByte::forced_end();
      case ExprTag::NoMatch:
        return NextByte::dead();
      case ExprTag::Byte:
        return other ? NextByte::open_with(x.byte) : NextByte::forced(x.byte);
      case ExprTag::BytePrefix: {
        const auto b = static_cast<std::uint8_t>(x.bytes[0]);
        return other ? NextByte::open_with(b) : NextByte::forced(b);
      }
      case ExprTag::ByteSet: {
        int first = -1;
        // The two smallest members give OpenWithTwo; a set with fewer than two members gives Open.
        for (unsigned b = 0; b < 256; ++b)
          if (byteset_has(x.words, b)) {
            if (first < 0) {
              first = static_cast<int>(b);
            } else {
              return NextByte::open_with_two(static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(b));
            }
          }
        return NextByte::open();
      }
      case ExprTag::DecimalRemainder:
        // A decimal state is reported by the bytes for digits 0 and 1.
        return NextByte::open_with_two(set.digits()[0], set.digits()[1]);
      case ExprTag::Not:
        return NextByte::open();
      case ExprTag::LookAhead:
        e = x.a;
        break;
      case ExprTag::Repeat:
        if (x.min == 0) other = true;
        e = x.a;
        break;
      case ExprTag::Concat:
        if (set.is_nullable(x.a)) other = true;
        e = x.a;
        break;
      case ExprTag::Or:
      case ExprTag::And:
        other = true;
        e = x.member(0);
        break;
    }
  }
}

NextByte NextByteCache::next_byte(const ExprSet& set, ExprRef e) {
  // Memoised by id. For an Or, the members are combined in order from the first, and the loop
  // stops as soon as the running result is Open, OpenWith or OpenWithTwo.
  if (auto it = map_.find(e.id); it != map_.end()) return it->second;
  NextByte r = next_byte_simple(set, e);
  Expr x = set.get(e);
  if (x.tag == ExprTag::Or) {
    r = next_byte_simple(set, x.member(0));
    for (std::size_t i = 1; i < x.member_count(); ++i) {
      const auto t = r.tag();
      if (t == NextByte::Tag::Open || t == NextByte::Tag::OpenWith || t == NextByte::Tag::OpenWithTwo) break;
      r = NextByte::combine(r, next_byte_simple(set, x.member(i)));
    }
  }
  map_.emplace(e.id, r);
  return r;
}

}  // namespace vexil
