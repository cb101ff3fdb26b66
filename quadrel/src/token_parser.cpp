// The token parser: creation from a grammar request, masks and stop detection, token
// consumption with backtracking, fast-forward tokens, validation and rollback.
#include "quadrel/token_parser.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vantro/base/saturating.hpp"
#include "vantro/base/try.hpp"
#include "vantro/base/utf8.hpp"

namespace quadrel {

namespace {

// Every message built with this helper carries the Parser kind.
QuadrelError parser_error(std::string text) { return QuadrelError(QuadrelError::Kind::Parser, std::move(text)); }

// Invalid UTF-8 is replaced by maximal subparts. If conversion still fails, log text falls back to
// an empty string.
std::string lossy(std::string_view s) {
  auto r = vantro::utf8::to_valid(s, vantro::utf8::Policy::ReplaceMaximalSubpart);
  return r ? *r : std::string();
}

// Lists raw byte values, e.g. "A\n" becomes "[65, 10]".
std::string byte_list(std::string_view s) {
  std::vector<unsigned> v;
  for (unsigned char c : s) v.push_back(c);
  return fmt::format("[{}]", fmt::join(v, ", "));
}

std::string id_list(std::span<const TokenId> ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

// Maps a failure caught by guard. Out-of-memory keeps its own error, and anything else becomes an
// Internal error prefixed "panic:".
QuadrelError panic_error(const vantro::base::Failure& f) {
  if (f.kind == vantro::base::Failure::Kind::OutOfMemory) return QuadrelError::out_of_memory();
  return QuadrelError(QuadrelError::Kind::Internal, fmt::format("panic: {}", f.what.empty() ? "unknown failure" : f.what));
}

// Every end-of-sequence token of `trie` lies inside its vocabulary.
Result<void> check_eos_tokens(const lattix::TokenTrie& trie) {
  // The first end-of-sequence id that is not below vocab_size is reported, and later ones are not
  // checked.
  for (TokenId e : trie.eos_tokens())
    if (e >= trie.vocab_size())
      return std::unexpected(parser_error(fmt::format(
          "end-of-sequence token {} is outside the vocabulary of {} tokens; give an id below the vocabulary size", e,
          trie.vocab_size())));
  return {};
}

// Runs body under vantro's guard, so a failure inside it comes back as an unexpected error of the
// body's Result type.
template <class F>
auto guarded(F&& body) {
  return vantro::base::guard([](const vantro::base::Failure& f) { return std::unexpected(panic_error(f)); },
                             std::forward<F>(body));
}

}  // namespace

// ---- context and creation ---------------------------------------------------------------------

Result<std::shared_ptr<ParserContext>> ParserContext::create(lattix::TokEnvHandle env, InferenceCapabilities caps,
                                                             std::shared_ptr<const BiasComputer> bias,
                                                             std::vector<std::string> slices) {
  // A null environment is rejected before the trie is read.
  if (!env) return std::unexpected(QuadrelError(QuadrelError::Kind::Internal, "a parser context needs a token environment"));
  VANTRO_TRY(check_eos_tokens(env->trie()));
  auto ctx = std::make_shared<ParserContext>();
  ctx->tok_env = env;
  // Without a supplied bias computer, one built over the same environment is used.
  ctx->bias = bias ? std::move(bias) : std::make_shared<TrieBiasComputer>(env);
  ctx->slices = std::move(slices);
  ctx->metrics = std::make_shared<ParserMetrics>();
  ctx->grammars = std::make_shared<GrammarCache>(env);
  ctx->inference_caps = caps;
  return ctx;
}

// Each parser gets a fresh log sink with the context's levels, but shares the context's metrics
// and grammar cache.
Result<TokenParser> TokenParser::from_grammar_with_context(const ParserContext& ctx, TopLevelGrammar grammar) {
  LogSink log;
  log.buffer_level = ctx.buffer_log_level;
  log.stderr_level = ctx.stderr_log_level;
  return from_init(ctx.tok_env, ctx.bias, ctx.slices, ctx.metrics, std::move(grammar), std::move(log), ctx.inference_caps,
                   ctx.limits, ctx.grammars.get());
}

Result<TokenParser> TokenParser::from_init(lattix::TokEnvHandle env, std::shared_ptr<const BiasComputer> bias,
                                           std::vector<std::string> slices, std::shared_ptr<ParserMetrics> metrics,
                                           TopLevelGrammar grammar, LogSink logger, InferenceCapabilities caps,
                                           EarleyLimits limits, GrammarCache* grammars) {
  return guarded([&]() -> Result<TokenParser> {
    // Together these two checks make backtrack imply ff_tokens, which in turn implies canonical
    // tokenization.
    if (caps.ff_tokens && !env->canonical_tokenization())
      return std::unexpected(parser_error("ff_tokens requires canonical tokenization"));
    if (caps.backtrack && !caps.ff_tokens) return std::unexpected(parser_error("backtrack requires ff_tokens"));
    const lattix::TokenTrie& trie = env->trie();
    VANTRO_TRY(check_eos_tokens(trie));
    const auto t0 = std::chrono::steady_clock::now();
    const std::optional<std::uint64_t> max_tokens = grammar.max_tokens;
    // The compile log and the first lexer's statistics belong to a fresh compilation.
    if (grammars && (grammars->env() != env || logger.level() >= 2)) grammars = nullptr;
    std::string key;
    std::shared_ptr<GrammarCacheEntry> entry;
    if (grammars) {
      // The key covers grammar, limits and slices, so a hit reuses a grammar compiled under the
      // same settings.
      key = GrammarCache::key_of(grammar, limits, slices);
      entry = grammars->find(key);
    }
    std::optional<EarleyParser> made;
    if (entry) {
      VANTRO_TRY_ASSIGN(made, EarleyParser::create(env, entry->grammar(), limits, metrics, entry));
    } else {
      VANTRO_TRY_ASSIGN(auto cg, compile_top_level_grammar(std::move(grammar), env, logger, limits, slices));
      VANTRO_TRY_ASSIGN(made, EarleyParser::create(env, cg, limits, metrics));
      if (grammars) {
        // Kept lexers leave at least three quarters of the state limit to each request.
        auto fresh = std::make_shared<GrammarCacheEntry>(std::move(cg), made->limits().initial_lexer_fuel,
                                                         limits.lexer_state_limit / 4);
        // insert returns whatever entry ends up under the key. The parser keeps its lexer in the
        // cache only when its own fresh entry was the one stored.
        if (grammars->insert(key, fresh) == fresh) made->keep_lexer_in(fresh);
      }
    }
    EarleyParser p = std::move(*made);
    TokenParser tp(std::move(p));
    tp.logger_ = std::move(logger);
    tp.eos_tokens_.assign(trie.eos_tokens().begin(), trie.eos_tokens().end());
    tp.mask_start_ = t0;
    tp.limits_ = limits;
    tp.bias_ = bias ? std::move(bias) : std::make_shared<TrieBiasComputer>(env);
    tp.env_ = std::move(env);
    tp.metrics_ = std::move(metrics);
    // With no max_tokens the budget is the largest uint64, which consume_token counts down by one
    // per call.
    tp.max_tokens_total_ = max_tokens.value_or(std::numeric_limits<std::uint64_t>::max());
    tp.caps_ = caps;
    return tp;
  });
}

void TokenParser::info(std::string_view text) { logger_.write_info(text); }

// Each sink receives the warning only if its own level is at least 1.
void TokenParser::warn(std::string_view text) {
  if (logger_.level() < 1) return;
  const std::string line = fmt::format("Warning: {}", text);
  if (logger_.buffer_level >= 1) logger_.buffer += line;
  if (logger_.stderr_level >= 1) std::fwrite(line.data(), 1, line.size(), stderr);
}

// Only the first call does anything: it logs the initial lexer cost when verbose and clears
// is_fresh_.
void TokenParser::start_without_prompt() {
  if (!is_fresh_) return;
  if (logger_.level() >= 2) info(fmt::format("initial lexer cost: {} (no prompt)\n", parser_.lexer_statistics().display()));
  is_fresh_ = false;
}

// The shared precondition for masking, consuming, validating and rolling back is that the parser
// has started and no stop reason is set.
Result<void> TokenParser::check_initialized(std::string_view label) const {
  if (is_fresh_) return std::unexpected(parser_error(fmt::format("process_prompt() not called in {}", label)));
  if (stop_reason_ != StopReason::NotStopped)
    return std::unexpected(
        parser_error(fmt::format("parser stopped in {}; {}", label, error_message_ ? *error_message_ : "no error message")));
  return {};
}

// An empty message records only the reason, leaving any earlier message in place and writing no
// warning.
QuadrelError TokenParser::stop(std::string_view message, StopReason reason) {
  if (!message.empty()) {
    error_message_ = std::string(message);
    warn(fmt::format("{}; stopping\n", message));
  }
  stop_reason_ = reason;
  return stop_error();
}

QuadrelError TokenParser::stop_error() const {
  return parser_error(error_message_ ? *error_message_ : std::string(stop_reason_text(stop_reason_)));
}

std::string TokenParser::dump_state() const {
  const lattix::TokenTrie& trie = env_->trie();
  return fmt::format("Tokens: {}\n{} tokens, {} bytes; grm_prefix: {}\nFlags:{}{}\nParser: {}\nStop: {}\nError: {}",
                     trie.describe_tokens(output_tokens_, true), output_tokens_.size(), output_bytes_.size(), lossy(grm_prefix_),
                     had_backtrack_ ? " had_backtrack" : "", had_rollback_ ? " had_rollback" : "", parser_.stats().display(),
                     stop_reason_text(stop_reason_), error_message_ ? *error_message_ : "None");
}

// Members are copied as the copy constructor does, and then the Earley parser is replaced by its
// deep_copy so the clone advances independently.
TokenParser TokenParser::deep_clone() const {
  TokenParser copy = *this;
  copy.parser_ = parser_.deep_copy();
  return copy;
}

// Only with detailed_errors does the message embed the state dump and grammar description.
std::string augment_error_with_state(const TokenParser& p, const QuadrelError& e) {
  if (p.limits().detailed_errors)
    return fmt::format("{}\n<state>\n{}\n</state><grammar>\n{}\n</grammar>", e.display(), p.dump_state(), p.grammar_description());
  return fmt::format("{}\n<non-verbose/>", e.display());
}

// ---- masks and stops --------------------------------------------------------------------------

bool TokenParser::forcing_allowed() const { return !parser_.grammar().lexer_spec.no_forcing && env_->canonical_tokenization(); }

// These are the bytes the Earley parser holds beyond those covered by output tokens.
std::string TokenParser::pending_forced_bytes() const { return parser_.bytes().substr(parser_.covered_bytes()); }

// The result is memoized until consume_token or rollback resets it. Accepting needs the grammar
// prefix passed, every parser byte covered by tokens, and the Earley parser accepting.
bool TokenParser::accepting_cached() {
  if (!accepting_)
    accepting_ = output_bytes_.size() >= grm_prefix_.size() && parser_.covered_bytes() == parser_.bytes().size() &&
                 parser_.is_accepting();
  return *accepting_;
}

bool TokenParser::is_accepting() { return accepting_cached(); }

Result<lattix::TokenSet> TokenParser::compute_mask() {
  mask_start_ = std::chrono::steady_clock::now();
  // The destructor records mask time on every return path, including errors and the forced-token
  // early return.
  struct RecordTimer {
    TokenParser& tp;
    ~RecordTimer() { (*tp.metrics_)[ParserMetrics::ComputeMask].record(elapsed_us(tp.mask_start_)); }
  } record{*this};
  VANTRO_TRY(check_initialized("compute_mask"));
  info("compute_mask\n");
  std::string prefix;
  // When forcing is not allowed, the mask is computed after the bytes already pending in the
  // parser.
  if (!forcing_allowed()) {
    prefix = pending_forced_bytes();
  } else {
    FfPair ff;
    // A result left by compute_ff_tokens is used once and then dropped, so the bytes are not
    // forced twice.
    if (ff_cache_) {
      ff = std::move(*ff_cache_);
      ff_cache_.reset();
    } else {
      ff = forced_tokens();
    }
    // When tokens are forced, the mask is just the first of them, and the bias computer is never
    // run.
    if (!ff.tokens.empty()) {
      info(fmt::format("forcing ff_token by mask: {}\n", ff.tokens[0]));
      last_step_stats_ = EarleyStats{};
      return env_->trie().singleton_token_set(ff.tokens[0]);
    }
    prefix = std::move(ff.bytes);
  }
  const EarleyStats before = parser_.stats();
  lattix::TokenSet mask = parser_.compute_bias(*bias_, prefix);
  last_step_stats_ = parser_.stats().delta(before);
  // Errors the Earley parser holds after computing the bias stop the token parser, split into
  // lexer and parser causes.
  if (auto err = parser_.current_error()) {
    if (err->lexer) return std::unexpected(stop(fmt::format("lexer error: {}", err->message), StopReason::LexerTooComplex));
    return std::unexpected(stop(fmt::format("parser error: {}", err->message), StopReason::ParserTooComplex));
  }
  const bool acc = accepting_cached();
  // End-of-sequence tokens are allowed only while accepting. Entries equal to 0xFFFFFFFF or
  // outside the vocabulary are skipped.
  if (acc)
    for (TokenId e : eos_tokens_)
      if (e != 0xFFFFFFFFu && e < env_->trie().vocab_size()) mask.allow(e);
  if (logger_.level() >= 2) {
    info(fmt::format("step-stats: {}us; {} lex fuel; {} items; {}\n", elapsed_us(mask_start_), last_step_stats_.lexer_cost,
                     last_step_stats_.all_items, parser_.lexer_statistics().display()));
    info(fmt::format("bias: (pref: {}; accpt: {}; temp: {:.3}) {}\n", lossy(prefix), acc, parser_.temperature().value_or(0.0f),
                     env_->trie().describe_token_set(mask)));
  }
  // This stop carries no message. Constraint::compute_mask treats the NoExtensionBias reason as an
  // end rather than an error.
  if (mask.is_zero()) {
    info("no tokens allowed, stopping\n");
    return std::unexpected(stop("", StopReason::NoExtensionBias));
  }
  return mask;
}

// The parser is done when it is accepting and either the last token was end-of-sequence or it
// cannot advance. empty_prefix and lexer_bytes are only logged.
bool TokenParser::check_stop() {
  const bool empty_prefix = output_bytes_.size() >= grm_prefix_.size() && parser_.covered_bytes() == parser_.bytes().size();
  const bool eos = !output_tokens_.empty() &&
                   std::find(eos_tokens_.begin(), eos_tokens_.end(), output_tokens_.back()) != eos_tokens_.end();
  const bool lexer_bytes = parser_.has_pending_lexeme_bytes();
  const bool accept = accepting_cached();
  const bool can_advance = parser_.can_advance();
  // done sets only the stop reason and leaves error_message_ empty.
  const bool done = accept && (eos || !can_advance);
  info(fmt::format("parser_done: {}; lexer_bytes: {}; can_advance: {} (eos:{}); accept: {}; empty_token_prefix: {}\n", done,
                   lexer_bytes, can_advance, eos, accept, empty_prefix));
  if (!done) return false;
  info(fmt::format("only eos token allowed, stopping; accepting: {}\n", accept));
  stop_reason_ = eos ? StopReason::EndOfSentence : StopReason::NoExtension;
  return true;
}

// ---- consumption --------------------------------------------------------------------------------

Result<std::size_t> TokenParser::consume_token(TokenId t) {
  // Returns how many output tokens were removed for backtracking, where 0 means none.
  VANTRO_TRY(check_initialized("consume_token"));
  // The budget is checked before it is decremented, so exactly max_tokens calls succeed.
  if (max_tokens_total_ == 0) return std::unexpected(stop("max_tokens_total reached", StopReason::MaxTokensTotal));
  --max_tokens_total_;
  const lattix::TokenTrie& trie = env_->trie();
  // An end-of-sequence token is taken silently if the parser scans end of input. If the parser is
  // accepting, the token is recorded without any bytes. Otherwise it falls through and its bytes
  // are applied like any token.
  if (std::find(eos_tokens_.begin(), eos_tokens_.end(), t) != eos_tokens_.end()) {
    if (parser_.scan_end_of_input()) {
      info("consume_token: scanned eos_token\n");
      return 0;
    }
    const bool acc = accepting_cached();
    info(fmt::format("consume_token: eos_token not eaten by parser; accept={}\n", acc));
    if (acc) {
      output_tokens_.push_back(t);
      return 0;
    }
  }
  // Cached acceptance and forced tokens are cleared because the state is about to change.
  accepting_.reset();
  ff_cache_.reset();
  if (t >= trie.vocab_size()) return std::unexpected(stop(fmt::format("token id {} out of range", t), StopReason::InternalError));
  output_tokens_.push_back(t);
  const std::string bytes = trie.decode_raw(std::span<const TokenId>(&t, 1));
  info(fmt::format("consume_token: {} {} prefix={}\n", t, trie.describe_token(t), 0));
  if (auto err = parser_.current_error()) {
    if (err->lexer) return std::unexpected(stop(fmt::format("lexer error: {}", err->message), StopReason::LexerTooComplex));
    return std::unexpected(stop(fmt::format("parser error: {}", err->message), StopReason::ParserTooComplex));
  }
  auto applied = parser_.apply_token(bytes, t);
  if (!applied) return std::unexpected(stop(fmt::format("Parser Error: {}", applied.error().display()), StopReason::ParserTooComplex));
  output_bytes_ += bytes;
  std::size_t b = *applied;
  if (b == 0) return 0;
  had_backtrack_ = true;
  // Tokens are popped from the end until the b backtracked bytes are covered. The surplus is the
  // part of the oldest popped token beyond b. For example, with b=3 and last tokens of lengths 4
  // then 2, left goes 3→1→-3, so k=2, surplus=3 and cut=6.
  std::int64_t left = static_cast<std::int64_t>(b);
  std::size_t k = 0;
  for (std::size_t i = output_tokens_.size(); i > 0 && left > 0; --i) {
    left -= static_cast<std::int64_t>(trie.token_len(output_tokens_[i - 1]));
    ++k;
  }
  const std::size_t surplus = left < 0 ? static_cast<std::size_t>(-left) : 0;
  const std::size_t cut = std::min(output_bytes_.size(), b + surplus);
  info(fmt::format("backtrack: {} tokens / {}+{} bytes (deletes: {})\n", k, b, surplus,
                   lossy(std::string_view(output_bytes_).substr(output_bytes_.size() - cut))));
  output_bytes_.resize(output_bytes_.size() - cut);
  // Only with the backtrack capability are the surplus bytes uncovered in the parser and k
  // reported. Otherwise the tokens are still removed, but 0 is returned.
  if (caps_.backtrack) {
    parser_.uncover_bytes(surplus);
    output_tokens_.resize(output_tokens_.size() - k);
    return k;
  }
  warn(fmt::format("can't backtrack over {}; this may confuse the model\n",
                   trie.describe_tokens(std::span<const TokenId>(output_tokens_).subspan(output_tokens_.size() - k), true)));
  output_tokens_.resize(output_tokens_.size() - k);
  return 0;
}

// Re-tokenizes the last output token together with newly forced bytes, so forced bytes that merge
// into that token are handled.
TokenParser::FfPair TokenParser::forced_tokens() {
  const lattix::TokenTrie& trie = env_->trie();
  std::vector<TokenId> existing;
  std::string prefix;
  if (!output_tokens_.empty()) {
    existing.push_back(output_tokens_.back());
    prefix = trie.decode_raw(existing);
  }
  const std::size_t p0 = prefix.size();
  if (forcing_allowed()) parser_.force_bytes();
  prefix += pending_forced_bytes();
  // If nothing new was forced, both the token list and the byte prefix are empty.
  if (prefix.size() <= p0) return {};
  const std::string new_bytes = prefix.substr(p0);
  // Without canonical tokenization, the forced bytes only become the mask prefix.
  if (!env_->canonical_tokenization()) {
    info(fmt::format("not-forcing {} bytes\n", prefix.size()));
    return {{}, new_bytes};
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto [tokens, fixed] = env_->tokenize_bytes_marker(prefix);
  // If the joint tokenization does not begin with the existing token, only the new bytes are
  // tokenized, and the existing token is no longer part of the result.
  if (!std::equal(existing.begin(), existing.end(), tokens.begin(), tokens.begin() + std::min(tokens.size(), existing.size())) ||
      tokens.size() < existing.size()) {
    info(fmt::format("re-tokenizing without prefix: {}; because we got {}\n", trie.describe_tokens(existing, true),
                     trie.describe_tokens(tokens, true)));
    std::tie(tokens, fixed) = env_->tokenize_bytes_marker(new_bytes);
    info(fmt::format("re-tokenized: {} from: {}\n", trie.describe_tokens(tokens, true), byte_list(new_bytes)));
    existing.clear();
  } else {
    // The existing token always counts as fixed.
    fixed = std::max(fixed, existing.size());
  }
  // chop_tokens yields c trailing tokens to drop and cb trailing bytes to hand back as the prefix.
  // The removal that follows uses these values as they stand.
  const auto [c, cb] = parser_.chop_tokens(trie, tokens, fixed);
  info(fmt::format("tokenize -> {}; chop: {} tokens, {} bytes\n", trie.describe_tokens(tokens, true), c, cb));
  if (tokens.size() >= c) tokens.resize(tokens.size() - c);
  // Strips the existing token so that only newly forced tokens are returned.
  tokens.erase(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(std::min(existing.size(), tokens.size())));
  info(fmt::format("forced: {} bytes:{} tokens:{}\n", trie.describe_tokens(tokens, true), byte_list(new_bytes), id_list(tokens)));
  std::string rest = prefix.substr(prefix.size() - std::min(cb, prefix.size()));
  (*metrics_)[ParserMetrics::TokenizeFf].record(elapsed_us(t0));
  if (tokens.empty()) {
    info(fmt::format("no fixed tokens; prefix len {}\n", cb));
    return {{}, std::move(rest)};
  }
  info(fmt::format("fixed_tokens: {}; prefix len {}\n", trie.describe_tokens(tokens, true), cb));
  return {std::move(tokens), std::move(rest)};
}

std::vector<TokenId> TokenParser::compute_ff_tokens() {
  FfPair ff = forced_tokens();
  // The result is cached only when forcing is allowed, which matches the only branch of
  // compute_mask that reads the cache.
  if (forcing_allowed()) ff_cache_ = ff;
  return ff.tokens;
}

// Each forced token is consumed in order, and any backtrack it triggers counts as an internal
// error.
Result<std::vector<TokenId>> TokenParser::consume_ff_tokens() {
  std::vector<TokenId> ff = compute_ff_tokens();
  for (TokenId t : ff) {
    VANTRO_TRY_ASSIGN(std::size_t back, consume_token(t));
    if (back != 0)
      return std::unexpected(stop(fmt::format("backtrack required after ff_token: {}", t), StopReason::InternalError));
  }
  return ff;
}

Result<std::size_t> TokenParser::validate_tokens_raw(std::span<const TokenId> tokens) {
  // A stopped parser validates nothing and reports 0 without error.
  if (stop_reason_ != StopReason::NotStopped) return 0;
  VANTRO_TRY(check_initialized("validate_tokens_raw"));
  if (tokens.empty()) return 0;
  for (TokenId t : tokens)
    if (t >= env_->trie().vocab_size())
      return std::unexpected(stop(fmt::format("token id {} out of range", t), StopReason::InternalError));
  return parser_.validate_tokens(tokens);
}

Result<void> TokenParser::rollback(std::size_t n) {
  if (n == 0) return {};
  if (n > output_tokens_.size())
    return std::unexpected(parser_error(fmt::format("rollback: {} > {}", n, output_tokens_.size())));
  // Stops caused by reaching the end are cleared, so rolling back can resume generation. Any other
  // stop reason makes check_initialized fail.
  if (stop_reason_ == StopReason::NoExtension || stop_reason_ == StopReason::NoExtensionBias ||
      stop_reason_ == StopReason::EndOfSentence)
    stop_reason_ = StopReason::NotStopped;
  VANTRO_TRY(check_initialized("rollback"));
  had_rollback_ = true;
  const lattix::TokenTrie& trie = env_->trie();
  std::uint64_t r = 0;
  // End-of-sequence tokens are skipped here because they may have been recorded without adding
  // bytes.
  for (std::size_t i = output_tokens_.size() - n; i < output_tokens_.size(); ++i)
    if (std::find(eos_tokens_.begin(), eos_tokens_.end(), output_tokens_[i]) == eos_tokens_.end())
      r += trie.token_len(output_tokens_[i]);
  if (r > output_bytes_.size())
    return std::unexpected(parser_error(fmt::format("rollback bytes: {} > {}", r, output_bytes_.size())));
  VANTRO_TRY(parser_.rollback(r));
  // The token budget is given back, saturating at the maximum.
  max_tokens_total_ = vantro::base::saturating_add(max_tokens_total_, n);
  output_tokens_.resize(output_tokens_.size() - n);
  output_bytes_.resize(output_bytes_.size() - r);
  accepting_.reset();
  ff_cache_.reset();
  return {};
}

// ---- constraint -------------------------------------------------------------------------------

Result<Constraint> Constraint::create(TokenParser parser) {
  if (!parser.is_fresh()) return std::unexpected(QuadrelError(QuadrelError::Kind::Internal, "Parser was already used"));
  return Constraint(std::move(parser));
}

// Keeps the step for later calls, and updates the temperature only when the grammar supplies one.
void Constraint::save(StepResult r) {
  last_ = std::move(r);
  if (auto t = parser_.parser().temperature()) temperature_ = *t;
}

Result<const StepResult*> Constraint::compute_mask() {
  return guarded([&]() -> Result<const StepResult*> {
    parser_.logger().write_info("\ncompute_mask()\n");
    if (!started_) {
      started_ = true;
      parser_.start_without_prompt();
      if (auto t = parser_.parser().temperature()) temperature_ = *t;
    }
    if (last_.is_stop()) return std::unexpected(parser_error("compute_mask() called after stop"));
    StepResult r;
    // When check_stop reports done, or the mask came back empty, the step is saved without a mask.
    if (!parser_.check_stop()) {
      auto mask = parser_.compute_mask();
      if (mask) {
        r.sample_mask = std::move(*mask);
        r.temperature = parser_.parser().temperature();
      } else if (parser_.stop_reason() != StopReason::NoExtensionBias) {
        return std::unexpected(mask.error());
      }
    }
    save(std::move(r));
    return &last_;
  });
}

Result<CommitResult> Constraint::commit_token(std::optional<TokenId> sampled) {
  return guarded([&]() -> Result<CommitResult> {
    const lattix::TokenTrie& trie = parser_.tok_env()->trie();
    parser_.logger().write_info(fmt::format("\ncommit_token({}) at #{}\n", sampled ? trie.describe_token(*sampled) : "None",
                                            parser_.output_tokens().size()));
    // After a stop, commits report stop with no tokens.
    if (last_.is_stop()) return CommitResult{{}, 0, true};
    // A splice saved by the previous commit is returned again, which is allowed only with the
    // ff_tokens capability.
    if (!last_.splices.empty()) {
      if (!parser_.inference_caps().ff_tokens)
        throw InternalFailure("commit_token() without compute_mask() needs the ff_tokens capability");
      return CommitResult{last_.splices[0].ff_tokens, last_.splices[0].backtrack, false};
    }
    if (!sampled) return std::unexpected(parser_error("sampled_token is required when mask was present"));
    VANTRO_TRY_ASSIGN(std::size_t k, parser_.consume_token(*sampled));
    Splice sp;
    sp.ff_tokens.push_back(*sampled);
    // k includes the sampled token itself, so the splice drops it and reports k-1 earlier tokens
    // to back over.
    if (k != 0) {
      parser_.logger().write_info("backtrack sampled\n");
      sp.ff_tokens.clear();
      sp.backtrack = static_cast<std::uint32_t>(k - 1);
    }
    if (parser_.inference_caps().ff_tokens) {
      VANTRO_TRY_ASSIGN(auto ff, parser_.consume_ff_tokens());
      sp.ff_tokens.insert(sp.ff_tokens.end(), ff.begin(), ff.end());
    }
    // The stop reason is set now, while this commit still returns stop=false.
    if (parser_.check_stop()) parser_.logger().write_info("set pending stop\n");
    StepResult r;
    r.splices.push_back(sp);
    save(std::move(r));
    return CommitResult{sp.ff_tokens, sp.backtrack, false};
  });
}

// ---- matcher ------------------------------------------------------------------------------------

Matcher::Matcher(Result<TokenParser> created) {
  // Construction never fails. Any problem is kept in error_, leaving parser_ empty.
  if (!created) {
    error_ = created.error().display();
    return;
  }
  if (created->inference_caps().backtrack) {
    error_ = "backtracking not supported";
    return;
  }
  auto started = guarded([&]() -> Result<void> {
    created->start_without_prompt();
    return {};
  });
  if (!started) {
    error_ = started.error().display();
    return;
  }
  parser_ = std::move(*created);
}

template <class T, class F>
Result<T> Matcher::run(F&& body) {
  // The first failure poisons the matcher: the error is enriched with state, the parser is
  // dropped, and every later call returns that message.
  if (!parser_) return std::unexpected(parser_error(error_));
  Result<T> r = guarded([&]() -> Result<T> { return body(*parser_); });
  if (!r) {
    error_ = augment_error_with_state(*parser_, r.error());
    parser_.reset();
    return std::unexpected(QuadrelError(r.error().kind(), error_));
  }
  return r;
}

Result<bool> Matcher::is_accepting() {
  return run<bool>([](TokenParser& p) -> Result<bool> { return p.is_accepting(); });
}

Result<void> Matcher::consume_tokens(std::span<const TokenId> tokens) {
  return run<void>([&](TokenParser& p) -> Result<void> {
    for (TokenId t : tokens) {
      VANTRO_TRY_ASSIGN(std::size_t back, p.consume_token(t));
      // A Matcher cannot backtrack, so any backtracking is an error here.
      if (back != 0) return std::unexpected(parser_error("unexpected backtracking"));
    }
    // Consuming tokens also records a stop reason if the parser is now done.
    p.check_stop();
    return {};
  });
}

Result<std::size_t> Matcher::validate_tokens(std::span<const TokenId> tokens) {
  return run<std::size_t>([&](TokenParser& p) { return p.validate_tokens_raw(tokens); });
}

std::vector<TokenId> Matcher::compute_ff_tokens() {
  auto r = run<std::vector<TokenId>>([](TokenParser& p) -> Result<std::vector<TokenId>> { return p.compute_ff_tokens(); });
  // Errors yield an empty list, while the matcher keeps the failure.
  return r ? std::move(*r) : std::vector<TokenId>{};
}

Result<lattix::TokenSet> Matcher::compute_mask() {
  return run<lattix::TokenSet>([](TokenParser& p) -> Result<lattix::TokenSet> {
    // A stopped parser yields token_set_from_ids() with no ids instead of an error.
    if (p.stop_reason() != StopReason::NotStopped) return p.tok_env()->trie().token_set_from_ids();
    return p.compute_mask();
  });
}

Result<void> Matcher::rollback(std::size_t n) {
  return run<void>([&](TokenParser& p) { return p.rollback(n); });
}

Result<void> Matcher::reset() {
  // Resetting rolls back every output token through the same rollback path.
  return run<void>([](TokenParser& p) { return p.rollback(p.output_tokens().size()); });
}

Matcher Matcher::clone() const {
  // A failed matcher clones to another failed matcher with the same message.
  if (!parser_) {
    Matcher m(std::unexpected(parser_error(error_)));
    return m;
  }
  auto copy = guarded([&]() -> Result<TokenParser> { return parser_->deep_clone(); });
  return Matcher(std::move(copy));
}

}  // namespace quadrel
