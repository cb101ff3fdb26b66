/*
 * Hash-conses expression nodes. Each node is encoded as a word sequence: the first word holds the
 * tag in its low 8 bits and the flags above them, and a tag-specific payload follows.
 * HashConsTable stores each distinct sequence once in a flat backing store and hands out dense
 * ids. ExprSet builds nodes through insert, decodes them back into Expr views with get, and
 * derives facts from the decoded form: weights, look-ahead lengths and literal prefixes. Weights
 * are memoized per id in weight_cache_.
 */
#include "vexil/expr_set.hpp"

#include <algorithm>
#include <cstring>

#include "internal.hpp"
#include "vantro/base/hash.hpp"

namespace vexil {

// ---- HashConsTable ----------------------------------------------------------------------------

std::uint64_t HashConsTable::hash(std::span<const std::uint32_t> w) { return vantro::base::hash_words(w); }

// Moves every occupied slot into a table twice the size, or 64 slots at first, using linear
// probing. A slot holds id + 1, so 0 marks an empty slot. The mask only works while the slot count
// is a power of two.
void HashConsTable::grow() {
  std::vector<std::uint32_t> old = std::move(slots_);
  slots_.assign(std::max<std::size_t>(64, old.size() * 2), 0u);
  const std::size_t mask = slots_.size() - 1;
  for (std::uint32_t s : old) {
    if (!s) continue;
    // The hash is recomputed from the stored words of id s - 1, so no per-slot hash needs to be
    // kept.
    std::size_t i = hash(get(s - 1)) & mask;
    while (slots_[i]) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

// Only pre-sizes the word storage and the element list; the slot array is not reserved, so inserts
// still trigger grow.
void HashConsTable::reserve(std::size_t words, std::size_t ids) {
  backing_.reserve(backing_.size() + words);
  elements_.reserve(elements_.size() + ids);
}

std::uint32_t HashConsTable::insert(std::span<const std::uint32_t> words) {
  // Keeps the load at or below one half, which also guarantees an empty slot so probing ends. With
  // 64 slots, 31 elements give (31+1)*2 = 64, which is not above 64, so no grow happens; at 32
  // elements, 66 > 64 grows the table to 128.
  if ((elements_.size() + 1) * 2 > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash(words) & mask;
  // Probes until an empty slot. A stored sequence with equal length and equal words returns its
  // existing id, so equal encodings always share one id.
  while (slots_[i]) {
    auto other = get(slots_[i] - 1);
    if (other.size() == words.size() && std::equal(other.begin(), other.end(), words.begin())) return slots_[i] - 1;
    i = (i + 1) & mask;
  }
  const auto id = static_cast<std::uint32_t>(elements_.size());
  const auto start = static_cast<std::uint32_t>(backing_.size());
  backing_.insert(backing_.end(), words.begin(), words.end());
  // Each element records the [start, end) word offsets of its encoding in backing_.
  elements_.emplace_back(start, static_cast<std::uint32_t>(backing_.size()));
  slots_[i] = id + 1;
  return id;
}

// ---- ExprSet ----------------------------------------------------------------------------------

ExprSet::ExprSet(std::uint32_t) {
  // Identity alphabet: each byte is its own symbol until something compresses it.
  for (int b = 0; b < 256; ++b) alphabet_.symbol_of_byte[b] = static_cast<std::uint8_t>(b);
  std::uint32_t none[1] = {};
  // The zero-length sequence takes id 0, which serves as the invalid id. Real nodes always carry
  // at least the header word, so they never match it.
  table_.insert(std::span<const std::uint32_t>(none, 0));  // id 0: INVALID
  insert(ExprTag::EmptyString, FLAG_NULLABLE | FLAG_NON_EMPTY, {});
  insert(ExprTag::NoMatch, 0, {});
  ByteSetWords all;
  all.fill(~0u);
  insert(ExprTag::ByteSet, FLAG_NON_EMPTY, all);
  // The order of the inserts in this constructor fixes the ids of the built-in nodes.
  mk_repeat(ExprRef::ANY_BYTE, 0, UNBOUNDED);
  mk_repeat(ExprRef::ANY_BYTE, 1, UNBOUNDED);
}

// Builds header plus payload in a 16-word stack buffer and falls back to a heap vector only for
// payloads longer than 15 words. Flags must leave the low 8 bits clear, or they would overwrite
// the tag.
ExprRef ExprSet::insert(ExprTag tag, std::uint32_t flags, std::span<const std::uint32_t> payload) {
  std::uint32_t buf[16];
  std::vector<std::uint32_t> big;
  std::uint32_t* w = buf;
  if (payload.size() + 1 > std::size(buf)) {
    big.resize(payload.size() + 1);
    w = big.data();
  }
  w[0] = static_cast<std::uint32_t>(tag) | flags;
  std::copy(payload.begin(), payload.end(), w + 1);
  return ExprRef{table_.insert(std::span<const std::uint32_t>(w, payload.size() + 1))};
}

ExprRef ExprSet::insert_node(const NodeSpec& spec) { return insert(spec.tag, spec.flags, spec.payload); }

// Masks off the tag byte. An invalid id reports no flags.
std::uint32_t ExprSet::flags(ExprRef e) const {
  if (!is_valid_id(e)) return 0;
  return table_.get(e.id)[0] & ~0xFFu;
}

ExprTag ExprSet::get_tag(ExprRef e) const {
  if (!is_valid_id(e)) return ExprTag::NoMatch;
  return static_cast<ExprTag>(table_.get(e.id)[0] & 0xFF);
}

// Decodes the payload according to the tag. Fields the tag does not use keep their defaults in
// Expr.
Expr ExprSet::get(ExprRef e) const {
  Expr x;
  if (!is_valid_id(e)) return x;  // foreign ids read as NoMatch
  auto w = table_.get(e.id);
  x.tag = static_cast<ExprTag>(w[0] & 0xFF);
  x.flags = w[0] & ~0xFFu;
  switch (x.tag) {
    case ExprTag::EmptyString:
    case ExprTag::NoMatch:
      break;
    case ExprTag::Byte:
      x.byte = static_cast<std::uint8_t>(w[1]);
      break;
    case ExprTag::ByteSet:
      x.words = w.subspan(1);
      break;
    // BytePrefix layout: w[1] is the tail, then bytes packed from w[2] on, where the first byte is
    // the count (at most 255) and the literal bytes follow.
    case ExprTag::BytePrefix: {
      x.b = ExprRef{w[1]};
      const char* p = reinterpret_cast<const char*>(w.data() + 2);
      x.bytes = std::string_view(p + 1, static_cast<unsigned char>(p[0]));
      break;
    }
    case ExprTag::DecimalRemainder:
      x.divisor = w[1];
      x.remainder = w[2];
      x.scale = w[3];
      x.fractional = w[4] != 0;
      break;
    case ExprTag::LookAhead:
      x.a = ExprRef{w[1]};
      x.min = w[2];
      break;
    case ExprTag::Not:
      x.a = ExprRef{w[1]};
      break;
    case ExprTag::Repeat:
      x.a = ExprRef{w[1]};
      x.min = w[2];
      x.max = w[3];
      break;
    case ExprTag::Concat:
      x.a = ExprRef{w[1]};
      x.b = ExprRef{w[2]};
      break;
    case ExprTag::Or:
    case ExprTag::And:
      x.words = w.subspan(1);
      break;
  }
  return x;
}

// Returns the child ids stored in the node. For BytePrefix this is only the tail in w[1], and for
// Concat both halves; leaves return an empty span.
std::span<const std::uint32_t> ExprSet::get_args(ExprRef e) const {
  if (!is_valid_id(e)) return {};
  auto w = table_.get(e.id);
  switch (static_cast<ExprTag>(w[0] & 0xFF)) {
    case ExprTag::BytePrefix:
    case ExprTag::LookAhead:
    case ExprTag::Not:
    case ExprTag::Repeat:
      return w.subspan(1, 1);
    case ExprTag::Concat:
    case ExprTag::Or:
    case ExprTag::And:
      return w.subspan(1);
    default:
      return {};
  }
}

// A Byte yields a one-char view into its stored payload word, and a BytePrefix yields its packed
// bytes. All other tags give nullopt.
std::optional<std::string_view> ExprSet::byte_run(ExprRef e) const {
  Expr x = get(e);
  if (x.tag == ExprTag::Byte) {
    auto w = table_.get(e.id);
    return std::string_view(reinterpret_cast<const char*>(w.data() + 1), 1);
  }
  if (x.tag == ExprTag::BytePrefix) return x.bytes;
  return std::nullopt;
}

// For a LookAhead this is its min; for an Or it is the largest min among its LookAhead members.
// Anything else gives 0.
std::uint64_t ExprSet::max_lookahead_len(ExprRef e) const {
  Expr x = get(e);
  if (x.tag == ExprTag::LookAhead) return x.min;
  std::uint64_t best = 0;
  if (x.tag == ExprTag::Or)
    for (std::size_t i = 0; i < x.member_count(); ++i) {
      Expr m = get(x.member(i));
      if (m.tag == ExprTag::LookAhead) best = std::max<std::uint64_t>(best, m.min);
    }
  return best;
}

// Only look-aheads whose body has shrunk to the empty string count. An Or takes the smallest such
// min, and nullopt means none were found.
std::optional<std::uint64_t> ExprSet::matched_lookahead_len(ExprRef e) const {
  Expr x = get(e);
  if (x.tag == ExprTag::LookAhead) {
    if (x.a == ExprRef::EMPTY_STRING) return x.min;
    return std::nullopt;
  }
  std::optional<std::uint64_t> best;
  if (x.tag == ExprTag::Or)
    for (std::size_t i = 0; i < x.member_count(); ++i) {
      Expr m = get(x.member(i));
      if (m.tag == ExprTag::LookAhead && m.a == ExprRef::EMPTY_STRING)
        best = best ? std::min<std::uint64_t>(*best, m.min) : m.min;
    }
  return best;
}

// Iterative post-order with an explicit stack, so deep trees cannot overflow the call stack. A
// zero first entry means not yet computed. The second entry ORs the children's bits and sets bit 1
// for any Repeat with max > 1. Invalid ids get {1, 0}.
std::pair<std::uint32_t, std::uint32_t> ExprSet::weight(ExprRef e) {
  if (!is_valid_id(e)) return {1, 0};
  // The cache grows in steps of 100 past the id, so one resize covers many nearby ids.
  if (weight_cache_.size() <= e.id) weight_cache_.resize(e.id + 100, {0, 0});
  if (weight_cache_[e.id].first) return weight_cache_[e.id];
  std::vector<ExprRef> stack{e};
  while (!stack.empty()) {
    const ExprRef t = stack.back();
    if (weight_cache_.size() <= t.id) weight_cache_.resize(t.id + 100, {0, 0});
    // A node can be pushed more than once; later copies are dropped here once it has a value.
    if (weight_cache_[t.id].first) {
      stack.pop_back();
      continue;
    }
    auto args = get_args(t);
    bool pending = false;
    for (std::uint32_t c : args) {
      if (weight_cache_.size() <= c) weight_cache_.resize(c + 100, {0, 0});
      if (!weight_cache_[c].first) {
        stack.push_back(ExprRef{c});
        pending = true;
      }
    }
    // A child still lacks a value, so this node stays on the stack and is revisited after its
    // children.
    if (pending) continue;
    stack.pop_back();
    Expr x = get(t);
    std::uint32_t fl = 0;
    for (std::uint32_t c : args) fl |= weight_cache_[c].second;
    auto w = [&](ExprRef c) -> std::uint64_t { return weight_cache_[c.id].first; };
    auto compute = [&](bool use_max) -> std::uint64_t {
      switch (x.tag) {
        case ExprTag::EmptyString:
        case ExprTag::NoMatch:
        case ExprTag::Byte:
          return 1;
        case ExprTag::ByteSet:
          return 2;
        case ExprTag::DecimalRemainder:
          return 100;
        case ExprTag::LookAhead:
          return w(x.a) + 1;
        case ExprTag::Not:
          return w(x.a) + 50;
        case ExprTag::Repeat:
          return w(x.a) + std::min<std::uint32_t>(x.min, 10) + std::min<std::uint32_t>(x.max, 10);
        case ExprTag::Concat:
          return use_max ? std::max(w(x.a), w(x.b)) + 1 : w(x.a) + w(x.b) + 1;
        case ExprTag::Or:
        case ExprTag::And: {
          std::uint64_t s = 0;
          for (std::size_t i = 0; i < x.member_count(); ++i)
            s = use_max ? std::max(s, w(x.member(i))) : s + w(x.member(i));
          if (x.tag == ExprTag::Or) return use_max ? s + 5 : s;
          return s + 20;
        }
        case ExprTag::BytePrefix:
          return w(x.b) + x.bytes.size();
      }
      return 1;
    };
    std::uint64_t v = compute(false);
    // Large sums switch to max aggregation with a floor of 1000000. For example, Concat children
    // of 600000 and 500000 sum to 1100001; the max form gives 600001, which is raised to 1000000.
    // The final value is then capped to fit 32 bits.
    if (v >= 1000000) v = std::max<std::uint64_t>(compute(true), 1000000);
    if (x.tag == ExprTag::Repeat && x.max > 1) fl |= 1;
    weight_cache_[t.id] = {static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFu)), fl};
  }
  return weight_cache_[e.id];
}

// Walks the concatenation spine and collects at most two segments, merging BytePrefix bytes into a
// preceding literal-only segment. The result is true only when the first segment is pure literal
// and begins with want. An empty want is true without looking at e.
bool ExprSet::literal_prefix_starts_with(ExprRef e, std::string_view want) const {
  if (want.empty()) return true;
  std::vector<Segment> segs;
  ExprRef cur = e;
  while (segs.size() < 2) {
    Expr x = get(cur);
    ExprRef elem = cur;
    bool last = true;
    if (x.tag == ExprTag::Concat) {
      elem = x.a;
      cur = x.b;
      last = false;
    } else if (x.tag == ExprTag::BytePrefix) {
      if (!segs.empty() && !segs.back().expr.is_valid()) {
        segs.back().literal += x.bytes;
      } else {
        segs.push_back(Segment{std::string(x.bytes), {}});
      }
      cur = x.b;
      continue;
    }
    // A false return from push_segment_expr aborts the whole check as a non-match.
    if (!push_segment_expr(segs, elem)) return false;
    if (last) break;
  }
  if (segs.empty() || segs[0].expr.is_valid()) return false;
  return segs[0].literal.size() >= want.size() && segs[0].literal.compare(0, want.size(), want) == 0;
}

}  // namespace vexil
