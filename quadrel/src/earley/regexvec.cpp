/*
 * Builds a lexer automaton lazily over a set of lexeme expressions. Each state is a stored list of
 * (lexeme index, current derivative) pairs, and a transition on a byte takes each pair's
 * derivative and keeps those whose language is still non-empty. Results are cached in a table with
 * one row of alphabet-class entries per state, which starts as MISSING. Building expressions is
 * paid for from a fuel counter, and the number of states is capped. Running out of either sets
 * alpha_size_ to 0, which limit_error and stats read as the error state. Lexer wraps the
 * automaton, probes its start state's first bytes and warms transitions along a token trie.
 */
#include "quadrel/regexvec.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vantro/base/try.hpp"

namespace quadrel {

namespace {

using vexil::ExprRef;
using vexil::NextByte;

bool is_open(NextByte n) {
  const auto t = n.tag();
  // Used to stop combining a state's next-byte answers as soon as the result carries any of the
  // Open tags.
  return t == NextByte::Tag::Open || t == NextByte::Tag::OpenWith || t == NextByte::Tag::OpenWithTwo;
}

}  // namespace

Result<RegexVec> RegexVec::create(const vexil::ExprSet& set, std::vector<LexemeEntry> lexemes,
                                  std::optional<ExprRef> token_ref, std::uint64_t& fuel) {
  RegexVec r;
  std::optional<std::size_t> token_ref_entry;
  // token_ref_expr_ ends up set only when token_ref equals some lexeme's expression; the first
  // such lexeme is used.
  if (token_ref)
    for (std::size_t i = 0; i < lexemes.size() && !token_ref_entry; ++i)
      if (lexemes[i].expr == *token_ref) token_ref_entry = i;
  std::vector<ExprRef> roots;
  for (const auto& l : lexemes) roots.push_back(l.expr);
  auto [exprs, alpha] = vexil::compress_alphabet(set, roots);
  r.exprs_ = std::move(exprs);
  r.alpha_ = alpha;
  r.alpha_size_ = alpha.class_count;
  r.lexemes_ = std::move(lexemes);
  if (token_ref_entry) r.token_ref_expr_ = r.lexemes_[*token_ref_entry].expr;
  const std::uint64_t fuel_at_start = fuel;
  // Each lexeme's relevance check is charged by the growth of exprs_.cost(), and fuel shrinks
  // without going below zero; e.g. 100 with 30 spent leaves 70. A check that runs out fails the
  // whole build.
  for (const auto& l : r.lexemes_) {
    const std::uint64_t c0 = r.exprs_.cost();
    auto relevant = r.relevance_.is_non_empty_limited(r.exprs_, l.expr, fuel);
    const std::uint64_t spent = r.exprs_.cost() - c0;
    fuel = fuel > spent ? fuel - spent : 0;
    if (!relevant)
      return std::unexpected(QuadrelError(QuadrelError::Kind::Limit,
                                          fmt::format("fuel exhausted when checking relevance of lexemes ({})", fuel_at_start)));
    // A lexeme whose language is empty becomes NO_MATCH and so never enters any state's pair list.
    r.rx_list_.push_back(*relevant ? l.expr : ExprRef::NO_MATCH);
  }
  const std::size_t n = r.lexemes_.size();
  r.lazy_ = lattix::TokenSet::alloc(n);
  r.subsumable_ = lattix::TokenSet::alloc(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Lazy takes precedence: only non-lazy lexemes with a multi-repeat become subsumption
    // candidates.
    if (r.lexemes_[i].lazy) {
      r.lazy_.allow(static_cast<lattix::TokenId>(i));
    } else if (r.exprs_.has_multi_repeat(r.lexemes_[i].expr)) {
      r.subsumable_.allow(static_cast<lattix::TokenId>(i));
    }
  }
  r.initial_expr_count_ = r.exprs_.len();
  const std::uint32_t none[1] = {0};
  r.state_lists_.insert(std::span<const std::uint32_t>(none, 0));  // index 0: DEAD
  // MISSING's list holds one element. Pair lists always have even length, so this list can equal
  // neither DEAD's empty list nor any real state's list.
  r.state_lists_.insert(std::span<const std::uint32_t>(none, 1));  // index 1: MISSING
  // DEAD's descriptor and row, then a copy of both for MISSING; every entry of both rows is DEAD.
  StateDesc dead;
  dead.possible = lattix::TokenSet::alloc(n);
  dead.state = StateID::DEAD;
  r.descs_ = {dead, dead};
  r.known_ = {0, 0};
  // Each state owns alpha_size_ consecutive entries of transitions_; these are the rows of states
  // 0 and 1.
  r.transitions_.assign(2 * std::size_t{r.alpha_size_}, StateID::DEAD);
  // An alphabet size of 0 is the error state that limit_error reads, so an empty alphabet is
  // refused here.
  if (r.alpha_size_ == 0) return std::unexpected(QuadrelError(QuadrelError::Kind::Internal, "assertion failed: !r.alpha.is_empty()"));
  return r;
}

StateID RegexVec::state_for_list(const std::vector<std::uint32_t>& pairs) {
  // insert gives back an index that already has a descriptor when this list was stored before.
  // Only a new index builds a descriptor.
  const std::uint32_t index = state_lists_.insert(pairs);
  if (index < descs_.size()) return StateID::from_index(index, descs_[index].lazy_accepting.has_value());
  StateDesc d;
  d.possible = lattix::TokenSet::alloc(rx_list_.size());
  d.state = StateID::from_index(index);
  // pairs alternates lexeme index and expression id. A lexeme accepts greedily when its current
  // expression is nullable.
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    d.possible.allow(pairs[i]);
    if (exprs_.is_nullable(ExprRef{pairs[i + 1]})) d.greedy_accepting.push_back(pairs[i]);
  }
  std::vector<LexemeIdx> lazy_list, final_list;
  bool all_final = true, token_ref_hit = false;
  std::uint32_t L = 0;
  // Picks the lazily accepted lexemes. The first nullable token_ref lexeme wins alone. Failing
  // that, the nullable lazy lexemes are taken, with the first one's lookahead capped to 32 bits.
  // Failing that, all lexemes are taken, but only when every pair is nullable, non-lazy and at
  // ForcedEnd. E.g. two such pairs give both, while one non-nullable pair anywhere gives none.
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    const LexemeIdx lex = pairs[i];
    const ExprRef e{pairs[i + 1]};
    if (!exprs_.is_nullable(e)) {
      all_final = false;
      continue;
    }
    if (token_ref_expr_ && rx_list_[lex] == *token_ref_expr_) {
      d.lazy_accepting = std::vector<LexemeIdx>{lex};
      d.token_ref_accepting = true;
      token_ref_hit = true;
      break;
    }
    if (lexemes_[lex].lazy) {
      if (lazy_list.empty()) {
        L = static_cast<std::uint32_t>(std::min<std::uint64_t>(exprs_.max_lookahead_len(e), 0xFFFFFFFFu));
        all_final = false;
      }
      lazy_list.push_back(lex);
    } else if (all_final && next_byte_.next_byte(exprs_, e).tag() == NextByte::Tag::ForcedEnd) {
      final_list.push_back(lex);
    } else {
      all_final = false;
    }
  }
  if (!token_ref_hit) {
    if (!lazy_list.empty()) {
      d.lazy_accepting = std::move(lazy_list);
      d.lazy_lookahead_len = L;
    } else if (all_final && !final_list.empty()) {
      d.lazy_accepting = std::move(final_list);
    }
  }
  const bool accepting = d.lazy_accepting.has_value();
  // The new state's row starts as MISSING entries, which transition_inner fills as bytes are seen;
  // known_ counts the filled ones.
  transitions_.resize(transitions_.size() + alpha_size_, StateID::MISSING);
  known_.push_back(0);
  descs_.push_back(std::move(d));
  // Reaching max_states_ sets the error state, but the state just built is still returned.
  if (descs_.size() >= max_states_) alpha_size_ = 0;
  return StateID::from_index(index, accepting);
}

std::vector<std::uint32_t> RegexVec::pairs_of(StateID s) const {
  auto w = state_lists_.get(s.index());
  return {w.begin(), w.end()};
}

StateID RegexVec::state_for_lexeme_set(const lattix::TokenSet& set) {
  std::vector<std::uint32_t> pairs;
  for (std::size_t i = 0; i < rx_list_.size(); ++i)
    if (set.contains(static_cast<lattix::TokenId>(i)) && rx_list_[i] != ExprRef::NO_MATCH) {
      pairs.push_back(static_cast<std::uint32_t>(i));
      pairs.push_back(rx_list_[i].id);
    }
  return state_for_list(pairs);
}

StateID RegexVec::state_for_lexeme_subset(StateID state, const lattix::TokenSet& set) {
  const auto all = pairs_of(state);
  std::vector<std::uint32_t> kept;
  for (std::size_t i = 0; i + 1 < all.size(); i += 2)
    if (set.contains(all[i])) {
      kept.push_back(all[i]);
      kept.push_back(all[i + 1]);
    }
  return state_for_list(kept);
}

StateID RegexVec::transition_inner(StateID state, std::uint8_t byte, std::size_t pos) {
  // MISSING, and any index without a descriptor, goes to DEAD without computing anything.
  if (state == StateID::MISSING || state.index() >= descs_.size()) return StateID::DEAD;
  const std::uint64_t c0 = exprs_.cost();
  // The state's list stays in place: only `state_for_list` adds lists.
  const auto pairs = state_lists_.get(state.index());
  std::vector<std::uint32_t>& kept = scratch_pairs_;
  kept.clear();
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const ExprRef d = deriv_.derivative(exprs_, ExprRef{pairs[i + 1]}, byte);
    const std::uint64_t used = exprs_.cost() - c0;
    // Each pair's relevance check gets only the fuel left after what this transition has already
    // spent. Running out zeroes fuel_ and drops the remaining pairs.
    const std::uint64_t window = fuel_ > used ? fuel_ - used : 0;
    auto relevant = relevance_.is_non_empty_limited(exprs_, d, window);
    if (!relevant) {
      fuel_ = 0;
      break;
    }
    if (d != ExprRef::NO_MATCH && *relevant) {
      kept.push_back(pairs[i]);
      kept.push_back(d.id);
    }
  }
  const std::uint64_t spent = exprs_.cost() - c0;
  // The whole transition is charged at once. Spending past the fuel, or a check that ran out
  // (fuel_ already 0), sets the error state.
  if (fuel_ > spent) {
    fuel_ -= spent;
  } else {
    fuel_ = 0;
    alpha_size_ = 0;
  }
  const StateID next = state_for_list(kept);
  ++num_transitions_;
  // pos is the slot in transitions_ that caches the result. known_ grows only the first time a
  // MISSING slot is filled, so refilling a slot is not counted twice.
  if (pos < transitions_.size()) {
    if (transitions_[pos] == StateID::MISSING && state.index() < known_.size()) ++known_[state.index()];
    transitions_[pos] = next;
  }
  return next;
}

std::optional<std::string> RegexVec::limit_error() const {
  if (alpha_size_ != 0) return std::nullopt;
  if (fuel_ == 0) return "too many expressions constructed";
  if (descs_.size() >= max_states_) return fmt::format("too many states: {} >= {}", descs_.size(), max_states_);
  return "unknown error";
}

NextByte RegexVec::next_byte_of_state(StateID s) {
  StateDesc& d = descs_[s.index()];
  // Cached in the descriptor after the first call; an empty pair list yields NextByte::dead().
  if (d.next_byte) return *d.next_byte;
  NextByte r = NextByte::dead();
  const auto pairs = pairs_of(s);
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    r = NextByte::combine(r, next_byte_.next_byte(exprs_, ExprRef{pairs[i + 1]}));
    if (is_open(r)) break;
  }
  descs_[s.index()].next_byte = r;
  return r;
}

std::uint64_t RegexVec::lookahead_len_of_state(StateID s) {
  StateDesc& d = descs_[s.index()];
  // Cached; it is the maximum over all pairs, and 0 for a state with no pairs.
  if (d.lookahead_len) return *d.lookahead_len;
  std::uint64_t best = 0;
  const auto pairs = pairs_of(s);
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) best = std::max(best, exprs_.max_lookahead_len(ExprRef{pairs[i + 1]}));
  d.lookahead_len = best;
  return best;
}

std::optional<std::uint64_t> RegexVec::possible_lookahead_len_of_state(StateID s) {
  StateDesc& d = descs_[s.index()];
  // A state with any greedily accepting lexeme has a nullable pair, so the loop below always sets
  // answer and fills the cache. States without one return nullopt uncached.
  if (d.greedy_accepting.empty()) return std::nullopt;
  if (d.possible_lookahead) return *d.possible_lookahead;
  std::optional<std::uint64_t> answer;
  const auto pairs = pairs_of(s);
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const ExprRef e{pairs[i + 1]};
    if (!exprs_.is_nullable(e)) continue;
    // Only the first nullable pair in list order decides, giving 0 when its expression reports no
    // lookahead length.
    answer = exprs_.matched_lookahead_len(e).value_or(0);
    break;
  }
  d.possible_lookahead = answer;
  return answer;
}

StateID RegexVec::horizon_state(StateID s, std::uint32_t horizon) {
  if (alpha_size_ == 0 || s.is_dead() || s == StateID::MISSING || s.index() >= descs_.size()) return s;
  const std::uint32_t h = std::max<std::uint32_t>(horizon, 1);
  // A longer horizon caps a subset of what a shorter one does: past a horizon that left the
  // state as it was, every one does.
  if (s.index() < unchanged_from_.size() && h >= unchanged_from_[s.index()]) return s;
  // Memo key: the state's raw id in the high 32 bits and the horizon in the low ones.
  const std::uint64_t k = (std::uint64_t{s.raw} << 32) | h;
  if (const StateID* hit = horizon_states_.find(k)) return *hit;
  // The state's list stays in place while capping: only `state_for_list` adds lists.
  const auto list = state_lists_.get(s.index());
  std::vector<std::uint32_t>& pairs = scratch_pairs_;
  pairs.clear();
  for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
    const std::uint32_t capped = exprs_.cap_repeats(ExprRef{list[i + 1]}, h, cap_memo_).id;
    // Copy-on-change: pairs stays empty while every capped id equals the original. At the first
    // difference it takes the whole list, and from then on each capped id is written in place.
    if (capped != list[i + 1] && pairs.empty()) pairs.assign(list.begin(), list.end());
    if (!pairs.empty()) pairs[i + 1] = capped;
  }
  const bool changed = !pairs.empty();
  const StateID out = changed ? state_for_list(pairs) : s;
  // A state limit reached on the way leaves the lexer in its error state; keep `s` then.
  if (alpha_size_ == 0) return s;
  horizon_states_.put(k, out);
  if (!changed) {
    if (unchanged_from_.size() <= s.index()) unchanged_from_.resize(descs_.size(), UINT32_MAX);
    // Records the smallest horizon that left this state unchanged, for the shortcut above.
    unchanged_from_[s.index()] = std::min(unchanged_from_[s.index()], h);
  }
  return out;
}

bool RegexVec::subsume_possible(StateID s) const {
  if (s == StateID::DEAD || alpha_size_ == 0) return false;
  const auto w = state_lists_.get(s.index());
  for (std::size_t i = 0; i + 1 < w.size(); i += 2)
    if (lazy_.contains(w[i])) return false;
  return true;
}

bool RegexVec::check_subsume(StateID s, LexemeIdx lexeme, std::uint64_t budget) {
  if (!subsume_possible(s) || lexeme >= rx_list_.size()) return false;
  const ExprRef small = rx_list_[lexeme];
  // All checks share one budget, reduced by the cost each one adds. The last argument is true only
  // while more than half of the budget remains.
  const std::uint64_t half = budget / 2;
  std::uint64_t remaining = budget;
  const auto pairs = pairs_of(s);
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    // Only subsumable lexemes are checked, each by its current expression against the given
    // lexeme's initial one. A check that fails or runs out moves on to the next.
    if (!subsumable_.contains(pairs[i])) continue;
    const std::uint64_t c0 = exprs_.cost();
    auto r = relevance_.check_subsumption(exprs_, deriv_, small, ExprRef{pairs[i + 1]}, remaining, remaining > half);
    if (r && *r) return true;
    const std::uint64_t used = exprs_.cost() - c0;
    remaining = remaining > used ? remaining - used : 0;
  }
  return false;
}

LexerStats RegexVec::stats() const {
  LexerStats st;
  st.num_regexps = rx_list_.size();
  st.initial_exprs = initial_expr_count_;
  st.derived_exprs = exprs_.len() - initial_expr_count_;
  st.num_derivatives = deriv_.num_deriv();
  st.total_fuel = exprs_.cost();
  st.num_states = descs_.size();
  st.num_transitions = num_transitions_;
  st.num_bytes = 13 * (exprs_.len() + state_lists_.len()) + 100 * descs_.size() + exprs_.bytes_used() + 4 * transitions_.size();
  st.alphabet_size = alpha_size_;
  st.error = alpha_size_ == 0;
  return st;
}

std::string LexerStats::display() const {
  return fmt::format(
      "regexps: {} with {} nodes (+ {} derived via {} derivatives with total fuel {}), states: {}; transitions: {}; bytes: {}; "
      "alphabet size: {} {}",
      num_regexps, initial_exprs, derived_exprs, num_derivatives, total_fuel, num_states, num_transitions, num_bytes, alphabet_size,
      error ? "ERROR" : "");
}

Result<RegexVec> to_regex_vec(const LexerSpec& spec, EarleyLimits& limits) {
  std::vector<LexemeEntry> entries;
  for (const auto& l : spec.lexemes()) entries.push_back(LexemeEntry{l.compiled_expr, l.lazy});
  // The fuel left after the relevance checks is written back to limits even when creation fails.
  std::uint64_t fuel = limits.initial_lexer_fuel;
  auto r = RegexVec::create(spec.exprset(), std::move(entries), spec.token_ref_expr(), fuel);
  limits.initial_lexer_fuel = fuel;
  return r;
}

// ---- Lexer --------------------------------------------------------------------------------------

Result<Lexer> Lexer::create(const LexerSpec& spec, EarleyLimits& limits) {
  // The start state built below allows every lexeme.
  VANTRO_TRY_ASSIGN(auto dfa, to_regex_vec(spec, limits));
  Lexer lx(std::move(dfa), spec);
  auto all = lattix::TokenSet::alloc(spec.lexemes().size());
  all.set_all(true);
  const StateID s0 = lx.dfa_.state_for_lexeme_set(all);
  // The first bytes' transitions draw on the initial fuel the relevance checks left, and so does
  // whatever the lexer builds before its first mask: no grammar makes building it unbounded.
  lx.dfa_.set_fuel(limits.initial_lexer_fuel);
  lx.first_bytes_ = lattix::TokenSet::alloc(256);
  // Probes all 256 bytes from the start state; a byte joins first_bytes_ when some lexeme can
  // begin with it. These transitions draw on fuel and may set the error state checked next.
  for (unsigned b = 0; b < 256; ++b)
    if (lx.dfa_.transition(s0, static_cast<std::uint8_t>(b)) != StateID::DEAD) lx.first_bytes_.allow(b);
  if (auto e = lx.dfa_.limit_error())
    return std::unexpected(QuadrelError(
        QuadrelError::Kind::Limit,
        fmt::format("lexer construction failed ({}); either increase limits.initial_lexer_fuel or simplify the grammar", *e)));
  // Whatever fuel remains is handed back through limits.
  limits.initial_lexer_fuel = lx.dfa_.fuel();
  return lx;
}

// Only the side effect lasts: each transition taken here is cached in the automaton, and the walk
// stores nothing else.
void Lexer::precompute(const lattix::TokenTrie& trie, const lattix::TokenSet& lexemes) {
  const StateID s = dfa_.state_for_lexeme_set(lexemes);
  // A pre-order walk of the trie with a stack of lexer states: a child is entered while the state
  // is live and not accepting; `num_parents` closes levels at leaves and skipped subtrees.
  std::vector<StateID> stack;
  stack.reserve(300);
  stack.push_back(s);
  const auto nodes = trie.nodes();
  std::size_t i = 1;
  while (i < nodes.size()) {
    const lattix::TrieNode& n = nodes[i];
    const StateID next = dfa_.transition(stack.back(), n.byte());
    const bool enter = next != StateID::DEAD && !next.flag();
    if (enter && n.size() > 1) {
      stack.push_back(next);
      ++i;
      continue;
    }
    // An entered leaf closes num_parents levels and a skipped subtree one fewer; neither was
    // pushed, so both pop num_parents - 1 states.
    const std::size_t close = n.num_parents() - 1;
    i += n.size();
    // The stack never drops below the start state.
    for (std::size_t k = 0; k < close && stack.size() > 1; ++k) stack.pop_back();
  }
}

bool Lexer::accepts_stop_like(StateID state) const {
  if (state.index() >= dfa_.num_states()) return false;
  // Out-of-range states answer false; otherwise the answer is true when any greedily accepted
  // lexeme is stop_like.
  for (LexemeIdx l : dfa_.state_desc(state).greedy_accepting)
    if (l < spec_.lexemes().size() && spec_.lexeme(l).stop_like) return true;
  return false;
}

}  // namespace quadrel
