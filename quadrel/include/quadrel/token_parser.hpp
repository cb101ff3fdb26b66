// The token-level face of the constraint engine: the parser context shared per vocabulary, the
// per-request token parser (masks, token consumption, fast-forward tokens, validation,
// rollback), the sampling-loop constraint and the matcher with its permanent error state.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lattix/tok_env.hpp"
#include "lattix/token_set.hpp"
#include "quadrel/api.hpp"
#include "quadrel/driver.hpp"
#include "quadrel/earley.hpp"
#include "quadrel/error.hpp"
#include "quadrel/grammar_cache.hpp"
#include "quadrel/options.hpp"

namespace quadrel {

struct InferenceCapabilities {
  bool ff_tokens = false;  // the caller can append tokens the grammar forces
  bool backtrack = false;  // the caller can remove tokens already fed to the model
};

// What the token parsers of one vocabulary share.
class ParserContext {
 public:
  // `bias` defaults to the whole-trie walk; `slices` is the list of slice regexes handed to the
  // grammar compiler together with the bias computer that uses them.
  static Result<std::shared_ptr<ParserContext>> create(lattix::TokEnvHandle env, InferenceCapabilities caps,
                                                      std::shared_ptr<const BiasComputer> bias = nullptr,
                                                      std::vector<std::string> slices = {});

  lattix::TokEnvHandle tok_env;
  std::shared_ptr<const BiasComputer> bias;
  std::vector<std::string> slices;
  std::shared_ptr<ParserMetrics> metrics;
  // The grammars compiled over `tok_env`, kept for later requests of the same grammar.
  std::shared_ptr<GrammarCache> grammars;
  EarleyLimits limits;
  std::uint32_t stderr_log_level = 1;
  std::uint32_t buffer_log_level = 0;
  InferenceCapabilities inference_caps;
};

class TokenParser {
 public:
  static Result<TokenParser> from_grammar_with_context(const ParserContext& ctx, TopLevelGrammar grammar);
  // The common creation (guarded: an internal failure becomes an error "panic: ..."). With
  // `grammars` (a cache over `env`), a grammar compiled before is taken from it with the lexer
  // states its earlier requests built; a logger at level 2 or more always compiles afresh.
  static Result<TokenParser> from_init(lattix::TokEnvHandle env, std::shared_ptr<const BiasComputer> bias,
                                       std::vector<std::string> slices, std::shared_ptr<ParserMetrics> metrics,
                                       TopLevelGrammar grammar, LogSink logger, InferenceCapabilities caps,
                                       EarleyLimits limits, GrammarCache* grammars = nullptr);

  void start_without_prompt();
  Result<lattix::TokenSet> compute_mask();
  bool check_stop();
  // The number of tokens the caller must take back (0 when none).
  Result<std::size_t> consume_token(TokenId t);
  std::vector<TokenId> compute_ff_tokens();
  Result<std::vector<TokenId>> consume_ff_tokens();
  Result<std::size_t> validate_tokens_raw(std::span<const TokenId> tokens);
  Result<void> rollback(std::size_t n);
  bool is_accepting();
  std::string dump_state() const;
  TokenParser deep_clone() const;

  Result<void> check_initialized(std::string_view label) const;
  QuadrelError stop(std::string_view message, StopReason reason);
  QuadrelError stop_error() const;

  bool is_fresh() const { return is_fresh_; }
  StopReason stop_reason() const { return stop_reason_; }
  const std::optional<std::string>& error_message() const { return error_message_; }
  const std::vector<TokenId>& output_tokens() const { return output_tokens_; }
  const std::string& output_bytes() const { return output_bytes_; }
  const EarleyStats& last_step_stats() const { return last_step_stats_; }
  const EarleyLimits& limits() const { return limits_; }
  const InferenceCapabilities& inference_caps() const { return caps_; }
  const lattix::TokEnvHandle& tok_env() const { return env_; }
  const std::string& grammar_description() const { return grammar_description_; }
  std::uint64_t max_tokens_total() const { return max_tokens_total_; }
  LogSink& logger() { return logger_; }
  EarleyParser& parser() { return parser_; }
  const EarleyParser& parser() const { return parser_; }

 private:
  TokenParser(EarleyParser p) : parser_(std::move(p)) {}
  struct FfPair {
    std::vector<TokenId> tokens;
    std::string bytes;
  };
  FfPair forced_tokens();
  bool forcing_allowed() const;
  std::string pending_forced_bytes() const;
  bool accepting_cached();
  void info(std::string_view text);
  void warn(std::string_view text);

  EarleyParser parser_;
  LogSink logger_;
  std::vector<TokenId> eos_tokens_;
  std::vector<TokenId> output_tokens_;
  std::string output_bytes_;
  std::string grm_prefix_;
  std::string grammar_description_;
  std::optional<FfPair> ff_cache_;
  std::optional<std::string> error_message_;
  std::chrono::steady_clock::time_point mask_start_;
  EarleyStats last_step_stats_;
  EarleyLimits limits_;
  std::shared_ptr<const BiasComputer> bias_;
  lattix::TokEnvHandle env_;
  std::shared_ptr<ParserMetrics> metrics_;
  std::uint64_t max_tokens_total_ = std::numeric_limits<std::uint64_t>::max();
  InferenceCapabilities caps_;
  bool had_rollback_ = false;
  bool had_backtrack_ = false;
  bool is_fresh_ = true;
  std::optional<bool> accepting_;
  StopReason stop_reason_ = StopReason::NotStopped;
};

// The error text a failed step reports: with the state dump when the limits ask for details.
std::string augment_error_with_state(const TokenParser& parser, const QuadrelError& error);

// ---- the sampling-loop constraint ------------------------------------------------------------

struct Splice {
  std::vector<TokenId> ff_tokens;
  std::uint32_t backtrack = 0;
};

struct StepResult {
  std::vector<Splice> splices;
  std::optional<lattix::TokenSet> sample_mask;
  std::optional<float> temperature;
  bool is_stop() const { return splices.empty() && !sample_mask; }
};

struct CommitResult {
  std::vector<TokenId> ff_tokens;
  std::uint32_t backtrack = 0;
  bool stop = false;
};

class Constraint {
 public:
  // The token parser must be fresh.
  static Result<Constraint> create(TokenParser parser);

  Result<const StepResult*> compute_mask();
  Result<CommitResult> commit_token(std::optional<TokenId> sampled);

  float temperature() const { return temperature_; }
  const StepResult& last_result() const { return last_; }
  TokenParser& parser() { return parser_; }
  const TokenParser& parser() const { return parser_; }

 private:
  explicit Constraint(TokenParser p) : parser_(std::move(p)) { last_.splices.push_back(Splice{}); }
  void save(StepResult r);

  TokenParser parser_;
  StepResult last_;
  float temperature_ = 0.0f;
  bool started_ = false;
};

// ---- the matcher ------------------------------------------------------------------------------

class Matcher {
 public:
  explicit Matcher(Result<TokenParser> created);

  bool is_error() const { return !parser_.has_value(); }
  // The stored failure text (empty while running).
  const std::string& error_text() const { return error_; }
  Result<bool> is_accepting();
  Result<void> consume_tokens(std::span<const TokenId> tokens);
  Result<std::size_t> validate_tokens(std::span<const TokenId> tokens);
  std::vector<TokenId> compute_ff_tokens();
  Result<lattix::TokenSet> compute_mask();
  Result<void> rollback(std::size_t n);
  Result<void> reset();
  Matcher clone() const;
  // Whether the running token parser stopped (the grammar finished or failed).
  bool is_stopped() const { return parser_ && parser_->stop_reason() != StopReason::NotStopped; }
  TokenParser* token_parser() { return parser_ ? &*parser_ : nullptr; }

 private:
  template <class T, class F>
  Result<T> run(F&& body);

  std::optional<TokenParser> parser_;
  std::string error_;
};

}  // namespace quadrel
