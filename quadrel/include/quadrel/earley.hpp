// The Earley parser over lexemes: packed items in rows, a lexer stack with one entry per byte,
// a grammar stack of open nested grammars, speculative pushes for token-mask walks over the
// token trie, forced bytes, token validation and byte-level rollback. The lexer automaton lives
// in a lock-protected holder that plain copies of a parser share.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lattix/tok_env.hpp"
#include "lattix/token_set.hpp"
#include "lattix/token_trie.hpp"
#include "quadrel/cgrammar.hpp"
#include "quadrel/error.hpp"
#include "quadrel/grammar_cache.hpp"
#include "quadrel/options.hpp"
#include "quadrel/regexvec.hpp"

namespace quadrel {

using lattix::TokenId;

// A broken invariant inside the parser; it ends the running operation and is turned into an
// error ("panic: ...") at the public boundary of the token parser.
class InternalFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One Earley item: rule position in the low half, origin row in the high half.
struct Item {
  std::uint64_t v = 0;
  static Item make(std::uint32_t rhs_ptr, std::uint32_t origin) { return {rhs_ptr | (std::uint64_t{origin} << 32)}; }
  std::uint32_t rhs_ptr() const { return static_cast<std::uint32_t>(v); }
  std::uint32_t origin() const { return static_cast<std::uint32_t>(v >> 32); }
  Item advance_dot() const { return {v + 1}; }
  bool operator==(const Item&) const = default;
};

struct LexemeMatch {
  enum Kind : std::uint32_t { Single = 0, Greedy = 1, Lazy = 2 };
  std::uint32_t kind = Single;
  std::uint32_t payload = 0;
  bool operator==(const LexemeMatch&) const = default;
};

struct LexemeEnd {
  LexemeMatch matched;
  std::optional<std::uint8_t> byte;
  bool byte_next_row = false;
};

struct Row {
  LexemeMatch matched;
  std::uint32_t item_start = 0;
  std::uint32_t item_end = 0;
  std::uint32_t grammar_frame = 0;
  StateID lexer_start;
};

struct RowInfo {
  std::uint64_t start_byte = 0;
  std::uint64_t first_token = 0;
  std::uint64_t last_token = 0;
};

struct LexerState {
  std::uint32_t row_idx = 0;
  StateID lexer_state;
  std::optional<std::uint8_t> byte;
};

struct GrammarFrame {
  Item start_item;
  std::uint64_t start_item_index = std::numeric_limits<std::uint64_t>::max();
  std::uint32_t parent = 0;
  std::uint32_t token_limit = 0xFFFFFFFFu;
  LexemeClass cls = 0;
};

// The parser's counters, in record (and display) order.
struct EarleyStats {
  std::uint64_t compute_time_us = 0, rows = 0, cached_rows = 0, all_items = 0, lexer_cost = 0, slices_applied = 0,
                trie_nodes_walked = 0, definitive_bytes = 0, lexer_ops = 0, num_lex_errors = 0, num_lexemes = 0;
  // Field-wise growth from `before`, saturating at 0.
  EarleyStats delta(const EarleyStats& before) const;
  // A JSON object, two-space indentation, one key per line.
  std::string display() const;
};

// One named timer: largest duration, sum and count, in microseconds; updated without a lock.
struct Timer {
  const char* name;
  std::atomic<std::uint64_t> max_us{0}, total_us{0}, count{0};
  void record(std::uint64_t us);
};

struct ParserMetrics {
  enum Index : std::size_t { ForceBytes, ForceBytesEmpty, TmpCounter, TokenizeFf, ComputeBias, ComputeMask, Precompute, Count };
  std::array<Timer, Count> timers{Timer{"force_bytes"}, Timer{"force_bytes_empty"}, Timer{"tmp_counter"},
                                  Timer{"tokenize_ff"},  Timer{"compute_bias"},      Timer{"compute_mask"},
                                  Timer{"precompute"}};
  Timer& operator[](Index i) { return timers[i]; }
  const Timer& operator[](Index i) const { return timers[i]; }
};

// Microseconds of a duration: whole seconds * 1000000 + nanoseconds / 1000.
std::uint64_t elapsed_us(std::chrono::steady_clock::time_point since);

class EarleyParser;

// Computes a token mask with a parser as recognizer (a whole-trie walk, or a sliced one).
class BiasComputer {
 public:
  virtual ~BiasComputer() = default;
  virtual lattix::TokenSet compute_bias(EarleyParser& parser, std::string_view start) const = 0;
  virtual const lattix::TokenTrie& trie() const = 0;
};

// The whole-trie walk of a token environment. When a few tokens are much longer than the rest,
// the vocabulary is walked as two tries, the short tokens and the long ones: the short tokens'
// mask depends on the lexer only up to the short length, so inside a bounded string it is the
// same at every position at least that far from the bound, and the parser keeps it
// (`EarleyParser::walk_trie_kept`); only the few long tokens are walked at every step.
class TrieBiasComputer final : public BiasComputer {
 public:
  explicit TrieBiasComputer(lattix::TokEnvHandle env);
  lattix::TokenSet compute_bias(EarleyParser& parser, std::string_view start) const override;
  const lattix::TokenTrie& trie() const override { return env_->trie(); }

 private:
  lattix::TokEnvHandle env_;
  std::optional<lattix::TokenTrie> short_, long_;
  std::uint32_t short_len_ = 0;
};

// The lock-protected holder of a parser's lexer. A lexer started from a cached grammar's goes
// back to that cache entry when the last parser holding it ends (unless an operation failed).
struct SharedLexer {
  SharedLexer() = default;
  SharedLexer(const SharedLexer&) = delete;
  SharedLexer& operator=(const SharedLexer&) = delete;
  ~SharedLexer();
  std::mutex mu;
  bool poisoned = false;
  std::unique_ptr<Lexer> lexer;
  std::weak_ptr<GrammarCacheEntry> home;
};

struct ParserErrorInfo {
  bool lexer = false;  // the lexer's error (it takes precedence) or the parser's own
  std::string message;
};

class EarleyParser {
 public:
  // With `cached` (the entry of `grammar` in a grammar cache), the lexer starts as a copy of the
  // one the entry keeps and goes back to it when the parser and its plain copies end.
  static Result<EarleyParser> create(lattix::TokEnvHandle env, std::shared_ptr<const CGrammar> grammar, EarleyLimits limits,
                                     std::shared_ptr<ParserMetrics> metrics,
                                     std::shared_ptr<GrammarCacheEntry> cached = nullptr);

  // ---- operations that borrow the lexer --------------------------------------------------------
  // Applies one token's bytes for good; the number of bytes given back by a stop lexeme.
  Result<std::size_t> apply_token(std::string_view bytes, TokenId tok);
  // The forced bytes not yet covered by a token (recomputed only when `bytes` changed).
  std::string force_bytes();
  lattix::TokenSet compute_bias(const BiasComputer& computer, std::string_view start);
  bool is_accepting();
  std::size_t validate_tokens(std::span<const TokenId> tokens);
  Result<void> rollback(std::size_t n);
  bool scan_end_of_input();
  std::pair<std::size_t, std::size_t> chop_tokens(const lattix::TokenTrie& trie, std::span<const TokenId> tokens,
                                                  std::size_t start);
  LexerStats lexer_statistics() const;
  std::optional<ParserErrorInfo> current_error() const;
  // A copy with a lexer of its own.
  EarleyParser deep_copy() const;

  // ---- read-only queries --------------------------------------------------------------------
  bool can_advance() const;
  std::optional<float> temperature() const;
  bool has_pending_lexeme_bytes() const;
  std::size_t num_rows() const { return lexer_stack_.back().row_idx + 1; }
  const EarleyStats& stats() const { return stats_; }
  EarleyStats& stats_mut() { return stats_; }
  const std::string& bytes() const { return bytes_; }
  std::size_t covered_bytes() const { return byte_token_indexes_.size(); }
  // Drops byte-token links so that the last `n` covered bytes become pending forced bytes.
  void uncover_bytes(std::size_t n) {
    byte_token_indexes_.resize(byte_token_indexes_.size() > n ? byte_token_indexes_.size() - n : 0);
  }
  const std::optional<std::string>& error_text() const { return error_text_; }
  const CGrammar& grammar() const { return *grammar_; }
  const EarleyLimits& limits() const { return limits_; }
  std::size_t lexer_stack_len() const { return lexer_stack_.size(); }
  std::size_t row_infos_len() const { return row_infos_.size(); }
  std::uint64_t token_index() const { return token_index_; }
  std::optional<TokenId> marker_byte_token() const { return marker_byte_token_; }
  const RowInfo& row_info(std::size_t i) const { return row_infos_[i]; }
  bool lexer_shared_with(const EarleyParser& o) const { return shared_ == o.shared_; }
  // The lexer goes back to `entry` when the parser and its plain copies end.
  void keep_lexer_in(const std::shared_ptr<GrammarCacheEntry>& entry) {
    std::lock_guard lock(shared_->mu);
    shared_->home = entry;
  }

  // ---- the recognizer face, used by bias computers while the lexer is borrowed -----------------
  void check_bytes() const;
  void trie_started();
  void trie_finished();
  bool try_push_byte(std::uint8_t b);
  void pop_bytes(std::size_t n) {
    const std::size_t keep = lexer_stack_.size() > n ? lexer_stack_.size() - n : 1;
    lexer_stack_.resize(keep);
  }
  // The lexer-only recognizer starts from this state.
  Lexer& borrowed_lexer() { return *lexer_; }
  // The lexer state of the last row (the top lexer-stack entry).
  StateID top_lexer_state() const { return lexer_stack_.back().lexer_state; }
  // Adds to `mask` the tokens of `trie` (none longer than `horizon` bytes) that the parser
  // accepts, from the walk of the last call when the row, the pending bytes and the top lexer
  // state up to `horizon` bytes (`RegexVec::horizon_state`) are the same.
  void walk_trie_kept(const lattix::TokenTrie& trie, std::uint32_t horizon, lattix::TokenSet& mask);
  // Walks the subtree of trie node `r`, `depth` levels below the root, from the current state,
  // marking accepted tokens (bit vocab_size for accepted nodes without a token): (levels still
  // open, nodes visited).
  std::pair<std::size_t, std::size_t> walk_subtree(const lattix::TokenTrie& trie, lattix::TokenSet& mask, std::size_t r,
                                                   std::size_t depth);

 private:
  EarleyParser() = default;

  Lexer& lx() { return *lexer_; }
  const Lexer& lx() const { return *lexer_; }
  RegexVec& dfa() { return lexer_->dfa(); }
  const LexerSpec& spec() const { return grammar_->lexer_spec; }
  const LexerState& top() const { return lexer_stack_.back(); }

  template <class F>
  auto with_lexer(F&& body);

  // rows
  bool push_lexeme(LexemeEnd e);
  void add_item(Item it, std::uint64_t param);
  std::optional<std::size_t> add_if_new(Item it, std::uint64_t param);
  void run_agenda(std::optional<std::uint32_t> t, std::uint32_t n);
  GrammarFrame frame_for_nested(CSymIdx b, std::uint32_t n);
  void close_frame(std::uint32_t f, std::optional<std::uint32_t> t, std::uint32_t n);
  void store_row(std::uint32_t n, StateID lexer_start, std::uint64_t start_byte);
  std::vector<LexemeIdx> lexemes_of(LexemeMatch m) const;
  bool hidden_bytes(std::uint32_t n, const LexemeEnd& e, std::uint32_t h);
  bool push_via_temporary(std::uint32_t n, StateID s, LexemeEnd e);

  // bytes
  struct StepOutcome {
    enum Kind { Rejected, Continue, End, TokenRef } kind = Rejected;
    StateID state;
    LexemeEnd end;
  };
  StepOutcome lexer_step(StateID p, std::uint8_t b);
  bool act(const StepOutcome& o, std::uint8_t b);
  std::pair<bool, std::size_t> push_byte_definitive(std::optional<std::uint8_t> b);
  bool flush_lexer();
  bool push_token_reference(StateID x);
  std::optional<LexemeIdx> token_range_lexeme(TokenId t);
  Result<void> push_bytes_as_lexeme(LexemeIdx lexeme, std::string_view s);
  Result<std::size_t> apply_token_inner(std::string_view s, TokenId t);
  void force_bytes_inner();
  std::size_t validate_tokens_inner(std::span<const TokenId> tokens);
  Result<void> rollback_inner(std::size_t n);
  bool state_is_accepting();
  bool lexer_allows_eoi(StateID s) const;
  std::string pending_lexeme_bytes() const;
  void check_definitive() const;
  void widen_row(std::size_t row, std::uint64_t tok);

  lattix::TokEnvHandle env_;
  std::shared_ptr<const CGrammar> grammar_;
  std::shared_ptr<ParserMetrics> metrics_;
  std::shared_ptr<SharedLexer> shared_;
  Lexer* lexer_ = nullptr;  // borrowed from the holder for the length of one operation

  // scratch
  std::vector<Item> items_;
  std::vector<std::uint64_t> item_params_;
  std::vector<GrammarFrame> grammar_stack_;
  lattix::TokenSet allowed_classes_, allowed_lexemes_;
  LexemeMatch row_lexeme_;
  std::uint64_t row_start_ = 0, row_end_ = 0;
  std::uint32_t current_frame_ = 0;
  bool definitive_ = true;
  bool parametric_ = false;

  std::vector<LexerState> lexer_stack_;
  bool eos_on_top_ = false;
  std::vector<Row> rows_;
  std::uint64_t reusable_rows_end_ = 0;
  std::vector<RowInfo> row_infos_;
  std::string bytes_;
  std::vector<std::uint32_t> byte_token_indexes_;
  std::uint64_t token_index_ = 0;
  std::uint64_t trie_lexer_depth_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t trie_grammar_stack_ = 0;
  std::uint64_t lexer_stack_flush_position_ = 0;
  std::uint64_t forced_bytes_len_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t item_budget_end_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t backtrack_byte_count_ = 0;
  std::optional<std::string> error_text_;
  std::optional<TokenId> marker_byte_token_;
  struct CachedMask {
    lattix::TokenSet mask;
    StateID lexer_state;  // `RegexVec::horizon_state` of the top lexer state at the trie's depth
    std::uint32_t row_idx = 0;
    bool pending = false;
  };
  std::optional<CachedMask> cached_mask_;
  // The last `walk_trie_kept` result and the trie it walked.
  std::optional<CachedMask> kept_walk_;
  const lattix::TokenTrie* kept_trie_ = nullptr;
  EarleyStats stats_;
  EarleyLimits limits_;
};

// Marks in `mask` every token whose bytes the parser accepts after `start` (plus the tokens that
// are prefixes of `start`); the parser's state already includes `start`.
void trie_walk_below_prefix(const lattix::TokenTrie& trie, EarleyParser& parser, lattix::TokenSet& mask,
                            std::string_view start);

// Greedy trie tokens for bytes that are not valid UTF-8, `tokenize` for the valid runs.
std::vector<TokenId> tokenize_with_greedy_fallback(const lattix::TokenTrie& trie,
                                                   const std::function<std::vector<TokenId>(std::string_view)>& tokenize,
                                                   std::string_view bytes);

}  // namespace quadrel
