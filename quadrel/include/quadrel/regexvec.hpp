// The lexer automaton of a compiled grammar: one expression per lexeme in one byte-class
// compressed expression set; a state is the list of (lexeme, expression) pairs still alive, built
// lazily and bounded by fuel and a state limit.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "lattix/token_set.hpp"
#include "lattix/token_trie.hpp"
#include "quadrel/error.hpp"
#include "quadrel/lexerspec.hpp"
#include "quadrel/options.hpp"
#include "vexil/regex.hpp"

namespace quadrel {

using vexil::StateID;

struct LexemeEntry {
  vexil::ExprRef expr;
  bool lazy = false;
};

struct StateDesc {
  std::optional<std::uint64_t> lookahead_len;
  std::optional<std::optional<std::uint64_t>> possible_lookahead;
  lattix::TokenSet possible;
  std::vector<LexemeIdx> greedy_accepting;
  std::optional<std::vector<LexemeIdx>> lazy_accepting;
  StateID state;  // index * 2
  std::uint32_t lazy_lookahead_len = 0;
  bool token_ref_accepting = false;
  std::optional<vexil::NextByte> next_byte;
};

// Of a lexer state: the largest set of bytes known to lead to one and the same state that
// continues a lexeme, and that state (the mask walk's uniform steps), with the number of the
// state's transitions known when it was found; and the bytes known to be rejected outright
// (leading to the dead state from a state that accepts no lexeme), in the same layout.
struct UniformStep {
  std::array<std::uint64_t, 2> bytes{0, 0};
  std::array<std::uint64_t, 2> rejected{0, 0};
  StateID next;
  std::uint32_t known = 0xFFFFFFFFu;
};

struct LexerStats {
  std::uint64_t num_regexps = 0, initial_exprs = 0, derived_exprs = 0, num_derivatives = 0, total_fuel = 0, num_states = 0,
                num_transitions = 0, num_bytes = 0, alphabet_size = 0;
  bool error = false;
  std::string display() const;
};

class RegexVec {
 public:
  static Result<RegexVec> create(const vexil::ExprSet& set, std::vector<LexemeEntry> lexemes,
                                 std::optional<vexil::ExprRef> token_ref, std::uint64_t& fuel);

  StateID state_for_lexeme_set(const lattix::TokenSet& set);
  StateID state_for_lexeme_subset(StateID state, const lattix::TokenSet& set);
  StateID transition(StateID state, std::uint8_t byte) {
    const std::size_t pos = std::size_t{state.index()} * alpha_size_ + alpha_.class_of_byte[byte];
    const StateID s = transitions_[alpha_size_ == 0 ? 0 : pos];
    return s == StateID::MISSING ? transition_inner(state, byte, pos) : s;
  }
  StateID transition_inner(StateID state, std::uint8_t byte, std::size_t pos);
  // The transition if already computed (MISSING otherwise); builds nothing and spends no fuel.
  StateID known_transition(StateID state, std::uint8_t byte) const {
    if (alpha_size_ == 0) return StateID::MISSING;
    return transitions_[std::size_t{state.index()} * alpha_size_ + alpha_.class_of_byte[byte]];
  }
  // The state's row of computed transitions, one per byte class (MISSING where not computed);
  // empty once the lexer is in its error state.
  std::span<const StateID> known_row(StateID state) const {
    if (alpha_size_ == 0) return {};
    return std::span<const StateID>(transitions_).subspan(std::size_t{state.index()} * alpha_size_, alpha_size_);
  }
  const vexil::AlphabetInfo& alphabet() const { return alpha_; }
  // How many of the state's transitions are computed.
  std::uint32_t known_transitions(StateID s) const { return s.index() < known_.size() ? known_[s.index()] : 0; }
  std::optional<std::string> limit_error() const;
  vexil::NextByte next_byte_of_state(StateID s);
  std::uint64_t lookahead_len_of_state(StateID s);
  std::optional<std::uint64_t> possible_lookahead_len_of_state(StateID s);
  // A state that behaves like `s` on every input of at most `horizon` bytes (the same lexemes
  // live, ending and accepting after each byte), shared by all the states that differ from `s`
  // only in repetition counts larger than that: the state's expressions with their counts capped
  // past the horizon (`ExprSet::cap_repeats`). Inside a bounded string, the walks below a trie
  // node and the masks of positions far from the bound thus reuse one state's transitions, memo
  // entries and mask instead of one per position.
  StateID horizon_state(StateID s, std::uint32_t horizon);
  bool subsume_possible(StateID s) const;
  bool check_subsume(StateID s, LexemeIdx lexeme, std::uint64_t budget);

  const StateDesc& state_desc(StateID s) const { return descs_[s.index()]; }
  const std::vector<vexil::ExprRef>& rx_list() const { return rx_list_; }
  std::size_t num_lexemes() const { return rx_list_.size(); }
  std::size_t num_states() const { return descs_.size(); }
  std::uint32_t alpha_size() const { return alpha_size_; }
  const vexil::ExprSet& exprs() const { return exprs_; }
  void set_fuel(std::uint64_t f) { fuel_ = f; }
  void set_max_states(std::uint64_t m) { max_states_ = m; }
  std::uint64_t fuel() const { return fuel_; }
  LexerStats stats() const;

 private:
  RegexVec() = default;
  StateID state_for_list(const std::vector<std::uint32_t>& pairs);
  std::vector<std::uint32_t> pairs_of(StateID s) const;

  vexil::ExprSet exprs_;
  std::vector<LexemeEntry> lexemes_;
  lattix::TokenSet lazy_, subsumable_;
  std::vector<vexil::ExprRef> rx_list_;
  vexil::HashConsTable state_lists_;
  vexil::IdMap<StateID> horizon_states_;
  std::vector<std::uint32_t> unchanged_from_;  // per state: the shortest horizon known to leave it as it is
  vexil::IdMap<vexil::ExprRef> cap_memo_;
  std::vector<std::uint32_t> scratch_pairs_;  // of `transition_inner`, kept for its capacity
  std::vector<StateID> transitions_;
  std::vector<std::uint32_t> known_;  // per state: transitions computed
  std::vector<StateDesc> descs_;
  std::optional<vexil::ExprRef> token_ref_expr_;
  vexil::DerivCache deriv_;
  vexil::NextByteCache next_byte_;
  vexil::RelevanceCache relevance_;
  vexil::AlphabetInfo alpha_;
  std::uint32_t alpha_size_ = 0;
  std::uint64_t num_transitions_ = 0;
  std::uint64_t initial_expr_count_ = 0;
  std::uint64_t max_states_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t fuel_ = std::numeric_limits<std::uint64_t>::max();
};

// The regex vector of a lexer spec's lexemes (their compiled expressions and lazy flags, and
// the token-reference expression); draws on and writes back `limits.initial_lexer_fuel`.
Result<RegexVec> to_regex_vec(const LexerSpec& spec, EarleyLimits& limits);

// Results of trie walks in which no byte ends a lexeme: per trie, lexer state and trie node, the
// tokens below the node whose bytes the state accepts, by position in the trie's node-order token
// list. Such a result depends on the lexer alone, so walks from every row and step reuse it. An
// entry holds its positions as runs, or as a bitmap from its first position when that takes no
// more than twice the runs' room. Bounded in size; a full memo stores nothing more.
// Sets bits [begin, end) of `words` (begin < end).
inline void set_bit_range(std::uint64_t* words, std::uint32_t begin, std::uint32_t end) {
  const std::uint32_t first = begin / 64, last = (end - 1) / 64;
  const std::uint64_t head = ~std::uint64_t{0} << (begin % 64);
  const std::uint64_t tail = ~std::uint64_t{0} >> (63 - (end - 1) % 64);
  if (first == last) {
    words[first] |= head & tail;
    return;
  }
  words[first] |= head;
  for (std::uint32_t k = first + 1; k < last; ++k) words[k] = ~std::uint64_t{0};
  words[last] |= tail;
}

class SubtreeMemo {
 public:
  struct Run {
    std::uint32_t begin = 0, end = 0;
  };
  // A found entry: its runs, or its bitmap, whose bit k stands for position `origin` + k.
  struct Hit {
    std::span<const Run> runs;
    std::span<const std::uint64_t> bits;
    std::uint32_t origin = 0;
  };
  // The slot of `trie`, registered on first use (none when all slots are taken). A different
  // trie found at a registered address empties the memo.
  std::optional<std::uint32_t> trie_slot(const lattix::TokenTrie& trie);
  std::optional<Hit> find(std::uint32_t slot, StateID x, std::uint32_t node) const;
  // `runs` are ascending and apart.
  void store(std::uint32_t slot, StateID x, std::uint32_t node, std::span<const Run> runs);
  std::size_t entries() const { return used_; }

  static constexpr std::size_t kMaxTries = 32, kMaxEntries = std::size_t{1} << 14, kMaxRuns = std::size_t{1} << 18,
                               kMaxWords = std::size_t{1} << 18;

 private:
  struct TrieSig {
    const void* nodes = nullptr;
    std::size_t count = 0;
    std::uint64_t sample = 0;
  };
  struct Entry {
    std::uint32_t slot = 0, state = 0, node = 0;
    std::uint32_t begin = 0, count = 0;  // into `runs_`, or into `words_` when `bitmap`
    std::uint32_t origin = 0;
    bool used = false, bitmap = false;
  };
  static std::size_t hash(std::uint32_t slot, std::uint32_t state, std::uint32_t node);
  void clear();
  std::vector<TrieSig> tries_;
  std::vector<Entry> table_;
  std::vector<Run> runs_;
  std::vector<std::uint64_t> words_;
  std::vector<bool> stored_states_;  // by state index: some entry has this state
  std::size_t used_ = 0;
};

// The lexer of a compiled grammar: its regex vector, the bytes some lexeme can begin with, and a
// copy of the lexeme definitions it was built from.
class Lexer {
 public:
  static Result<Lexer> create(const LexerSpec& spec, EarleyLimits& limits);
  // Builds every state that some token of the vocabulary reaches from the state of `lexemes`.
  void precompute(const lattix::TokenTrie& trie, const lattix::TokenSet& lexemes);
  bool accepts_stop_like(StateID state) const;

  RegexVec& dfa() { return dfa_; }
  const RegexVec& dfa() const { return dfa_; }
  const lattix::TokenSet& first_bytes() const { return first_bytes_; }
  const LexerSpec& spec() const { return spec_; }
  SubtreeMemo& memo() { return memo_; }
  // Per lexer state index, its uniform step as last found.
  std::vector<UniformStep>& uniform_steps() { return uniform_steps_; }

 private:
  Lexer(RegexVec dfa, LexerSpec spec) : dfa_(std::move(dfa)), spec_(std::move(spec)) {}
  RegexVec dfa_;
  lattix::TokenSet first_bytes_;
  LexerSpec spec_;
  SubtreeMemo memo_;
  std::vector<UniformStep> uniform_steps_;
};

}  // namespace quadrel
