// Parser construction, the shared-lexer borrowing pattern and the operations built on it:
// masks by trie walk, acceptance, end of input, rollback, copies and statistics.
#include <algorithm>
#include <array>
#include <bit>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quadrel/earley.hpp"
#include "vantro/base/saturating.hpp"
#include "vantro/base/try.hpp"
#include "vantro/base/utf8.hpp"

namespace quadrel {

std::uint64_t elapsed_us(std::chrono::steady_clock::time_point since) {
  const auto d = std::chrono::steady_clock::now() - since;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns <= 0) return 0;
  const auto secs = static_cast<std::uint64_t>(ns / 1000000000);
  return secs * 1000000 + static_cast<std::uint64_t>(ns % 1000000000) / 1000;
}

void Timer::record(std::uint64_t us) {
  std::uint64_t cur = max_us.load(std::memory_order_relaxed);
  while (us > cur && !max_us.compare_exchange_weak(cur, us, std::memory_order_relaxed)) {
  }
  total_us.fetch_add(us, std::memory_order_relaxed);
  count.fetch_add(1, std::memory_order_relaxed);
}

EarleyStats EarleyStats::delta(const EarleyStats& b) const {
  const auto d = vantro::base::saturating_sub;
  return {d(compute_time_us, b.compute_time_us), d(rows, b.rows),
          d(cached_rows, b.cached_rows),         d(all_items, b.all_items),
          d(lexer_cost, b.lexer_cost),           d(slices_applied, b.slices_applied),
          d(trie_nodes_walked, b.trie_nodes_walked), d(definitive_bytes, b.definitive_bytes),
          d(lexer_ops, b.lexer_ops),             d(num_lex_errors, b.num_lex_errors),
          d(num_lexemes, b.num_lexemes)};
}

std::string EarleyStats::display() const {
  return fmt::format(
      "{{\n  \"compute_time_us\": {},\n  \"rows\": {},\n  \"cached_rows\": {},\n  \"all_items\": {},\n  \"lexer_cost\": {},\n"
      "  \"slices_applied\": {},\n  \"trie_nodes_walked\": {},\n  \"definitive_bytes\": {},\n  \"lexer_ops\": {},\n"
      "  \"num_lex_errors\": {},\n  \"num_lexemes\": {}\n}}",
      compute_time_us, rows, cached_rows, all_items, lexer_cost, slices_applied, trie_nodes_walked, definitive_bytes,
      lexer_ops, num_lex_errors, num_lexemes);
}

// ---- the borrowing pattern ----------------------------------------------------------------------

template <class F>
auto EarleyParser::with_lexer(F&& body) {
  std::unique_lock lock(shared_->mu);
  if (shared_->poisoned) throw InternalFailure("called `Result::unwrap()` on an `Err` value: PoisonError { .. }");
  std::unique_ptr<Lexer> held = std::move(shared_->lexer);
  if (!held) throw InternalFailure("assertion failed: shared.lexer_opt.is_some()");
  lexer_ = held.get();
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      lexer_ = nullptr;
      shared_->lexer = std::move(held);
    } else {
      auto r = body();
      lexer_ = nullptr;
      shared_->lexer = std::move(held);
      return r;
    }
  } catch (...) {
    lexer_ = nullptr;
    shared_->lexer = std::move(held);
    shared_->poisoned = true;
    throw;
  }
}

// ---- construction -------------------------------------------------------------------------------

SharedLexer::~SharedLexer() {
  if (poisoned || !lexer) return;
  const auto entry = home.lock();
  if (!entry) return;
  try {
    entry->offer(std::move(lexer));
  } catch (...) {
    // Keeping the lexer for later requests is only a saving; it is dropped instead.
  }
}

Result<EarleyParser> EarleyParser::create(lattix::TokEnvHandle env, std::shared_ptr<const CGrammar> grammar, EarleyLimits limits,
                                          std::shared_ptr<ParserMetrics> metrics, std::shared_ptr<GrammarCacheEntry> cached) {
  std::unique_ptr<Lexer> owned = cached ? cached->lexer_copy() : nullptr;
  if (owned) {
    limits.initial_lexer_fuel = cached->fuel_left();
  } else {
    VANTRO_TRY_ASSIGN(Lexer lexer, Lexer::create(grammar->lexer_spec, limits));
    owned = std::make_unique<Lexer>(std::move(lexer));
  }
  const lattix::TokenTrie& trie = env->trie();
  const LexerSpec& spec = grammar->lexer_spec;
  const std::size_t n_lex = spec.lexemes().size();
  if (limits.precompute_large_lexemes) {
    const auto t0 = std::chrono::steady_clock::now();
    RegexVec& dfa = owned->dfa();
    if (dfa.alpha_size() != 0) dfa.set_fuel(limits.initial_lexer_fuel);
    for (std::size_t l = 0; l < n_lex; ++l) {
      const auto w = const_cast<vexil::ExprSet&>(dfa.exprs()).weight(dfa.rx_list()[l]).first;
      if (w <= 1000) continue;
      auto one = lattix::TokenSet::alloc(n_lex);
      one.allow(static_cast<TokenId>(l));
      owned->precompute(trie, one);
    }
    (*metrics)[ParserMetrics::Precompute].record(elapsed_us(t0));
    if (dfa.alpha_size() == 0)
      return std::unexpected(QuadrelError(
          QuadrelError::Kind::Limit,
          "lexer precomputation failed; either increase limits.initial_lexer_fuel or disable limits.precompute_large_lexemes"));
  }
  EarleyParser p;
  p.env_ = std::move(env);
  p.grammar_ = std::move(grammar);
  p.metrics_ = std::move(metrics);
  p.limits_ = limits;
  p.parametric_ = p.grammar_->parametric;
  p.allowed_classes_ = lattix::TokenSet::alloc(std::max<std::size_t>(spec.num_classes(), 256));
  p.allowed_lexemes_ = lattix::TokenSet::alloc(n_lex);
  const auto marker = trie.greedy_tokenize(std::string_view("\xFF", 1));
  if (marker.size() == 1) p.marker_byte_token_ = marker[0];
  p.grammar_stack_.push_back(GrammarFrame{});
  p.lexer_ = owned.get();
  // Row 0: the start symbol's rules, predicted to closure.
  const CGrammar& g = *p.grammar_;
  for (RuleIdx r : g.symbols[g.start_symbol].rules) p.add_if_new(Item::make(r, 0), 0);
  p.row_lexeme_ = LexemeMatch{};
  p.run_agenda(std::nullopt, 0);
  ++p.stats_.rows;
  if (p.row_end_ == p.row_start_) {
    return std::unexpected(QuadrelError(QuadrelError::Kind::Grammar, "Internal error: initial push failed"));
  }
  p.stats_.all_items += p.row_end_ - p.row_start_;
  if (p.allowed_classes_.contains(0) && spec.num_classes() > 0) p.allowed_lexemes_.allow(spec.skip_lexeme(0));
  StateID start = owned->dfa().state_for_lexeme_set(p.allowed_lexemes_);
  p.store_row(0, start, 0);
  if (!spec.allow_initial_skip) {
    auto set = owned->dfa().state_desc(start).possible;
    if (spec.num_classes() > 0) set.disallow(spec.skip_lexeme(0));
    start = owned->dfa().state_for_lexeme_set(set);
    p.rows_[0].lexer_start = start;
  }
  p.lexer_stack_.push_back(LexerState{0, start, std::nullopt});
  p.check_bytes();
  p.stats_.lexer_cost = owned->dfa().exprs().cost();
  p.lexer_ = nullptr;
  p.shared_ = std::make_shared<SharedLexer>();
  p.shared_->lexer = std::move(owned);
  p.shared_->home = cached;
  return p;
}

// ---- mode switches and checks ---------------------------------------------------------------------

void EarleyParser::trie_started() {
  trie_lexer_depth_ = lexer_stack_.size();
  trie_grammar_stack_ = grammar_stack_.size();
  definitive_ = false;
  reusable_rows_end_ = num_rows();
}

void EarleyParser::trie_finished() {
  if (definitive_) throw InternalFailure("assertion failed: !self.scratch.definitive");
  if (row_infos_.size() > num_rows()) throw InternalFailure("assertion failed: self.row_infos.len() <= self.num_rows()");
  if (grammar_stack_.size() < trie_grammar_stack_)
    throw InternalFailure("assertion failed: self.scratch.grammar_stack.len() >= self.trie_grammar_stack");
  grammar_stack_.resize(trie_grammar_stack_);
  lexer_stack_.resize(trie_lexer_depth_);
  definitive_ = true;
  check_bytes();
  reusable_rows_end_ = num_rows();
  lexer_stack_flush_position_ = 0;
}

void EarleyParser::check_definitive() const {
  if (!definitive_) throw InternalFailure("assertion failed: self.scratch.definitive");
  if (backtrack_byte_count_ != 0) throw InternalFailure("assertion failed: self.backtrack_byte_count == 0");
  if (row_infos_.size() != num_rows())
    throw InternalFailure(fmt::format("num_rows={} row_infos={}", num_rows(), row_infos_.size()));
}

void EarleyParser::check_bytes() const {
  check_definitive();
  if (spec().has_stop || spec().has_max_tokens) return;
  const std::size_t k = eos_on_top_ ? 2 : 1;
  if (lexer_stack_.size() != bytes_.size() + k) {
    std::vector<std::string> entries;
    for (const auto& e : lexer_stack_)
      entries.push_back(fmt::format("LexerState {{ row_idx: {}, lexer_state: {}, byte: {} }}", e.row_idx, e.lexer_state.raw,
                                    e.byte ? fmt::format("Some({})", *e.byte) : std::string("None")));
    auto text = vantro::utf8::to_valid(bytes_, vantro::utf8::Policy::ReplaceMaximalSubpart);
    throw InternalFailure(fmt::format("lexer_stack=[{}] bytes={} {}!={}+{}", fmt::join(entries, ", "), text ? *text : "",
                                      lexer_stack_.size(), bytes_.size(), k));
  }
}

// ---- queries --------------------------------------------------------------------------------------

bool EarleyParser::can_advance() const {
  if (has_pending_lexeme_bytes()) return true;
  const CGrammar& g = *grammar_;
  const Row& r = rows_[num_rows() - 1];
  for (std::uint32_t i = r.item_start; i < r.item_end; ++i) {
    const CSymIdx s = g.rules[items_[i].rhs_ptr()];
    if (s != 0 && (g.symbols[s].is_terminal || g.symbols[s].nested_grammar)) return true;
  }
  return false;
}

std::optional<float> EarleyParser::temperature() const {
  const CGrammar& g = *grammar_;
  const Row& r = rows_[num_rows() - 1];
  float best = -1000.0f;
  for (std::uint32_t i = r.item_start; i < r.item_end; ++i) {
    const CSymIdx s = g.rules[items_[i].rhs_ptr()];
    if (s != 0 && g.symbols[s].is_terminal) best = std::max(best, g.symbols[s].props.temperature);
  }
  if (best >= 1e-8f) return best;
  return std::nullopt;
}

// ---- operations ---------------------------------------------------------------------------------

Result<std::size_t> EarleyParser::apply_token(std::string_view bytes, TokenId tok) {
  auto r = with_lexer([&] { return apply_token_inner(bytes, tok); });
  ++token_index_;
  return r;
}

std::string EarleyParser::force_bytes() {
  if (bytes_.size() != forced_bytes_len_) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::size_t before = bytes_.size() - byte_token_indexes_.size();
    with_lexer([&] { force_bytes_inner(); });
    const std::size_t after = bytes_.size() - byte_token_indexes_.size();
    (*metrics_)[after > before ? ParserMetrics::ForceBytes : ParserMetrics::ForceBytesEmpty].record(elapsed_us(t0));
  }
  return bytes_.substr(byte_token_indexes_.size());
}

LexerStats EarleyParser::lexer_statistics() const {
  std::unique_lock lock(shared_->mu);
  if (!shared_->lexer) throw InternalFailure("assertion failed: shared.lexer_opt.is_some()");
  return shared_->lexer->dfa().stats();
}

std::optional<ParserErrorInfo> EarleyParser::current_error() const {
  std::unique_lock lock(shared_->mu);
  if (!shared_->lexer) throw InternalFailure("assertion failed: shared.lexer_opt.is_some()");
  if (auto e = shared_->lexer->dfa().limit_error()) return ParserErrorInfo{true, *e};
  if (error_text_) return ParserErrorInfo{false, *error_text_};
  return std::nullopt;
}

bool EarleyParser::is_accepting() {
  return with_lexer([&] {
    check_bytes();
    trie_started();
    const bool r = state_is_accepting();
    trie_finished();
    return r;
  });
}

std::size_t EarleyParser::validate_tokens(std::span<const TokenId> tokens) {
  return with_lexer([&] { return validate_tokens_inner(tokens); });
}

bool EarleyParser::scan_end_of_input() {
  return with_lexer([&] {
    check_bytes();
    const bool may_end = has_pending_lexeme_bytes() && lexer_allows_eoi(top().lexer_state);
    const std::size_t len = lexer_stack_.size();
    if (!flush_lexer()) {
      if (lexer_stack_.size() != len) throw InternalFailure("assertion failed: self.lexer_stack.len() == prev_len");
      return false;
    }
    if (may_end) return true;
    if (lexer_stack_.size() == len + 1) eos_on_top_ = true;
    else if (lexer_stack_.size() != len) throw InternalFailure("assertion failed: one end-of-input entry");
    check_bytes();
    return false;
  });
}

Result<void> EarleyParser::rollback(std::size_t n) {
  if (spec().has_stop || spec().has_max_tokens)
    return std::unexpected(QuadrelError(QuadrelError::Kind::Parser,
                                        "rollback not supported with max_tokens=... or stop=... lexemes; suffix=... is OK"));
  return with_lexer([&] { return rollback_inner(n); });
}

Result<void> EarleyParser::rollback_inner(std::size_t n) {
  if (error_text_) return std::unexpected(QuadrelError(QuadrelError::Kind::Parser, "rollback: parser error"));
  check_bytes();
  const std::size_t c = byte_token_indexes_.size();
  if (n > c) return std::unexpected(QuadrelError(QuadrelError::Kind::Parser, fmt::format("rollback: too many bytes {} > {}", n, c)));
  const std::size_t m = c - n;
  byte_token_indexes_.resize(m);
  bytes_.resize(m);
  if (lexer_stack_.size() > m + 1) lexer_stack_.resize(m + 1);
  const std::uint32_t r = top().row_idx;
  row_infos_.resize(std::min<std::size_t>(row_infos_.size(), r + 1));
  token_index_ = byte_token_indexes_.empty() ? 0 : byte_token_indexes_.back();
  forced_bytes_len_ = std::numeric_limits<std::uint64_t>::max();
  eos_on_top_ = false;
  reusable_rows_end_ = r + 1;
  kept_walk_.reset();
  check_bytes();
  return {};
}

EarleyParser EarleyParser::deep_copy() const {
  EarleyParser copy = *this;
  std::unique_lock lock(shared_->mu);
  if (shared_->poisoned) throw InternalFailure("called `Result::unwrap()` on an `Err` value: PoisonError { .. }");
  if (!shared_->lexer) throw InternalFailure("assertion failed: shared.lexer_opt.is_some()");
  copy.shared_ = std::make_shared<SharedLexer>();
  copy.shared_->lexer = std::make_unique<Lexer>(*shared_->lexer);
  copy.shared_->home = shared_->home;
  return copy;
}

// ---- masks ------------------------------------------------------------------------------------------

namespace {

using ByteBits = std::array<std::uint64_t, 2>;

// Per lexer state, the largest set of bytes known to lead to one and the same state that
// continues a lexeme (in the layout of `TokenTrie::bytes_below`: bit 127 only when every byte
// from 0x7F up leads there), and that state. Only transitions already computed count, so asking
// builds no state and spends no fuel. The lexer keeps each answer until more of the state's
// transitions are known: the walks of one step visit many states, and later steps the same.
class UniformSteps {
 public:
  using Step = UniformStep;

  UniformSteps(const RegexVec& d, std::vector<UniformStep>& kept) : d_(d), kept_(kept) {}

  const Step& of(StateID x) {
    static const Step none;
    if (d_.alpha_size() == 0) return none;
    const std::size_t i = x.index();
    if (i >= kept_.size()) kept_.resize(std::max<std::size_t>(d_.num_states(), i + 1));
    const std::uint32_t known = d_.known_transitions(x);
    if (kept_[i].known != known) {
      kept_[i] = compute(x);
      kept_[i].known = known;
    }
    return kept_[i];
  }

  // Whether every node of a subtree `height` levels deep whose bytes are all in `below` is
  // accepted from state `x`, each byte only continuing the lexeme.
  bool accepts_all(StateID x, const ByteBits& below, std::size_t height) { return accepted_levels(x, below, height) == height; }

  // How many levels of a subtree `height` levels deep whose bytes are all in `below` are
  // accepted from state `x`: `height` when every node is, each byte only continuing the lexeme;
  // fewer when the nodes of that many levels are while every byte of the level after is rejected
  // outright (a bounded repetition's count runs out there, so the state that far down neither
  // continues nor ends a lexeme on any of them); none when neither is known.
  std::optional<std::size_t> accepted_levels(StateID x, const ByteBits& below, std::size_t height) {
    for (std::size_t level = 0; level < height; ++level) {
      const Step& s = of(x);
      if ((below[0] & ~s.bytes[0]) == 0 && (below[1] & ~s.bytes[1]) == 0) {
        // A state that steps to itself accepts every level below.
        if (s.next == x) return height;
        x = s.next;
        continue;
      }
      if ((below[0] & ~s.rejected[0]) == 0 && (below[1] & ~s.rejected[1]) == 0) return level;
      return std::nullopt;
    }
    return height;
  }

 private:
  // Per byte class: its bytes in the layout of `TokenTrie::bytes_below` without bit 127, whether
  // it holds a byte from 0x7F up, and how many bytes it holds.
  void index_classes() {
    const vexil::AlphabetInfo& a = d_.alphabet();
    class_bytes_.assign(a.class_count, ByteBits{0, 0});
    class_high_.assign(a.class_count, false);
    class_sizes_.assign(a.class_count, 0);
    for (unsigned b = 0; b < 256; ++b) {
      const std::uint8_t c = a.class_of_byte[b];
      ++class_sizes_[c];
      if (b < 0x7F) {
        class_bytes_[c][b / 64] |= std::uint64_t{1} << (b % 64);
      } else {
        class_high_[c] = true;
      }
    }
  }

  Step compute(StateID x) {
    Step best;
    if (x.is_dead() || x.flag()) return best;
    const std::span<const StateID> row = d_.known_row(x);
    if (row.empty()) return best;
    if (class_bytes_.size() != row.size()) index_classes();
    // Bytes of one class share their transition, so the row is read once per class.
    auto add = [&](ByteBits& to, bool& high, std::size_t c, bool hit) {
      if (hit) {
        to[0] |= class_bytes_[c][0];
        to[1] |= class_bytes_[c][1];
      } else if (class_high_[c]) {
        high = false;
      }
    };
    if (d_.state_desc(x).greedy_accepting.empty()) {
      bool high = true;
      for (std::size_t c = 0; c < row.size(); ++c) add(best.rejected, high, c, row[c].is_dead());
      if (high) best.rejected[1] |= std::uint64_t{1} << 63;
    }
    // The target reached by the most bytes.
    targets_.clear();
    counts_.clear();
    StateID top = StateID::MISSING;
    std::size_t top_count = 0;
    for (std::size_t c = 0; c < row.size(); ++c) {
      const StateID y = row[c];
      if (y.is_dead() || y.flag() || y == StateID::MISSING) continue;
      std::size_t k = 0;
      while (k < targets_.size() && targets_[k] != y) ++k;
      if (k == targets_.size()) {
        targets_.push_back(y);
        counts_.push_back(0);
      }
      counts_[k] += class_sizes_[c];
      if (counts_[k] > top_count) {
        top = y;
        top_count = counts_[k];
      }
    }
    if (top == StateID::MISSING) return best;
    best.next = top;
    bool high = true;
    for (std::size_t c = 0; c < row.size(); ++c) add(best.bytes, high, c, row[c] == top);
    if (high) best.bytes[1] |= std::uint64_t{1} << 63;
    return best;
  }

  const RegexVec& d_;
  std::vector<UniformStep>& kept_;
  std::vector<ByteBits> class_bytes_;
  std::vector<bool> class_high_;
  std::vector<std::uint16_t> class_sizes_;
  std::vector<StateID> targets_;
  std::vector<std::size_t> counts_;
};

// Subtrees smaller than this are walked node by node.
constexpr std::size_t kUniformSkipMin = 4;
// Subtrees smaller than this are neither looked up in nor stored into the lexer's subtree memo.
constexpr std::size_t kMemoMin = 64;
// Below the walk's first level, states are capped at no shorter horizon than this.
constexpr std::uint32_t kDeepHorizonMin = 3;

// Collects the accepted tokens of a walk as runs of node-order positions for the subtrees whose
// walk is still open, and tells which of them met a byte that ended a lexeme (those depend on
// the parser, not only on the lexer state, and are not stored).
class MemoRecorder {
 public:
  MemoRecorder(SubtreeMemo& memo, std::uint32_t slot, const TokenId* base) : memo_(memo), slot_(slot), base_(base) {}

  bool any_open() const { return !open_.empty(); }
  // Whether some open subtree has met no lexeme end yet (only those need the tokens).
  bool recording() const { return open_.size() > pure_from_; }
  // Tokens of positions `begin` .. `end` - 1 were allowed.
  void note(const TokenId* begin, const TokenId* end) {
    if (!recording() || begin == end) return;
    const auto b = static_cast<std::uint32_t>(begin - base_), e = static_cast<std::uint32_t>(end - base_);
    if (runs_.size() > floor_ && runs_.back().end == b) {
      runs_.back().end = e;
    } else {
      runs_.push_back(SubtreeMemo::Run{b, e});
    }
  }
  // The walk below `node` (ending before node index `end`) starts from lexer state `x`.
  void open(std::uint32_t node, std::size_t end, StateID x) {
    open_.push_back(Open{node, end, x, runs_.size()});
    floor_ = runs_.size();
  }
  // A byte ended a lexeme (or completed a token reference) inside every open subtree.
  void parser_step() { pure_from_ = open_.size(); }
  // Closes the subtrees that end at or before node index `i`. A lexer-only subtree inside a
  // lexer-only one waits: the outer one is stored instead if it stays lexer-only, the inner ones
  // if it does not.
  void close_before(std::size_t i, bool store) {
    while (!open_.empty() && open_.back().end <= i) {
      const Open o = open_.back();
      const std::size_t depth = open_.size() - 1;
      const bool pure = depth >= pure_from_;
      open_.pop_back();
      pure_from_ = std::min(pure_from_, open_.size());
      std::size_t inner = waiting_.size();
      while (inner > 0 && waiting_[inner - 1].depth > depth) --inner;
      if (!pure && store)
        for (std::size_t k = inner; k < waiting_.size(); ++k) keep(waiting_[k]);
      waiting_.resize(inner);
      const Waiting w{o.node, o.x, o.runs, runs_.size(), depth};
      if (pure && depth > 0 && depth - 1 >= pure_from_) {
        waiting_.push_back(w);
        floor_ = runs_.size();
      } else if (pure && store) {
        keep(w);
      }
      if (open_.empty()) {
        runs_.clear();
        floor_ = 0;
      }
    }
  }

 private:
  struct Open {
    std::uint32_t node;
    std::size_t end;
    StateID x;
    std::size_t runs;
  };
  struct Waiting {
    std::uint32_t node;
    StateID x;
    std::size_t runs_begin, runs_end, depth;
  };
  void keep(const Waiting& w) {
    memo_.store(slot_, w.x, w.node, std::span<const SubtreeMemo::Run>(runs_).subspan(w.runs_begin, w.runs_end - w.runs_begin));
  }
  SubtreeMemo& memo_;
  std::uint32_t slot_;
  const TokenId* base_;
  std::vector<Open> open_;
  std::vector<SubtreeMemo::Run> runs_;
  std::vector<Waiting> waiting_;
  std::size_t floor_ = 0, pure_from_ = 0;
};

}  // namespace

// The linear pre-order walk of the subtree of `r`: (levels still open, nodes visited). A byte
// that only continues the pending lexeme is pushed here directly; lexeme ends, token references
// and rejections go through the full lexer step. Below a node from whose lexer state every byte
// of the subtree, level by level, only continues the lexeme, every token of the subtree is
// accepted, so the subtree is marked without being walked. Below a node whose subtree was walked
// before from the same lexer state without ending a lexeme, the lexer's memo gives the tokens.
std::pair<std::size_t, std::size_t> EarleyParser::walk_subtree(const lattix::TokenTrie& trie, lattix::TokenSet& mask,
                                                               std::size_t r, std::size_t depth) {
  const auto nodes = trie.nodes();
  const std::size_t e = r + nodes[r].size();
  const TokenId v = trie.vocab_size();
  RegexVec& d = dfa();
  UniformSteps uniform(d, lx().uniform_steps());
  const auto all_tokens = trie.tokens_of_nodes(0, nodes.size());
  // A lexer in its error state rejects everything; its walks are neither served nor stored.
  const std::optional<std::uint32_t> slot = d.alpha_size() != 0 ? lx().memo().trie_slot(trie) : std::nullopt;
  MemoRecorder rec(lx().memo(), slot.value_or(0), all_tokens.data());
  const std::size_t base_depth = lexer_stack_.size();
  // The tokens of subtrees accepted whole or down to a level, and of memo runs, are marked by
  // node-order position relative to the subtree's first one, a range at a time, and set in the
  // mask once at the end from the words touched (`lo` .. `hi`); the tokens of nodes walked one by
  // one are set directly. The scratch words are all zero between walks.
  const std::uint32_t base = trie.position_of_node(r + 1);
  thread_local std::vector<std::uint64_t> scratch;
  thread_local bool scratch_taken = false;
  std::vector<std::uint64_t> own;  // for a walk started while another one on this thread runs
  std::vector<std::uint64_t>& marks = scratch_taken ? own : scratch;
  const std::size_t words = (trie.position_of_node(e) - base + 63) / 64;
  // One word more than the range: a memo bitmap is shifted into place word by word.
  if (marks.size() < words + 1) marks.resize(words + 1, 0);
  std::uint32_t lo = std::numeric_limits<std::uint32_t>::max(), hi = 0;
  auto mark_range = [&](std::uint32_t b, std::uint32_t end) {
    b -= base, end -= base;
    if (b >= end) return;
    const std::uint32_t first = b / 64, last = (end - 1) / 64;
    lo = std::min(lo, first);
    hi = std::max(hi, last + 1);
    set_bit_range(marks.data(), b, end);
  };
  // ORs in the bitmap of positions from `origin` on, a word at a time.
  auto mark_bits = [&](std::uint32_t origin, std::span<const std::uint64_t> bits) {
    if (bits.empty()) return;
    const std::uint32_t rel = origin - base, first = rel / 64, shift = rel % 64;
    const auto n = static_cast<std::uint32_t>(bits.size());
    std::uint64_t* __restrict to = marks.data() + first;
    if (shift == 0) {
      for (std::uint32_t k = 0; k < n; ++k) to[k] |= bits[k];
    } else {
      for (std::uint32_t k = 0; k < n; ++k) {
        to[k] |= bits[k] << shift;
        to[k + 1] |= bits[k] >> (64 - shift);
      }
    }
    lo = std::min(lo, first);
    hi = std::max(hi, std::min(first + n + (shift != 0), static_cast<std::uint32_t>(marks.size())));
  };
  // Zeroes the touched words and gives the scratch back however the walk ends.
  struct Clear {
    std::uint64_t* words;
    const std::uint32_t &lo, &hi;
    bool* taken;
    ~Clear() {
      if (lo < hi) std::fill(words + lo, words + hi, 0);
      if (taken) *taken = false;
    }
  } clear{marks.data(), lo, hi, scratch_taken ? nullptr : &scratch_taken};
  scratch_taken = true;
  auto finish = [&](std::pair<std::size_t, std::size_t> r) {
    if (lo < hi) trie.allow_marked_positions(mask, base + lo * 64, std::span<const std::uint64_t>(marks.data() + lo, hi - lo));
    return r;
  };
  // Accepted nodes without a token would set bit v, which the caller clears anyway.
  auto mark_below = [&](std::size_t i) {
    const std::uint32_t b = trie.position_of_node(i + 1), end = trie.position_of_node(i + nodes[i].size());
    mark_range(b, end);
    rec.note(all_tokens.data() + b, all_tokens.data() + end);
  };
  // Marks the tokens of the nodes at most `levels` levels below `i`, which is `at` levels below
  // the root: the tokens of its subtree of at most `at + levels` bytes.
  auto mark_levels = [&](std::size_t i, std::size_t at, std::size_t levels) {
    if (levels == 0) return;
    const std::uint32_t b = trie.position_of_node(i + 1), end = trie.position_of_node(i + nodes[i].size());
    const std::size_t max_len = at + levels;
    for (std::uint32_t p = b; p < end;) {
      if (!trie.position_fits(p, max_len)) {
        ++p;
        continue;
      }
      std::uint32_t q = p + 1;
      while (q < end && trie.position_fits(q, max_len)) ++q;
      mark_range(p, q);
      rec.note(all_tokens.data() + p, all_tokens.data() + q);
      p = q;
    }
  };
  // Marks the subtree of `i` from the memo when it holds the walk from a state that agrees with
  // the current top state on every byte string the subtree holds: the walks from the positions of
  // a bounded repetition whose remaining count exceeds the subtree's height share one entry.
  auto from_memo = [&](std::size_t i) {
    if (!slot || nodes[i].size() < kMemoMin) return false;
    const StateID key = d.horizon_state(top_lexer_state(), trie.height_below(i));
    const auto hit = lx().memo().find(*slot, key, static_cast<std::uint32_t>(i));
    if (!hit) {
      rec.open(static_cast<std::uint32_t>(i), i + nodes[i].size(), key);
      return false;
    }
    for (const SubtreeMemo::Run& run : hit->runs) {
      mark_range(run.begin, run.end);
      rec.note(all_tokens.data() + run.begin, all_tokens.data() + run.end);
    }
    mark_bits(hit->origin, hit->bits);
    if (rec.recording()) {
      // An enclosing subtree being recorded takes the bitmap's positions as runs.
      for (std::uint32_t k = 0; k < hit->bits.size(); ++k) {
        for (std::uint64_t w = hit->bits[k]; w;) {
          const int b = std::countr_zero(w);
          const int end = b + std::countr_one(w >> b);
          const std::uint32_t p = hit->origin + k * 64;
          rec.note(all_tokens.data() + p + b, all_tokens.data() + p + end);
          w = end == 64 ? 0 : w & (~std::uint64_t{0} << end);
        }
      }
    }
    return true;
  };
  if (nodes[r].size() >= kUniformSkipMin && uniform.accepts_all(top_lexer_state(), trie.bytes_below(r), trie.height_below(r))) {
    mark_below(r);
    return finish({0, 1});
  }
  if (from_memo(r)) return finish({0, 1});
  std::size_t pop = 0, skipped = 0;
  for (std::size_t i = r + 1; i < e;) {
    if (rec.any_open()) rec.close_before(i, d.alpha_size() != 0);
    if (pop) pop_bytes(pop);
    const lattix::TrieNode& n = nodes[i];
    const std::uint8_t b = n.byte();
    const LexerState t = lexer_stack_.back();
    StateID x = d.transition(t.lexer_state, b);
    bool accepted;
    if (!x.is_dead() && !x.flag()) {
      // Below a node only the subtree's height of input is left, so its walk runs from the state
      // shared by every position at least that far from a bound: the states of all positions
      // and paths meet again a few levels above the leaves, where their transitions, uniform
      // steps and memo entries are known. Deeper down the horizon keeps a floor, so that short
      // counts such as a four-digit escape are not copied for the last levels.
      if (n.size() > 1) {
        const std::uint32_t h = trie.height_below(i);
        x = d.horizon_state(x, lexer_stack_.size() == base_depth ? h : std::max(h, kDeepHorizonMin));
      }
      lexer_stack_.push_back(LexerState{t.row_idx, x, b});
      accepted = true;
    } else if (x.is_dead() && !lx().first_bytes().contains(b)) {
      accepted = false;
    } else {
      const StepOutcome o = lexer_step(t.lexer_state, b);
      if (o.kind != StepOutcome::Rejected) rec.parser_step();
      accepted = act(o, b);
    }
    if (!accepted) {
      skipped += n.size() - 1;
      pop = n.num_parents() - 1;
      i += n.size();
      continue;
    }
    if (const auto tok = n.token_id()) {
      mask.allow(*tok);
      if (rec.recording()) {
        const std::uint32_t own = trie.position_of_node(i);
        rec.note(all_tokens.data() + own, all_tokens.data() + own + 1);
      }
    } else {
      mask.allow(v);
    }
    // The subtree is marked whole when every level of it is accepted, else from the memo, else
    // down to the level after which every byte is rejected.
    const std::optional<std::size_t> levels = n.size() >= kUniformSkipMin && !x.is_dead() && !x.flag()
                                                  ? uniform.accepted_levels(x, trie.bytes_below(i), trie.height_below(i))
                                                  : std::nullopt;
    bool marked = levels && *levels == trie.height_below(i);
    if (marked) {
      mark_below(i);
    } else if (n.size() >= kMemoMin && from_memo(i)) {
      marked = true;
    } else if (levels) {
      mark_levels(i, depth + (lexer_stack_.size() - base_depth), *levels);
      marked = true;
    }
    if (marked) {
      skipped += n.size() - 1;
      pop = n.num_parents();
      i += n.size();
      continue;
    }
    pop = n.size() == 1 ? n.num_parents() : 0;
    ++i;
  }
  rec.close_before(e, d.alpha_size() != 0);
  return finish({pop, nodes[r].size() - skipped});
}

void trie_walk_below_prefix(const lattix::TokenTrie& trie, EarleyParser& p, lattix::TokenSet& mask, std::string_view start) {
  const TokenId v = trie.vocab_size();
  if (!start.empty()) {
    std::size_t node = lattix::TokenTrie::root();
    for (char c : start) {
      const auto next = trie.child_at_byte(node, static_cast<unsigned char>(c));
      if (!next) break;
      node = *next;
      if (auto t = trie.node(node).token_id()) mask.allow(*t);
    }
    mask.disallow(v);
  }
  const auto r = trie.child_at_bytes(lattix::TokenTrie::root(), start);
  if (!r) return;
  p.check_bytes();
  p.trie_started();
  const auto [pop, walked] = p.walk_subtree(trie, mask, *r, start.size());
  if (start.empty()) p.pop_bytes(pop);
  p.trie_finished();
  p.stats_mut().trie_nodes_walked += walked;
  mask.disallow(v);
}

namespace {

// Short tokens are at most this many bytes when the longer ones are few (at most one in 256 of
// the vocabulary, or 64); none when no such length below the longest token exists.
std::optional<std::uint32_t> short_token_len(const lattix::TokenTrie& trie) {
  const std::size_t longest = trie.max_token_len();
  std::vector<std::size_t> of_len(longest + 1, 0);
  for (TokenId t = 0; t < trie.vocab_size(); ++t) ++of_len[std::min(trie.token_len(t), longest)];
  const std::size_t allowed = std::max<std::size_t>(64, trie.vocab_size() / 256);
  std::size_t at_least = 0;
  for (std::size_t len = longest; len >= 8; --len) {
    at_least += of_len[len];
    if (at_least <= allowed) continue;
    if (len == longest) return std::nullopt;
    return static_cast<std::uint32_t>(len);
  }
  return std::nullopt;
}

}  // namespace

TrieBiasComputer::TrieBiasComputer(lattix::TokEnvHandle env) : env_(std::move(env)) {
  const lattix::TokenTrie& trie = env_->trie();
  const auto len = short_token_len(trie);
  if (!len) return;
  auto shorter = trie.alloc_token_set();
  auto longer = trie.alloc_token_set();
  for (TokenId t = 0; t < trie.vocab_size(); ++t) (trie.token_len(t) <= *len ? shorter : longer).allow(t);
  auto s = trie.filter_by_token_set(shorter);
  auto l = trie.filter_by_token_set(longer);
  if (!s || !l) return;
  short_ = std::move(*s);
  long_ = std::move(*l);
  short_len_ = *len;
}

lattix::TokenSet TrieBiasComputer::compute_bias(EarleyParser& parser, std::string_view start) const {
  auto mask = env_->trie().alloc_token_set();
  if (!start.empty() || !short_) {
    trie_walk_below_prefix(env_->trie(), parser, mask, start);
    return mask;
  }
  parser.walk_trie_kept(*short_, short_len_, mask);
  trie_walk_below_prefix(*long_, parser, mask, start);
  return mask;
}

void EarleyParser::walk_trie_kept(const lattix::TokenTrie& trie, std::uint32_t horizon, lattix::TokenSet& mask) {
  const StateID key = dfa().horizon_state(top().lexer_state, horizon);
  const bool pending = has_pending_lexeme_bytes();
  if (kept_walk_ && kept_trie_ == &trie && kept_walk_->lexer_state == key && kept_walk_->row_idx == top().row_idx &&
      kept_walk_->pending == pending) {
    mask.or_with(kept_walk_->mask);
    return;
  }
  auto part = trie.alloc_token_set();
  trie_walk_below_prefix(trie, *this, part, "");
  mask.or_with(part);
  if (error_text_) return;
  kept_walk_ = CachedMask{std::move(part), key, top().row_idx, pending};
  kept_trie_ = &trie;
}

lattix::TokenSet EarleyParser::compute_bias(const BiasComputer& computer, std::string_view start) {
  return with_lexer([&] {
    const auto t0 = std::chrono::steady_clock::now();
    auto finish = [&](lattix::TokenSet mask) {
      const std::uint64_t us = elapsed_us(t0);
      stats_.compute_time_us += us;
      (*metrics_)[ParserMetrics::ComputeBias].record(us);
      return mask;
    };
    const bool pending = has_pending_lexeme_bytes();
    // No token is longer than the trie is deep, so states that agree on inputs that long give the
    // same mask: the positions deep inside a long bounded string share one.
    const auto depth = static_cast<std::uint32_t>(std::min<std::size_t>(computer.trie().max_token_len(), 0xFFFFFFFEu));
    const StateID key = dfa().horizon_state(top().lexer_state, depth);
    if (start.empty() && cached_mask_ && cached_mask_->lexer_state == key && cached_mask_->row_idx == top().row_idx &&
        cached_mask_->pending == pending)
      return finish(cached_mask_->mask);
    if (dfa().alpha_size() != 0) {
      dfa().set_fuel(limits_.lexer_fuel_per_step);
      dfa().set_max_states(limits_.lexer_state_limit);
    }
    item_budget_end_ = stats_.all_items + limits_.items_per_step;
    lattix::TokenSet mask = computer.compute_bias(*this, start);
    if (stats_.all_items > item_budget_end_ && !error_text_)
      error_text_ = fmt::format("Too many items (limit {}; {}); try avoiding single-byte/short lexemes", limits_.items_per_step,
                                "mask");
    item_budget_end_ = std::numeric_limits<std::uint64_t>::max();
    stats_.lexer_cost = dfa().exprs().cost();
    if (marker_byte_token_) mask.disallow(*marker_byte_token_);
    if (start.empty()) {
      check_bytes();
      trie_started();
      if (flush_lexer()) {
        const StateDesc& d = dfa().state_desc(top().lexer_state);
        for (std::size_t l = 0; l < spec().lexemes().size(); ++l) {
          if (!d.possible.contains(static_cast<TokenId>(l))) continue;
          for (const auto& [a, b] : spec().lexeme(static_cast<LexemeIdx>(l)).token_ranges) mask.allow_range(a, b);
        }
      }
      trie_finished();
      const lattix::TokenTrie& trie = computer.trie();
      const TokenId eos = trie.info().eos_id;
      if (eos < trie.vocab_size() && pending && lexer_allows_eoi(top().lexer_state)) mask.allow(eos);
      cached_mask_ = CachedMask{mask, key, top().row_idx, pending};
    }
    return finish(std::move(mask));
  });
}

// ---- token healing ----------------------------------------------------------------------------------

std::pair<std::size_t, std::size_t> EarleyParser::chop_tokens(const lattix::TokenTrie& trie, std::span<const TokenId> tokens,
                                                              std::size_t start) {
  if (start > tokens.size()) throw InternalFailure("assertion failed: start <= tokens.len()");
  tokens = tokens.subspan(start);
  return with_lexer([&]() -> std::pair<std::size_t, std::size_t> {
    const std::size_t take = std::min<std::size_t>(4, tokens.size());
    const std::string b = trie.decode_raw(tokens.subspan(tokens.size() - take));
    auto has_valid_extensions = [&](std::string_view s) {
      const auto r = trie.child_at_bytes(lattix::TokenTrie::root(), s);
      if (!r) return false;
      check_bytes();
      trie_started();
      const auto nodes = trie.nodes();
      const std::size_t e = *r + nodes[*r].size();
      std::size_t pop = 0;
      bool found = false;
      for (std::size_t i = *r + 1; i < e;) {
        if (pop) pop_bytes(pop);
        const lattix::TrieNode& n = nodes[i];
        if (!try_push_byte(n.byte())) {
          pop = n.num_parents() - 1;
          i += n.size();
          continue;
        }
        if (n.token_id()) {
          found = true;
          break;
        }
        pop = n.size() == 1 ? n.num_parents() : 0;
        ++i;
      }
      trie_finished();
      return found;
    };
    std::size_t L = 0;
    for (std::size_t len = std::min(b.size(), trie.max_token_len()); len >= 1; --len)
      if (has_valid_extensions(std::string_view(b).substr(b.size() - len))) {
        L = len;
        break;
      }
    if (L == 0) return {0, 0};
    std::size_t sum = 0, count = 0;
    for (std::size_t i = tokens.size(); i > 0 && sum < L; --i) {
      sum += trie.token_len(tokens[i - 1]);
      ++count;
    }
    if (sum < L) throw InternalFailure("internal error: entered unreachable code");
    return {count, sum};
  });
}

std::vector<TokenId> tokenize_with_greedy_fallback(const lattix::TokenTrie& trie,
                                                   const std::function<std::vector<TokenId>(std::string_view)>& tokenize,
                                                   std::string_view s) {
  if (vantro::utf8::is_valid(s)) return tokenize(s);
  std::vector<TokenId> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t run_start = i;
    std::size_t bad = 0;
    while (i < s.size()) {
      const auto sc = vantro::utf8::scan_char(s.substr(i));
      if (sc.complete) {
        i += sc.valid;
        continue;
      }
      bad = std::max<std::size_t>(sc.valid, 1);
      break;
    }
    if (i > run_start) {
      auto t = tokenize(s.substr(run_start, i - run_start));
      out.insert(out.end(), t.begin(), t.end());
    }
    if (bad) {
      auto g = trie.greedy_tokenize(s.substr(i, bad));
      out.insert(out.end(), g.begin(), g.end());
      i += bad;
    }
  }
  return out;
}

}  // namespace quadrel
