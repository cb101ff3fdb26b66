/* The C interface of the quadrel constraint engine.
 *
 * Handles are opaque and owned by the caller: each is destroyed by its family's free function
 * (passing NULL to a free function does nothing).
 *
 * Conventions shared by every function:
 *  - Text arguments are NUL-terminated UTF-8. A NULL text fails with "<name> is null", text that is
 *    not UTF-8 with "Invalid UTF-8 in <name>".
 *  - Arrays come as (pointer, count); a NULL pointer or a count of 0 is the empty array.
 *  - Output buffers come as (pointer, capacity); a NULL pointer or capacity 0 receives nothing.
 *  - Status functions return 0 on success and -1 on failure.
 *  - Count functions return the full count even when it exceeds the capacity.
 *  - Text functions return the text length + 1, copy at most capacity - 1 bytes and terminate
 *    with a NUL whenever they write.
 *  - Constraint and matcher constructors never return NULL: a failure yields a handle in the
 *    error state carrying its text. Tokenizer and stop-controller constructors return NULL and
 *    write the failure text into the caller's error buffer. Error texts are cut on UTF-8
 *    character boundaries.
 *  - A tokenizer handle may be shared between threads; a constraint, matcher or stop controller
 *    is used by one thread at a time. The host tokenize function may be called from several
 *    threads at once.
 *
 * Who owns what a function returns:
 *  - Handles returned by qdl_new_* and qdl_clone_* belong to the caller until its free function;
 *    a clone is independent of its original (a cloned constraint or matcher shares the tokenizer,
 *    which stays alive until both are freed).
 *  - Every other pointer returned, or written into a result record, belongs to the handle it came
 *    from and must not be freed. It stays valid until the call named below, or until the handle is
 *    freed, whichever comes first:
 *      qdl_get_error                until qdl_free_constraint (the error never changes once set)
 *      qdl_flush_logs               until the next qdl_flush_logs on the constraint
 *      QdlMaskResult.mask_words     until the next qdl_compute_mask, qdl_commit_token or
 *                                   qdl_par_compute_mask on the constraint
 *      QdlCommitResult.tokens       until the next qdl_commit_token on the constraint
 *      qdl_stop_commit_token        until the next qdl_stop_commit_token on the controller
 *      qdl_matcher_get_mask         until the next call that changes the matcher (compute_mask,
 *                                   consume, rollback, reset)
 *      qdl_matcher_get_error        until qdl_free_matcher (the error never changes once set)
 *  - Texts returned for a NULL handle, and qdl_get_version, are static: valid for the life of the
 *    process.
 *  - The library keeps no pointer the caller passes in beyond the call, except: the tokenizer
 *    init's tokenize_context, passed to tokenize_fn for as long as the tokenizer (or a handle made
 *    from it) lives; and, for qdl_par_compute_mask with a callback, each step's constraint and
 *    mask_dest, used until done_cb is called.
 */
#ifndef QUADREL_QUADREL_H
#define QUADREL_QUADREL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QDL_API __attribute__((visibility("default")))
#else
#define QDL_API
#endif

typedef struct QdlTokenizer QdlTokenizer;
typedef struct QdlConstraint QdlConstraint;
typedef struct QdlMatcher QdlMatcher;
typedef struct QdlStopController QdlStopController;

/* The host's tokenizer: tokenizes `bytes`, writes at most `output_tokens_len` ids and returns
 * the number of tokens of the complete tokenization. */
typedef size_t (*QdlTokenizeFn)(const void* user_data, const uint8_t* bytes, size_t bytes_len,
                                uint32_t* output_tokens, size_t output_tokens_len);

typedef struct QdlTokenizerInit {
  /* Number of tokens described by token_lens; the least vocabulary size with tokenizer_json. */
  uint32_t vocab_size;
  uint32_t eos_id;
  /* vocab_size byte lengths, one per token id. */
  const uint32_t* token_lens;
  /* The byte strings of all tokens, concatenated in id order. */
  const uint8_t* token_bytes;
  /* A tokenizer.json text read instead of token_lens/token_bytes, or NULL. */
  const char* tokenizer_json;
  /* The tokenize function accepts only valid UTF-8 text. */
  bool tokenize_text_only;
  QdlTokenizeFn tokenize_fn;
  /* Tokenize greedily over the vocabulary when no tokenize_fn is given. */
  bool use_approximate_greedy_tokenize_fn;
  const void* tokenize_context;
  /* NULL-terminated list of vocabulary slice regexes; NULL for the default slices. */
  const char* const* slice_regexes;
} QdlTokenizerInit;

typedef struct QdlTokenizerInitV2 {
  /* Bytes of the record the caller filled in: sizeof(QdlTokenizerInitV2). */
  size_t struct_size;
  uint32_t vocab_size;
  uint32_t eos_id;
  const uint32_t* token_lens;
  const uint8_t* token_bytes;
  const char* tokenizer_json;
  bool tokenize_text_only;
  QdlTokenizeFn tokenize_fn;
  bool use_approximate_greedy_tokenize_fn;
  const void* tokenize_context;
  const char* const* slice_regexes;
  /* Further end-of-sequence token ids, or NULL. */
  const uint32_t* extra_eos_tokens;
  uint32_t extra_eos_count;
} QdlTokenizerInitV2;

typedef struct QdlParserLimits {
  uint64_t row_item_limit;         /* default 2000 */
  uint64_t initial_lexer_fuel;     /* default 1000000 */
  uint64_t lexer_fuel_per_step;    /* default 200000 */
  uint64_t items_per_step;         /* default 50000 */
  uint64_t lexer_state_limit;      /* default 250000 */
  uint64_t grammar_size_limit;     /* default 500000 */
  bool precompute_large_lexemes;   /* default true */
  bool detailed_errors;            /* default true */
} QdlParserLimits;

typedef struct QdlConstraintInit {
  const QdlTokenizer* tokenizer;
  /* Log lines of this level or lower go to the buffer read by qdl_flush_logs (default 0). */
  uint32_t buffer_log_level;
  /* Log lines of this level or lower go to standard error (default 1). */
  uint32_t stderr_log_level;
  /* The caller accepts forced tokens; needs a tokenizer with a tokenize function. */
  bool ff_tokens;
  /* The caller accepts being asked to remove tokens; needs ff_tokens. */
  bool backtrack;
  QdlParserLimits limits;
} QdlConstraintInit;

typedef struct QdlMaskResult {
  /* Allowed tokens, bit (t % 32) of word t / 32; NULL when there is nothing to sample. */
  const uint32_t* mask_words;
  float temperature;
  bool stop;
} QdlMaskResult;

typedef struct QdlCommitResult {
  /* Tokens to append to the sequence, or NULL. */
  const uint32_t* tokens;
  uint32_t token_count;
  bool stop;
} QdlCommitResult;

typedef struct QdlConstraintStep {
  QdlConstraint* constraint;
  uint32_t* mask_dest;
  /* Size of mask_dest in bytes; a multiple of 4. */
  size_t mask_byte_len;
} QdlConstraintStep;

typedef void (*QdlDoneCallback)(const void* user_data);

/* The records' layout is part of the interface. */
#ifdef __cplusplus
#define QDL_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define QDL_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
QDL_STATIC_ASSERT(sizeof(void*) == 8 && sizeof(size_t) == 8, "quadrel.h assumes 64-bit pointers and sizes");
QDL_STATIC_ASSERT(sizeof(QdlTokenizerInit) == 72, "QdlTokenizerInit is 72 bytes");
QDL_STATIC_ASSERT(offsetof(QdlTokenizerInit, tokenize_fn) == 40, "QdlTokenizerInit.tokenize_fn at 40");
QDL_STATIC_ASSERT(offsetof(QdlTokenizerInit, slice_regexes) == 64, "QdlTokenizerInit.slice_regexes at 64");
QDL_STATIC_ASSERT(sizeof(QdlTokenizerInitV2) == 96, "QdlTokenizerInitV2 is 96 bytes");
QDL_STATIC_ASSERT(offsetof(QdlTokenizerInitV2, vocab_size) == 8, "QdlTokenizerInitV2.vocab_size at 8");
QDL_STATIC_ASSERT(offsetof(QdlTokenizerInitV2, extra_eos_tokens) == 80, "QdlTokenizerInitV2.extra_eos_tokens at 80");
QDL_STATIC_ASSERT(offsetof(QdlTokenizerInitV2, extra_eos_count) == 88, "QdlTokenizerInitV2.extra_eos_count at 88");
QDL_STATIC_ASSERT(sizeof(QdlParserLimits) == 56, "QdlParserLimits is 56 bytes");
QDL_STATIC_ASSERT(offsetof(QdlParserLimits, detailed_errors) == 49, "QdlParserLimits.detailed_errors at 49");
QDL_STATIC_ASSERT(sizeof(QdlConstraintInit) == 80, "QdlConstraintInit is 80 bytes");
QDL_STATIC_ASSERT(offsetof(QdlConstraintInit, backtrack) == 17, "QdlConstraintInit.backtrack at 17");
QDL_STATIC_ASSERT(offsetof(QdlConstraintInit, limits) == 24, "QdlConstraintInit.limits at 24");
QDL_STATIC_ASSERT(sizeof(QdlMaskResult) == 16, "QdlMaskResult is 16 bytes");
QDL_STATIC_ASSERT(offsetof(QdlMaskResult, stop) == 12, "QdlMaskResult.stop at 12");
QDL_STATIC_ASSERT(sizeof(QdlCommitResult) == 16, "QdlCommitResult is 16 bytes");
QDL_STATIC_ASSERT(offsetof(QdlCommitResult, stop) == 12, "QdlCommitResult.stop at 12");
QDL_STATIC_ASSERT(sizeof(QdlConstraintStep) == 24, "QdlConstraintStep is 24 bytes");

/* ---- Tokenizer ---------------------------------------------------------------------------- */

QDL_API QdlTokenizer* qdl_new_tokenizer(const QdlTokenizerInit* tok_init, char* error_string,
                                        size_t error_string_len);
QDL_API QdlTokenizer* qdl_new_tokenizer_v2(const QdlTokenizerInitV2* tok_init, char* error_string,
                                           size_t error_string_len);
QDL_API QdlTokenizer* qdl_clone_tokenizer(const QdlTokenizer* tok);
QDL_API void qdl_free_tokenizer(QdlTokenizer* tok);
QDL_API size_t qdl_tokenize_bytes(const QdlTokenizer* tok, const uint8_t* bytes, size_t bytes_len,
                                  uint32_t* output_tokens, size_t output_tokens_len);
QDL_API size_t qdl_tokenize_bytes_marker(const QdlTokenizer* tok, const uint8_t* bytes, size_t bytes_len,
                                         uint32_t* output_tokens, size_t output_tokens_len);
/* flags bit 0: include special tokens; bit 1: replace invalid UTF-8 by U+FFFD. */
QDL_API size_t qdl_decode_tokens(const QdlTokenizer* tok, const uint32_t* tokens, size_t n_tokens, char* output,
                                 size_t output_len, uint32_t flags);
QDL_API size_t qdl_stringify_tokens(const QdlTokenizer* tok, const uint32_t* tokens, size_t n_tokens, char* output,
                                    size_t output_len);

/* ---- Constraint --------------------------------------------------------------------------- */

QDL_API void qdl_constraint_init_set_defaults(QdlConstraintInit* init, const QdlTokenizer* tokenizer);
QDL_API QdlConstraint* qdl_new_constraint(const QdlConstraintInit* init, const char* grammar);
QDL_API QdlConstraint* qdl_new_constraint_json(const QdlConstraintInit* init, const char* json_schema);
QDL_API QdlConstraint* qdl_new_constraint_lark(const QdlConstraintInit* init, const char* lark);
QDL_API QdlConstraint* qdl_new_constraint_regex(const QdlConstraintInit* init, const char* regex);
QDL_API QdlConstraint* qdl_new_constraint_any(const QdlConstraintInit* init, const char* constraint_type,
                                              const char* data);
QDL_API int32_t qdl_compute_mask(QdlConstraint* cc, QdlMaskResult* res);
/* A token id at or above the vocabulary size commits no sampled token. */
QDL_API int32_t qdl_commit_token(QdlConstraint* cc, uint32_t token, QdlCommitResult* res);
QDL_API bool qdl_is_stopped(const QdlConstraint* cc);
QDL_API float qdl_get_temperature(const QdlConstraint* cc);
QDL_API const char* qdl_flush_logs(QdlConstraint* cc);
QDL_API const char* qdl_get_error(const QdlConstraint* cc);
QDL_API QdlConstraint* qdl_clone_constraint(const QdlConstraint* cc);
QDL_API void qdl_free_constraint(QdlConstraint* cc);
/* 0: valid; 1: valid with warnings (in the message buffer); -1: invalid (the error in the buffer). */
QDL_API int32_t qdl_validate_grammar(const QdlConstraintInit* init, const char* constraint_type, const char* data,
                                     char* message, size_t message_len);

/* ---- Parallel masks ----------------------------------------------------------------------- */

/* Computes the masks of all steps on the worker pool. Without a callback it returns when all are
 * written; with one it returns at once and calls done_cb(user_data) on a pool thread afterwards.
 * Returns -1 and does nothing (no callback either) when `steps` is NULL with n_steps > 0, a
 * constraint or mask_dest is NULL, a constraint appears twice, or a mask_byte_len is not a
 * multiple of 4; else 0. */
QDL_API int32_t qdl_par_compute_mask(const QdlConstraintStep* steps, size_t n_steps, const void* user_data,
                                     QdlDoneCallback done_cb);

/* ---- Stop controller ---------------------------------------------------------------------- */

QDL_API QdlStopController* qdl_new_stop_controller(const QdlTokenizer* tokenizer, const uint32_t* stop_tokens,
                                                   size_t stop_tokens_len, const char* stop_rx,
                                                   char* error_string, size_t error_string_len);
/* The text that may be shown now (valid until the next call on the controller). */
QDL_API const char* qdl_stop_commit_token(QdlStopController* stop_ctrl, uint32_t token, size_t* output_len,
                                          bool* is_stopped);
QDL_API QdlStopController* qdl_clone_stop_controller(const QdlStopController* stop_ctrl);
QDL_API void qdl_free_stop_controller(QdlStopController* stop_ctrl);

/* ---- Matcher ------------------------------------------------------------------------------ */

QDL_API QdlMatcher* qdl_new_matcher(const QdlConstraintInit* init, const char* constraint_type, const char* data);
QDL_API int32_t qdl_matcher_compute_mask(QdlMatcher* matcher);
QDL_API const uint32_t* qdl_matcher_get_mask(QdlMatcher* matcher);
QDL_API size_t qdl_matcher_get_mask_byte_size(QdlMatcher* matcher);
QDL_API int32_t qdl_matcher_compute_mask_into(QdlMatcher* matcher, uint32_t* mask_dest, size_t mask_byte_len);
QDL_API int32_t qdl_matcher_consume_token(QdlMatcher* matcher, uint32_t token);
QDL_API int32_t qdl_matcher_consume_tokens(QdlMatcher* matcher, const uint32_t* tokens, size_t n_tokens);
QDL_API int32_t qdl_matcher_validate_tokens(QdlMatcher* matcher, const uint32_t* tokens, size_t n_tokens);
QDL_API int32_t qdl_matcher_compute_ff_tokens(QdlMatcher* matcher, uint32_t* output, size_t output_len);
QDL_API int32_t qdl_matcher_rollback(QdlMatcher* matcher, size_t num_tokens);
QDL_API int32_t qdl_matcher_reset(QdlMatcher* matcher);
QDL_API bool qdl_matcher_is_accepting(QdlMatcher* matcher);
QDL_API bool qdl_matcher_is_stopped(const QdlMatcher* matcher);
QDL_API bool qdl_matcher_is_error(const QdlMatcher* matcher);
QDL_API const char* qdl_matcher_get_error(QdlMatcher* matcher);
QDL_API QdlMatcher* qdl_clone_matcher(const QdlMatcher* matcher);
QDL_API void qdl_free_matcher(QdlMatcher* matcher);

/* ---- Version ------------------------------------------------------------------------------ */

/* "quadrel@<version> vexil@<version>"; the same pointer for the life of the process. */
QDL_API const char* qdl_get_version(void);

#ifdef __cplusplus
}
#endif

#endif /* QUADREL_QUADREL_H */
