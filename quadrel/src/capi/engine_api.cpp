// The constraint family, grammar validation and the matcher family.
#include <climits>
#include <optional>

#include <fmt/format.h>

#include "capi/engine_handles.hpp"
#include "quadrel/driver.hpp"
#include "vantro/base/try_context.hpp"

using namespace quadrel::capi;
using quadrel::Constraint;
using quadrel::Matcher;
using quadrel::QuadrelError;
using quadrel::TokenParser;

namespace {

// Copies the C limits record field by field; qdl_constraint_init_set_defaults fills that record
// from a default EarleyLimits, so an untouched record gives the engine its defaults.
quadrel::EarleyLimits limits_of(const QdlParserLimits& l) {
  quadrel::EarleyLimits e;
  e.row_item_limit = l.row_item_limit;
  e.initial_lexer_fuel = l.initial_lexer_fuel;
  e.lexer_fuel_per_step = l.lexer_fuel_per_step;
  e.items_per_step = l.items_per_step;
  e.lexer_state_limit = l.lexer_state_limit;
  e.grammar_size_limit = l.grammar_size_limit;
  e.precompute_large_lexemes = l.precompute_large_lexemes;
  e.detailed_errors = l.detailed_errors;
  return e;
}

// Argument problems reach constraint callers as Grammar-kind errors carrying the CapiError's
// display text.
QuadrelError argument_error(const CapiError& e) { return QuadrelError(QuadrelError::Kind::Grammar, e.display()); }

// The grammar of a (type, text) pair; `type_name` and `data_name` name the arguments in messages.
quadrel::Result<quadrel::TopLevelGrammar> grammar_of(const char* type, std::string_view type_name, const char* data,
                                                      std::string_view data_name) {
  // The type is checked before the data, so when both are bad only the type's message is reported.
  VANTRO_TRY_ASSIGN_CONTEXT(auto t, c_text(type, type_name), argument_error);
  VANTRO_TRY_ASSIGN_CONTEXT(auto d, c_text(data, data_name), argument_error);
  return quadrel::top_level_from_constraint_type(t, d);
}

// The token parser an init record asks for.
quadrel::Result<TokenParser> token_parser_from_init(const QdlConstraintInit* init, quadrel::TopLevelGrammar grammar) {
  // Both null checks must come before the tokenizer's shared parser context is dereferenced.
  if (init == nullptr) return std::unexpected(QuadrelError(QuadrelError::Kind::Grammar, "QdlConstraintInit is null"));
  if (init->tokenizer == nullptr) return std::unexpected(QuadrelError(QuadrelError::Kind::Grammar, "Tokenizer is null"));
  const quadrel::ParserContext& ctx = *init->tokenizer->ctx->parser_ctx;
  quadrel::LogSink log;
  log.buffer_level = init->buffer_log_level;
  log.stderr_level = init->stderr_log_level;
  // The parser reuses the shared context's environment, bias computer, slices, metrics and grammar
  // store; only the log levels, capabilities and limits come from the init record.
  const quadrel::InferenceCapabilities caps{init->ff_tokens, init->backtrack};
  return TokenParser::from_init(ctx.tok_env, ctx.bias, ctx.slices, ctx.metrics, std::move(grammar), std::move(log), caps,
                                limits_of(init->limits), ctx.grammars.get());
}

QdlConstraint* new_constraint(const QdlConstraintInit* init, const char* type, std::string_view type_name,
                              const char* data, std::string_view data_name) {
  // A failed build still yields a handle, in the error state with its text in error; NULL comes
  // back only when something escapes the body, such as running out of memory.
  return c_guard<QdlConstraint*>(nullptr, [&]() -> QdlConstraint* {
    auto made = [&]() -> quadrel::Result<Constraint> {
      VANTRO_TRY_ASSIGN(auto grammar, grammar_of(type, type_name, data, data_name));
      VANTRO_TRY_ASSIGN(TokenParser parser, token_parser_from_init(init, std::move(grammar)));
      return Constraint::create(std::move(parser));
    }();
    auto* h = new QdlConstraint;
    if (made) {
      h->constraint.emplace(std::move(*made));
    } else {
      h->error = made.error().display();
    }
    return h;
  });
}

QdlConstraint* new_typed(const QdlConstraintInit* init, const char* type, const char* data) {
  // The type literal also names both arguments, so a null regex under qdl_new_constraint_regex
  // reads "regex is null".
  return new_constraint(init, type, type, data, type);
}

void write_commit(const QdlConstraint& h, QdlCommitResult* res) {
  if (res == nullptr) return;
  // Points into the handle's commit_tokens rather than copying them, so the caller's view lasts
  // until the next commit or free; an empty list gives NULL with a count of 0.
  res->tokens = h.commit_tokens.empty() ? nullptr : h.commit_tokens.data();
  res->token_count = static_cast<std::uint32_t>(h.commit_tokens.size());
  res->stop = h.commit_stop;
}

}  // namespace

namespace quadrel::capi {

// The constraint must be present, because the parser's state is read before it is dropped;
// afterwards the handle answers every call as stopped or -1.
void enter_error(QdlConstraint& h, const QuadrelError& e) {
  h.error = augment_error_with_state(h.constraint->parser(), e);
  h.constraint.reset();
}

namespace {

// What escaped an operation on the handle ends its constraint with the failure's text.
bool enter_failure(QdlConstraint& h, const vantro::base::Failure& f) {
  // Only the first failure is recorded, and an error already stored is kept; returning false makes
  // the guard's result the failure value.
  if (h.constraint) {
    h.error = failure_text(f);
    h.constraint.reset();
  }
  return false;
}

// Ends the constraint when even `enter_failure` failed: writing its text ran out of memory.
void enter_out_of_memory(QdlConstraint& h) {
  // Runs after every false result, but a parser error or a recorded failure has already reset the
  // constraint, so it acts only when enter_failure itself threw and the guard fell back to false
  // with the constraint still present.
  if (!h.constraint) return;
  h.error = "out of memory";
  h.constraint.reset();
}

}  // namespace

int32_t compute_constraint_mask(QdlConstraint& h) {
  if (!h.constraint) return -1;
  const bool ok = c_guard(
      false, [&](const vantro::base::Failure& f) { return enter_failure(h, f); },
      [&] {
        auto r = h.constraint->compute_mask();
        if (!r) {
          enter_error(h, r.error());
          return false;
        }
        return true;
      });
  if (!ok) enter_out_of_memory(h);
  return ok ? 0 : -1;
}

}  // namespace quadrel::capi

extern "C" {

// Zeroes the whole record first so any field not named here starts at zero; stderr logging
// defaults to level 1 and buffered logging to 0.
void qdl_constraint_init_set_defaults(QdlConstraintInit* init, const QdlTokenizer* tokenizer) {
  if (init == nullptr) return;
  std::memset(init, 0, sizeof *init);
  const quadrel::EarleyLimits d;
  init->tokenizer = tokenizer;
  init->buffer_log_level = 0;
  init->stderr_log_level = 1;
  init->ff_tokens = false;
  init->backtrack = false;
  init->limits = QdlParserLimits{d.row_item_limit,     d.initial_lexer_fuel, d.lexer_fuel_per_step, d.items_per_step,
                                 d.lexer_state_limit,  d.grammar_size_limit, d.precompute_large_lexemes,
                                 d.detailed_errors};
}

QdlConstraint* qdl_new_constraint(const QdlConstraintInit* init, const char* grammar) {
  return new_typed(init, "quadrel", grammar);
}
QdlConstraint* qdl_new_constraint_json(const QdlConstraintInit* init, const char* json_schema) {
  return new_typed(init, "json_schema", json_schema);
}
QdlConstraint* qdl_new_constraint_lark(const QdlConstraintInit* init, const char* lark) {
  return new_typed(init, "lark", lark);
}
QdlConstraint* qdl_new_constraint_regex(const QdlConstraintInit* init, const char* regex) {
  return new_typed(init, "regex", regex);
}
QdlConstraint* qdl_new_constraint_any(const QdlConstraintInit* init, const char* constraint_type, const char* data) {
  return new_constraint(init, constraint_type, "constraint_type", data, "data");
}

// On success mask_words points into the constraint's last result instead of a copy, and it is NULL
// when that step produced no sample mask.
int32_t qdl_compute_mask(QdlConstraint* cc, QdlMaskResult* res) {
  if (cc == nullptr || !cc->constraint) return -1;
  if (compute_constraint_mask(*cc) != 0) return -1;
  const quadrel::StepResult& r = cc->constraint->last_result();
  if (res != nullptr) {
    res->mask_words = r.sample_mask ? r.sample_mask->words().data() : nullptr;
    res->temperature = cc->constraint->temperature();
    res->stop = r.is_stop();
  }
  return 0;
}

int32_t qdl_commit_token(QdlConstraint* cc, uint32_t token, QdlCommitResult* res) {
  if (cc == nullptr || !cc->constraint) return -1;
  const bool ok = c_guard(
      false, [&](const vantro::base::Failure& f) { return enter_failure(*cc, f); },
      [&] {
        // A sampled id at or above the vocabulary size is passed on as no sampled token rather
        // than refused.
        const std::uint32_t vocab = cc->constraint->parser().tok_env()->trie().vocab_size();
        const std::optional<quadrel::TokenId> sampled =
            token < vocab ? std::optional<quadrel::TokenId>(token) : std::nullopt;
        auto r = cc->constraint->commit_token(sampled);
        if (!r) {
          enter_error(*cc, r.error());
          return false;
        }
        // The fast-forward tokens are kept on the handle because the caller's QdlCommitResult
        // points at them.
        cc->commit_tokens = std::move(r->ff_tokens);
        cc->commit_backtrack = r->backtrack;
        cc->commit_stop = r->stop;
        return true;
      });
  if (!ok) {
    enter_out_of_memory(*cc);
    return -1;
  }
  // res is written only after success; on failure it is left untouched.
  write_commit(*cc, res);
  return 0;
}

bool qdl_is_stopped(const QdlConstraint* cc) {
  // A null handle or one in the error state reports stopped, so a caller's sampling loop ends
  // either way.
  if (cc == nullptr || !cc->constraint) return true;
  return cc->constraint->last_result().is_stop();
}

float qdl_get_temperature(const QdlConstraint* cc) {
  if (cc == nullptr || !cc->constraint) return 0.0f;
  return cc->constraint->temperature();
}

const char* qdl_flush_logs(QdlConstraint* cc) {
  if (cc == nullptr) return "";
  // In the error state the parser and its buffer are gone, so the last flushed text is returned
  // again.
  if (!cc->constraint) return cc->logs.c_str();
  c_guard_void([&] {
    std::string& buf = cc->constraint->parser().logger().buffer;
    std::string out;
    out.reserve(buf.size());
    for (char c : buf) {
      // Each NUL byte becomes the two characters backslash and 0, so the returned C string is not
      // cut short at it.
      if (c == '\0') {
        out += "\\0";
      } else {
        out.push_back(c);
      }
    }
    // The parser's buffer is emptied only after the copy is built; if building throws, the guard
    // leaves both the buffer and the previous logs as they were.
    buf.clear();
    cc->logs = std::move(out);
  });
  return cc->logs.c_str();
}

const char* qdl_get_error(const QdlConstraint* cc) {
  // NULL means no error was recorded; the text stays owned by the handle.
  if (cc == nullptr || !cc->error) return nullptr;
  return cc->error->c_str();
}

QdlConstraint* qdl_clone_constraint(const QdlConstraint* cc) {
  if (cc == nullptr) return nullptr;
  // The copy duplicates every field, including logs, the pending commit result and any error, so a
  // clone of an errored handle is errored too.
  return c_guard<QdlConstraint*>(nullptr, [&] { return new QdlConstraint(*cc); });
}

void qdl_free_constraint(QdlConstraint* cc) { delete cc; }

int32_t qdl_validate_grammar(const QdlConstraintInit* init, const char* constraint_type, const char* data, char* message,
                             size_t message_len) {
  // Returns -1 with the error text, 0 with an empty message for a clean grammar, or 1 with the
  // warnings; an escaped exception gives -1 and leaves the buffer untouched.
  return c_guard<int32_t>(-1, [&]() -> int32_t {
    auto refuse = [&](const std::string& text) {
      write_error(message, message_len, text);
      return -1;
    };
    // The grammar arguments are checked before init, so their errors are reported first.
    auto grammar = grammar_of(constraint_type, "constraint_type", data, "data");
    if (!grammar) return refuse(grammar.error().display());
    if (init == nullptr) return refuse("QdlConstraintInit is null");
    if (init->tokenizer == nullptr) return refuse("Tokenizer is null");
    auto v = quadrel::validate_top_level_grammar(std::move(*grammar), init->tokenizer->ctx->env, limits_of(init->limits));
    if (v.kind == quadrel::GrammarValidation::Kind::Error) return refuse(v.error);
    std::string text;
    // Warnings are joined by newlines, each with its own prefix: warnings a and b give "WARNING:
    // a" and "WARNING: b" on two lines.
    for (std::size_t i = 0; i < v.warnings.size(); ++i) text += fmt::format("{}WARNING: {}", i ? "\n" : "", v.warnings[i]);
    // Writes even an empty text, so a 0 result leaves an empty string in the caller's buffer.
    write_error(message, message_len, text);
    return text.empty() ? 0 : 1;
  });
}

// ---- matcher ------------------------------------------------------------------------------------

QdlMatcher* qdl_new_matcher(const QdlConstraintInit* init, const char* constraint_type, const char* data) {
  // env is kept beside the matcher to size masks; without a tokenizer the default trie environment
  // is tried, and if that fails env stays empty and the mask byte size reads 0.
  return c_guard<QdlMatcher*>(nullptr, [&]() -> QdlMatcher* {
    lattix::TokEnvHandle env;
    if (init != nullptr && init->tokenizer != nullptr) {
      env = init->tokenizer->ctx->env;
    } else {
      auto d = lattix::default_trie_tok_env();
      if (d) env = std::move(*d);
    }
    auto created = [&]() -> quadrel::Result<TokenParser> {
      VANTRO_TRY_ASSIGN(auto grammar, grammar_of(constraint_type, "constraint_type", data, "data"));
      return token_parser_from_init(init, std::move(grammar));
    }();
    // A failed parser build is handed to the Matcher, which then reports is_error; only an escaped
    // exception yields NULL.
    return new QdlMatcher{Matcher(std::move(created)), std::nullopt, std::move(env), std::nullopt};
  });
}

int32_t qdl_matcher_compute_mask(QdlMatcher* m) {
  if (m == nullptr) return -1;
  // The old mask is dropped first, so after any failure qdl_matcher_get_mask returns NULL rather
  // than a stale mask.
  m->mask.reset();
  if (m->matcher.is_error()) return -1;
  return c_guard<int32_t>(-1, [&]() -> int32_t {
    auto r = m->matcher.compute_mask();
    if (!r) return -1;
    // Copied into the handle, so qdl_matcher_get_mask's pointer lasts until the next compute,
    // consume, rollback, reset or free.
    m->mask.emplace(r->words().begin(), r->words().end());
    return 0;
  });
}

const uint32_t* qdl_matcher_get_mask(QdlMatcher* m) {
  if (m == nullptr || !m->mask) return nullptr;
  return m->mask->data();
}

size_t qdl_matcher_get_mask_byte_size(QdlMatcher* m) {
  if (m == nullptr || !m->env) return 0;
  // One bit per token packed in 32-bit words: a vocabulary of 50000 needs 1563 words, which is
  // 6252 bytes.
  return 4 * ((std::size_t{m->env->trie().vocab_size()} + 31) / 32);
}

int32_t qdl_matcher_compute_mask_into(QdlMatcher* m, uint32_t* mask_dest, size_t mask_byte_len) {
  if (m == nullptr || m->matcher.is_error()) return -1;
  return c_guard<int32_t>(-1, [&]() -> int32_t {
    auto r = m->matcher.compute_mask();
    if (!r) return -1;
    const std::size_t expected = qdl_matcher_get_mask_byte_size(m);
    // The buffer must be exactly the size given by qdl_matcher_get_mask_byte_size; a larger buffer
    // is refused too.
    if (mask_byte_len != expected || mask_dest == nullptr) return -1;
    std::memcpy(mask_dest, r->words().data(), expected);
    return 0;
  });
}

int32_t qdl_matcher_consume_tokens(QdlMatcher* m, const uint32_t* tokens, size_t n_tokens) {
  if (m == nullptr) return -1;
  m->mask.reset();
  if (m->matcher.is_error()) return -1;
  // c_array turns a NULL pointer or a zero count into an empty span.
  return c_guard<int32_t>(-1, [&]() -> int32_t { return m->matcher.consume_tokens(c_array(tokens, n_tokens)) ? 0 : -1; });
}

// Uses the array form with a one-element array on the stack.
int32_t qdl_matcher_consume_token(QdlMatcher* m, uint32_t token) { return qdl_matcher_consume_tokens(m, &token, 1); }

int32_t qdl_matcher_validate_tokens(QdlMatcher* m, const uint32_t* tokens, size_t n_tokens) {
  if (m == nullptr || m->matcher.is_error()) return -1;
  return c_guard<int32_t>(-1, [&]() -> int32_t {
    auto r = m->matcher.validate_tokens(c_array(tokens, n_tokens));
    if (!r) return -1;
    // Clamped so that a count above INT32_MAX cannot turn negative in the int32_t result.
    return static_cast<int32_t>(std::min<std::size_t>(*r, INT32_MAX));
  });
}

int32_t qdl_matcher_compute_ff_tokens(QdlMatcher* m, uint32_t* output, size_t output_len) {
  if (m == nullptr || output == nullptr || m->matcher.is_error()) return -1;
  return c_guard<int32_t>(-1, [&]() -> int32_t {
    const auto ff = m->matcher.compute_ff_tokens();
    // compute_ff_tokens returns a plain list, so failure is read from the matcher's error state
    // afterwards.
    if (m->matcher.is_error()) return -1;
    // At most output_len tokens are written and their number is returned; any further fast-forward
    // tokens are not reported.
    const std::size_t n = std::min({ff.size(), output_len, std::size_t{INT32_MAX}});
    if (n > 0) std::memcpy(output, ff.data(), n * sizeof(uint32_t));
    return static_cast<int32_t>(n);
  });
}

int32_t qdl_matcher_rollback(QdlMatcher* m, size_t num_tokens) {
  if (m == nullptr) return -1;
  m->mask.reset();
  if (m->matcher.is_error()) return -1;
  return c_guard<int32_t>(-1, [&]() -> int32_t { return m->matcher.rollback(num_tokens) ? 0 : -1; });
}

int32_t qdl_matcher_reset(QdlMatcher* m) {
  if (m == nullptr) return -1;
  m->mask.reset();
  if (m->matcher.is_error()) return -1;
  return c_guard<int32_t>(-1, [&]() -> int32_t { return m->matcher.reset() ? 0 : -1; });
}

bool qdl_matcher_is_accepting(QdlMatcher* m) {
  if (m == nullptr || m->matcher.is_error()) return false;
  return c_guard(false, [&] {
    auto r = m->matcher.is_accepting();
    // A failed query counts as not accepting.
    return r && *r;
  });
}

bool qdl_matcher_is_stopped(const QdlMatcher* m) {
  if (m == nullptr || m->matcher.is_error()) return true;
  return m->matcher.is_stopped();
}

bool qdl_matcher_is_error(const QdlMatcher* m) { return m == nullptr || m->matcher.is_error(); }

const char* qdl_matcher_get_error(QdlMatcher* m) {
  if (m == nullptr || !m->matcher.is_error()) return nullptr;
  // The text is copied once and cached, so the returned pointer stays stable across calls; if the
  // copy cannot be made, a static "out of memory" is returned instead.
  if (!m->error_copy) {
    if (!c_guard(false, [&] {
          m->error_copy.emplace(m->matcher.error_text());
          return true;
        }))
      return "out of memory";
  }
  return m->error_copy->c_str();
}

QdlMatcher* qdl_clone_matcher(const QdlMatcher* m) {
  if (m == nullptr) return nullptr;
  return c_guard<QdlMatcher*>(nullptr, [&] {
    // The clone shares the environment handle and the cached error text but not the computed mask.
    return new QdlMatcher{m->matcher.clone(), std::nullopt, m->env, m->error_copy};
  });
}

void qdl_free_matcher(QdlMatcher* m) { delete m; }

}  // extern "C"
