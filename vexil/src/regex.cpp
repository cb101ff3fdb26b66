/*
 * Builds a deterministic automaton lazily from a regex expression, using derivatives.
 * compress_alphabet walks the expressions reachable from the roots and maps all 256 bytes onto a
 * smaller set of classes. new_with_fuel builds a Regex over that compressed copy, reserving the
 * DEAD and MISSING rows, and interns the root as the initial state when it can match something.
 * Each state is an interned expression with its own row of class_count transitions. transition
 * derives new states on demand, is_accepting caches each state's nullability, and walk and
 * is_match drive step from initial_ over the input.
 */
#include "vexil/regex.hpp"

#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "vantro/base/try.hpp"

namespace vexil {

// DEAD and MISSING are tested first so they print by name rather than as an index and flag pair.
std::string StateID::debug() const {
  if (*this == DEAD) return "StateID(DEAD)";
  if (*this == MISSING) return "StateID(MISSING)";
  return fmt::format("StateID({},{})", index(), flag() ? 1 : 0);
}

// Bytes named literally by Byte, BytePrefix or DecimalRemainder nodes each get a class of their
// own, numbered in order of discovery. Every other byte is grouped by which ByteSet nodes contain
// it, so bytes that no set tells apart share a class. Example: with a single set [a-z] and no
// literal bytes, byte 0 gets class 0 and 'a' gets class 1, giving two classes in all.
std::pair<ExprSet, AlphabetInfo> compress_alphabet(const ExprSet& set, std::span<const ExprRef> roots) {
  AlphabetInfo info;
  std::array<int, 256> cls;
  cls.fill(-1);
  int next = 0;
  auto assign = [&](std::uint8_t b) {
    if (cls[b] < 0) cls[b] = next++;
  };
  std::vector<ByteSetWords> sets;
  std::unordered_set<std::uint32_t> seen;
  std::vector<ExprRef> stack;
  for (ExprRef r : roots) stack.push_back(r);
  // Roots are pushed in order and popped from the end, children likewise.
  while (!stack.empty()) {
    const ExprRef e = stack.back();
    stack.pop_back();
    // An expression shared by several parents is processed once, keyed by its id.
    if (!seen.insert(e.id).second) continue;
    for (std::uint32_t c : set.get_args(e)) stack.push_back(ExprRef{c});
    Expr x = set.get(e);
    switch (x.tag) {
      case ExprTag::Byte:
        assign(x.byte);
        break;
      case ExprTag::BytePrefix:
        for (char c : x.bytes) assign(static_cast<std::uint8_t>(c));
        break;
      case ExprTag::DecimalRemainder:
        for (auto d : set.digits()) assign(d);
        if (!x.fractional) assign(set.decimal_dot());
        break;
      case ExprTag::ByteSet: {
        ByteSetWords w;
        std::copy(x.words.begin(), x.words.end(), w.begin());
        sets.push_back(w);
        break;
      }
      default:
        break;
    }
  }
  std::map<std::vector<std::uint32_t>, int> signature_class;
  for (unsigned b = 0; b < 256; ++b) {
    if (cls[b] >= 0) continue;
    // The signature has one bit per collected ByteSet: bit i of word i/32 is set when byte b is in
    // set i. With 40 sets, each signature has 2 words.
    std::vector<std::uint32_t> sig((sets.size() + 31) / 32, 0u);
    for (std::size_t i = 0; i < sets.size(); ++i)
      if (byteset_has(sets[i], b)) sig[i / 32] |= 1u << (i % 32);
    // Bytes with equal signatures share one class, and a new class number is used only when a
    // signature is new.
    auto [it, inserted] = signature_class.emplace(std::move(sig), next);
    if (inserted) ++next;
    cls[b] = it->second;
  }
  // identity holds only when every byte is its own class in byte order, so compressed is false
  // only for 256 classes numbered 0 to 255 in order.
  bool identity = true;
  for (unsigned b = 0; b < 256; ++b) {
    info.class_of_byte[b] = static_cast<std::uint8_t>(cls[b]);
    identity = identity && cls[b] == static_cast<int>(b);
  }
  info.class_count = static_cast<std::uint32_t>(next);
  info.compressed = info.class_count < 256 || !identity;
  // The caller's set is left unchanged, and only the copy carries the alphabet.
  ExprSet copy = set;
  copy.set_factor_alternations(false);
  AlphabetDescription desc;
  desc.symbol_of_byte = info.class_of_byte;
  desc.symbol_count = info.class_count;
  desc.compressed = info.compressed;
  copy.set_alphabet(desc);
  return {std::move(copy), info};
}

// Returns the existing state for an expression id, or appends a new one. A new state's accept flag
// starts at -1 (unknown) and it gets a row of class_count MISSING entries at the end of
// transitions_.
StateID Regex::intern(ExprRef e) {
  auto [it, inserted] = state_index_.emplace(e.id, static_cast<std::uint32_t>(state_exprs_.size()));
  if (inserted) {
    state_exprs_.push_back(e);
    state_accepts_.push_back(-1);
    transitions_.resize(transitions_.size() + alpha_.class_count, StateID::MISSING);
  }
  return StateID::from_index(it->second);
}

Result<Regex> Regex::new_with_fuel(const ExprSet& set, ExprRef e, std::uint64_t fuel) {
  ExprRef roots[1] = {e};
  auto [copy, alpha] = compress_alphabet(set, roots);
  Regex rx(std::move(copy), alpha);
  // DEAD and MISSING rows.
  rx.state_exprs_ = {ExprRef::NO_MATCH, ExprRef::INVALID};
  rx.state_accepts_ = {0, 0};
  // The first row, for DEAD, loops to DEAD on every class, while the second row, for MISSING,
  // stays all MISSING.
  rx.transitions_.assign(2 * std::size_t{alpha.class_count}, StateID::MISSING);
  for (std::uint32_t c = 0; c < alpha.class_count; ++c) rx.transitions_[c] = StateID::DEAD;
  // Fuel limits only this initial emptiness check, and a failed check is returned to the caller.
  VANTRO_TRY_ASSIGN(auto relevant, rx.relevance_.is_non_empty_limited(rx.exprs_, e, fuel));
  // A root that matches nothing starts at DEAD, so no state is interned for it.
  rx.initial_ = relevant ? rx.intern(e) : StateID::DEAD;
  return rx;
}

Result<Regex> Regex::new_from_pattern(const ParserConfig& config, std::string_view pattern) {
  ExprSet set(256);
  VANTRO_TRY_ASSIGN(auto e, mk_from_regex(set, config, pattern, false));
  // Patterns get the largest uint64 value as fuel, which makes the check effectively unlimited.
  return new_with_fuel(set, e, std::numeric_limits<std::uint64_t>::max());
}

// Derives the state's expression by the byte and interns the result. NO_MATCH, an expression found
// empty, or a failed emptiness check all go to DEAD. Relevance is switched to unlimited here, so
// only the initial check is bounded by fuel.
StateID Regex::transition(StateID state, std::uint8_t byte) {
  if (state == StateID::MISSING || state == StateID::DEAD) return StateID::DEAD;
  const ExprRef d = deriv_.derivative(exprs_, state_exprs_[state.index()], byte);
  if (d == ExprRef::NO_MATCH) return StateID::DEAD;
  relevance_.set_unlimited();
  auto relevant = relevance_.is_non_empty(exprs_, d);
  if (!relevant || !*relevant) return StateID::DEAD;
  return intern(d);
}

// Nullability is computed at most once per state and cached in state_accepts_ as -1 (unknown), 0
// or 1.
bool Regex::is_accepting(StateID s) {
  if (s == StateID::DEAD || s == StateID::MISSING) return false;
  auto& a = state_accepts_[s.index()];
  if (a < 0) a = exprs_.is_nullable(state_exprs_[s.index()]) ? 1 : 0;
  return a == 1;
}

// Stops reading input at DEAD and returns the state reached, so the caller can test it with
// is_accepting.
StateID Regex::walk(std::string_view bytes) {
  StateID s = initial_;
  for (char c : bytes) {
    if (s == StateID::DEAD) break;
    s = step(s, static_cast<std::uint8_t>(c));
  }
  return s;
}

// The whole input must be consumed. An empty input matches only if the initial state accepts.
bool Regex::is_match(std::string_view bytes) {
  StateID s = initial_;
  for (char c : bytes) {
    s = step(s, static_cast<std::uint8_t>(c));
    if (s == StateID::DEAD) return false;
  }
  return is_accepting(s);
}

}  // namespace vexil
