/* The C interface as a plain C11 program sees it: only the public header and libquadrel.so. */
#define _POSIX_C_SOURCE 200809L /* popen, for the schema judge */

#include <assert.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <threads.h>

#include "quadrel/quadrel.h"

/* The layout is the interface: checked here as a C compiler lays the records out. */
static_assert(sizeof(QdlTokenizerInit) == 72, "QdlTokenizerInit");
static_assert(offsetof(QdlTokenizerInit, eos_id) == 4, "eos_id");
static_assert(offsetof(QdlTokenizerInit, token_lens) == 8, "token_lens");
static_assert(offsetof(QdlTokenizerInit, token_bytes) == 16, "token_bytes");
static_assert(offsetof(QdlTokenizerInit, tokenizer_json) == 24, "tokenizer_json");
static_assert(offsetof(QdlTokenizerInit, tokenize_text_only) == 32, "tokenize_text_only");
static_assert(offsetof(QdlTokenizerInit, tokenize_fn) == 40, "tokenize_fn");
static_assert(offsetof(QdlTokenizerInit, use_approximate_greedy_tokenize_fn) == 48, "greedy");
static_assert(offsetof(QdlTokenizerInit, tokenize_context) == 56, "tokenize_context");
static_assert(offsetof(QdlTokenizerInit, slice_regexes) == 64, "slice_regexes");
static_assert(sizeof(QdlTokenizerInitV2) == 96, "QdlTokenizerInitV2");
static_assert(offsetof(QdlTokenizerInitV2, vocab_size) == 8, "v2 vocab_size");
static_assert(offsetof(QdlTokenizerInitV2, slice_regexes) == 72, "v2 slice_regexes");
static_assert(offsetof(QdlTokenizerInitV2, extra_eos_tokens) == 80, "v2 extra_eos_tokens");
static_assert(offsetof(QdlTokenizerInitV2, extra_eos_count) == 88, "v2 extra_eos_count");
static_assert(sizeof(QdlParserLimits) == 56, "QdlParserLimits");
static_assert(offsetof(QdlParserLimits, grammar_size_limit) == 40, "grammar_size_limit");
static_assert(offsetof(QdlParserLimits, precompute_large_lexemes) == 48, "precompute_large_lexemes");
static_assert(offsetof(QdlParserLimits, detailed_errors) == 49, "detailed_errors");
static_assert(sizeof(QdlConstraintInit) == 80, "QdlConstraintInit");
static_assert(offsetof(QdlConstraintInit, buffer_log_level) == 8, "buffer_log_level");
static_assert(offsetof(QdlConstraintInit, stderr_log_level) == 12, "stderr_log_level");
static_assert(offsetof(QdlConstraintInit, ff_tokens) == 16, "ff_tokens");
static_assert(offsetof(QdlConstraintInit, backtrack) == 17, "backtrack");
static_assert(offsetof(QdlConstraintInit, limits) == 24, "limits");
static_assert(sizeof(QdlMaskResult) == 16, "QdlMaskResult");
static_assert(offsetof(QdlMaskResult, temperature) == 8, "temperature");
static_assert(offsetof(QdlMaskResult, stop) == 12, "mask stop");
static_assert(sizeof(QdlCommitResult) == 16, "QdlCommitResult");
static_assert(offsetof(QdlCommitResult, token_count) == 8, "token_count");
static_assert(offsetof(QdlCommitResult, stop) == 12, "commit stop");
static_assert(sizeof(QdlConstraintStep) == 24, "QdlConstraintStep");
static_assert(offsetof(QdlConstraintStep, mask_dest) == 8, "mask_dest");
static_assert(offsetof(QdlConstraintStep, mask_byte_len) == 16, "mask_byte_len");

static int failures = 0;

#define CHECK(cond)                                                     \
  do {                                                                  \
    if (!(cond)) {                                                      \
      fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                       \
    }                                                                   \
  } while (0)

#define CHECK_STR(actual, expected)                                                          \
  do {                                                                                       \
    const char* a_ = (actual);                                                               \
    const char* e_ = (expected);                                                             \
    if (a_ == NULL || strcmp(a_, e_) != 0) {                                                 \
      fprintf(stderr, "%s:%d: expected \"%s\", got \"%s\"\n", __FILE__, __LINE__, e_, a_ ? a_ : "(null)"); \
      ++failures;                                                                            \
    }                                                                                        \
  } while (0)

/* ---- A small vocabulary: ids 0..255 are the single bytes, then a few longer tokens. -------- */

enum { BYTE_TOKENS = 256 };
static const char* const extra_tokens[] = {
    "abc", "EN", "", "\xFF<|end|>", "{\"", "\":", "true", "false", "null", "\",\"", "}", "ab",
};
enum {
  TOK_ABC = BYTE_TOKENS, TOK_EN, TOK_EMPTY, TOK_END, TOK_OBJ_OPEN, TOK_KEY_END, TOK_TRUE, TOK_FALSE, TOK_NULL,
  TOK_SEP, TOK_CLOSE, TOK_AB, VOCAB_SIZE
};

static uint32_t vocab_lens[VOCAB_SIZE];
static uint8_t vocab_bytes[4096];

static void make_vocab(void) {
  size_t off = 0;
  for (int b = 0; b < BYTE_TOKENS; ++b) {
    vocab_lens[b] = 1;
    vocab_bytes[off++] = (uint8_t)b;
  }
  for (int i = 0; i < VOCAB_SIZE - BYTE_TOKENS; ++i) {
    size_t n = strlen(extra_tokens[i]);
    vocab_lens[BYTE_TOKENS + i] = (uint32_t)n;
    memcpy(vocab_bytes + off, extra_tokens[i], n);
    off += n;
  }
}

static QdlTokenizerInit greedy_init(void) {
  QdlTokenizerInit init;
  memset(&init, 0, sizeof init);
  init.vocab_size = VOCAB_SIZE;
  init.eos_id = TOK_END;
  init.token_lens = vocab_lens;
  init.token_bytes = vocab_bytes;
  init.use_approximate_greedy_tokenize_fn = true;
  return init;
}

static QdlTokenizer* new_greedy_tokenizer(void) {
  char err[256] = {0};
  QdlTokenizerInit init = greedy_init();
  QdlTokenizer* tok = qdl_new_tokenizer(&init, err, sizeof err);
  if (tok == NULL) fprintf(stderr, "tokenizer: %s\n", err);
  return tok;
}

/* ---- Version ---------------------------------------------------------------------------- */

static void test_version(void) {
  const char* v = qdl_get_version();
  CHECK(v == qdl_get_version());
  CHECK(strncmp(v, "quadrel@", 8) == 0);
  CHECK(strstr(v, " vexil@") != NULL);
}

/* ---- Tokenizer construction and its error buffer ---------------------------------------- */

static void test_tokenizer_errors(void) {
  char err[256];
  QdlTokenizerInitV2 v2;

  /* capacity 0 and a NULL buffer receive nothing; capacity 1 only the NUL */
  memset(err, 'x', sizeof err);
  CHECK(qdl_new_tokenizer_v2(NULL, err, 0) == NULL);
  CHECK(err[0] == 'x');
  CHECK(qdl_new_tokenizer_v2(NULL, NULL, 10) == NULL);
  CHECK(qdl_new_tokenizer_v2(NULL, err, 1) == NULL);
  CHECK(err[0] == '\0' && err[1] == 'x');
  CHECK(qdl_new_tokenizer_v2(NULL, err, sizeof err) == NULL);
  CHECK_STR(err, "tok_init is NULL");
  /* a text longer than the buffer is cut to length - 1 bytes */
  CHECK(qdl_new_tokenizer_v2(NULL, err, 4) == NULL);
  CHECK_STR(err, "tok");

  memset(&v2, 0, sizeof v2);
  v2.struct_size = 15;
  CHECK(qdl_new_tokenizer_v2(&v2, err, sizeof err) == NULL);
  CHECK_STR(err, "QdlTokenizerInitV2.struct_size is 15 but expected at least 16. "
                 "Set struct_size = sizeof(QdlTokenizerInitV2).");

  /* struct_size 16: only vocab_size and eos_id are read, the rest is zero */
  memset(&v2, 0, sizeof v2);
  v2.struct_size = 16;
  v2.vocab_size = VOCAB_SIZE;
  v2.use_approximate_greedy_tokenize_fn = true;
  v2.token_lens = vocab_lens;
  v2.token_bytes = vocab_bytes;
  CHECK(qdl_new_tokenizer_v2(&v2, err, sizeof err) == NULL);
  CHECK_STR(err, "Either tokenize_fn or use_approximate_greedy_tokenize_fn must be set");

  QdlTokenizerInit init = greedy_init();
  init.token_lens = NULL;
  CHECK(qdl_new_tokenizer(&init, err, sizeof err) == NULL);
  CHECK_STR(err, "token_lens and token_bytes must be set");

  /* every end-of-sequence id must name a token */
  init = greedy_init();
  init.eos_id = VOCAB_SIZE;
  CHECK(qdl_new_tokenizer(&init, err, sizeof err) == NULL);
  CHECK_STR(err, "EOS token ID 268 is out of range (vocab_size=268)");
  memset(&v2, 0, sizeof v2);
  v2.struct_size = sizeof v2;
  v2.vocab_size = VOCAB_SIZE;
  v2.eos_id = TOK_END;
  v2.token_lens = vocab_lens;
  v2.token_bytes = vocab_bytes;
  v2.use_approximate_greedy_tokenize_fn = true;
  uint32_t extra[] = {1, VOCAB_SIZE};
  v2.extra_eos_tokens = extra;
  v2.extra_eos_count = 2;
  CHECK(qdl_new_tokenizer_v2(&v2, err, sizeof err) == NULL);
  CHECK_STR(err, "EOS token ID 268 is out of range (vocab_size=268)");
  v2.extra_eos_count = 1;
  QdlTokenizer* ok = qdl_new_tokenizer_v2(&v2, err, sizeof err);
  CHECK(ok != NULL);
  qdl_free_tokenizer(ok);

  /* a slice that is not UTF-8 */
  init = greedy_init();
  const char* bad_slices[] = {"a+", "\xC3(", NULL};
  init.slice_regexes = bad_slices;
  CHECK(qdl_new_tokenizer(&init, err, sizeof err) == NULL);
  CHECK_STR(err, "Invalid UTF-8 in slice");

  /* error texts are cut on character boundaries: the snowman (3 bytes) is not split */
  init = greedy_init();
  init.tokenizer_json =
      "{\"decoder\": {\"type\": \"ByteLevel\"}, \"added_tokens\": [], \"model\": {\"vocab\": {\"\xE2\x98\x83\": 0}}}";
  CHECK(qdl_new_tokenizer(&init, err, sizeof err) == NULL);
  CHECK_STR(err, "error: missing char: \xE2\x98\x83 decoding \"\xE2\x98\x83\"");
  /* "error: missing char: " is 21 bytes; a 23-byte buffer holds 22 bytes, inside the snowman */
  CHECK(qdl_new_tokenizer(&init, err, 23) == NULL);
  CHECK_STR(err, "error: missing char: ");
  CHECK(qdl_new_tokenizer(&init, err, 25) == NULL);
  CHECK_STR(err, "error: missing char: \xE2\x98\x83");

  init.tokenizer_json = "{\"decoder\": ";
  CHECK(qdl_new_tokenizer(&init, err, sizeof err) == NULL);
  CHECK(strncmp(err, "Invalid JSON in tokenizer_json: ", 32) == 0);
}

/* ---- tokenizer.json vocabularies -------------------------------------------------------- */

static void test_tokenizer_json(void) {
  char err[256] = {0};
  QdlTokenizerInit init;
  memset(&init, 0, sizeof init);
  init.use_approximate_greedy_tokenize_fn = true;
  init.tokenizer_json =
      "{\"decoder\": {\"type\": \"Sequence\", \"decoders\": [{\"type\": \"Replace\", \"pattern\": {\"String\": "
      "\"\xE2\x96\x81\"}, \"content\": \" \"}, {\"type\": \"ByteFallback\"}]},"
      " \"added_tokens\": [{\"id\": 3, \"content\": \"<|end|>\", \"special\": true}],"
      " \"model\": {\"vocab\": {\"<0x0A>\": 0, \"\xE2\x96\x81the\": 1, \"x\": 2, \"<|end|>\": 3}}}";
  init.vocab_size = 6;
  init.eos_id = 3;
  QdlTokenizer* tok = qdl_new_tokenizer(&init, err, sizeof err);
  CHECK(tok != NULL);
  if (tok == NULL) {
    fprintf(stderr, "tokenizer.json: %s\n", err);
    return;
  }
  char out[64];
  uint32_t ids[] = {1, 0, 2, 3, 5};
  /* the special token shows only with flag bit 0; the empty id 5 as <[5]> */
  CHECK(qdl_decode_tokens(tok, ids, 3, out, sizeof out, 0) == 7);
  CHECK_STR(out, " the\nx");
  CHECK(qdl_decode_tokens(tok, ids, 5, out, sizeof out, 1) == 19);
  CHECK_STR(out, " the\nx<|end|><[5]>");
  qdl_free_tokenizer(tok);
}

/* ---- Tokenize, decode and stringify: counts and capacities ------------------------------ */

static int host_calls = 0;
static size_t host_caps[4];

/* Reports 40 tokens (one per half byte) for whatever it is given. */
static size_t forty_tokens(const void* ctx, const uint8_t* bytes, size_t len, uint32_t* out, size_t cap) {
  (void)ctx;
  (void)bytes;
  if (host_calls < 4) host_caps[host_calls] = cap;
  ++host_calls;
  size_t n = 2 * len;
  for (size_t i = 0; i < n && i < cap; ++i) out[i] = (uint32_t)(i % 7);
  return n;
}

/* Answers with an id outside the vocabulary. */
static size_t bad_ids(const void* ctx, const uint8_t* bytes, size_t len, uint32_t* out, size_t cap) {
  (void)ctx;
  (void)bytes;
  if (cap > 0) out[0] = 999999;
  return len > 0 ? 1 : 0;
}

static void test_tokenize_and_decode(void) {
  QdlTokenizer* tok = new_greedy_tokenizer();
  CHECK(tok != NULL);
  if (tok == NULL) return;

  uint32_t out[8];
  const uint8_t text[] = "abcab";
  CHECK(qdl_tokenize_bytes(tok, text, 5, out, 8) == 2);
  CHECK(out[0] == TOK_ABC && out[1] == TOK_AB);
  /* a capacity below the count copies that many and returns the full count */
  out[1] = 999;
  CHECK(qdl_tokenize_bytes(tok, text, 5, out, 1) == 2);
  CHECK(out[0] == TOK_ABC && out[1] == 999);
  CHECK(qdl_tokenize_bytes(tok, text, 5, NULL, 0) == 2);
  CHECK(qdl_tokenize_bytes(tok, NULL, 5, out, 8) == 0);

  char buf[16];
  uint32_t ids[] = {TOK_ABC, 'x'};
  memset(buf, 'z', sizeof buf);
  CHECK(qdl_decode_tokens(tok, ids, 2, buf, 0, 0) == 5);
  CHECK(buf[0] == 'z');
  CHECK(qdl_decode_tokens(tok, ids, 2, buf, 1, 0) == 5);
  CHECK(buf[0] == '\0' && buf[1] == 'z');
  CHECK(qdl_decode_tokens(tok, ids, 2, buf, 3, 0) == 5);
  CHECK_STR(buf, "ab");
  CHECK(qdl_decode_tokens(tok, ids, 2, buf, sizeof buf, 0) == 5);
  CHECK_STR(buf, "abcx");
  /* a lone 0xC3: one raw byte, or U+FFFD (3 bytes) with flag bit 1 */
  uint32_t c3[] = {0xC3};
  CHECK(qdl_decode_tokens(tok, c3, 1, buf, sizeof buf, 0) == 2);
  CHECK(qdl_decode_tokens(tok, c3, 1, buf, sizeof buf, 2) == 4);
  CHECK_STR(buf, "\xEF\xBF\xBD");
  /* ids outside the vocabulary decode to nothing, or to their reference with specials */
  uint32_t oob[] = {100000};
  CHECK(qdl_decode_tokens(tok, oob, 1, buf, sizeof buf, 0) == 1);
  CHECK(qdl_decode_tokens(tok, oob, 1, buf, sizeof buf, 1) == 1 + strlen("<[100000]>"));

  char desc[64];
  size_t n = qdl_stringify_tokens(tok, ids, 2, desc, sizeof desc);
  CHECK(n == strlen(desc) + 1);
  CHECK(strstr(desc, "abc") != NULL);
  CHECK(qdl_stringify_tokens(tok, ids, 2, NULL, 0) == n);
  qdl_free_tokenizer(tok);

  /* a host function whose count exceeds the first buffer is called again with that capacity */
  char err[128];
  QdlTokenizerInit init = greedy_init();
  init.use_approximate_greedy_tokenize_fn = false;
  init.tokenize_fn = forty_tokens;
  tok = qdl_new_tokenizer(&init, err, sizeof err);
  CHECK(tok != NULL);
  if (tok == NULL) return;
  uint8_t twenty[20];
  memset(twenty, 'q', sizeof twenty);
  host_calls = 0;
  CHECK(qdl_tokenize_bytes(tok, twenty, 20, NULL, 0) == 40);
  CHECK(host_calls == 2);
  CHECK(host_caps[0] == 10 && host_caps[1] == 40);
  QdlTokenizer* copy = qdl_clone_tokenizer(tok);
  qdl_free_tokenizer(tok);

  /* ids the host makes up are never passed on: the bytes are tokenized over the vocabulary */
  init.tokenize_fn = bad_ids;
  tok = qdl_new_tokenizer(&init, err, sizeof err);
  CHECK(tok != NULL);
  if (tok != NULL) {
    CHECK(qdl_tokenize_bytes(tok, text, 5, out, 8) == 2);
    CHECK(out[0] == TOK_ABC && out[1] == TOK_AB);
    qdl_free_tokenizer(tok);
  }
  host_calls = 0;
  CHECK(qdl_tokenize_bytes(copy, twenty, 2, out, 8) == 4);
  CHECK(host_calls == 1);
  qdl_free_tokenizer(copy);
}

/* ---- Stop controller -------------------------------------------------------------------- */

static const char* commit(QdlStopController* sc, uint32_t t, bool* stopped) {
  size_t len = 12345;
  const char* s = qdl_stop_commit_token(sc, t, &len, stopped);
  CHECK(len == strlen(s));
  return s;
}

static void test_stop_controller(QdlTokenizer* tok) {
  char err[256];
  bool stopped = false;

  /* held-back text: EN may begin END */
  QdlStopController* sc = qdl_new_stop_controller(tok, NULL, 0, "END", err, sizeof err);
  CHECK(sc != NULL);
  if (sc == NULL) {
    fprintf(stderr, "stop controller: %s\n", err);
    return;
  }
  CHECK_STR(commit(sc, TOK_ABC, &stopped), "abc");
  CHECK(!stopped);
  CHECK_STR(commit(sc, TOK_EN, &stopped), "");
  CHECK(!stopped);
  QdlStopController* copy = qdl_clone_stop_controller(sc);
  CHECK_STR(commit(sc, 'D', &stopped), "");
  CHECK(stopped);
  CHECK_STR(commit(sc, 'x', &stopped), "");
  CHECK(stopped);
  /* the copy goes on from the held-back EN */
  CHECK_STR(commit(copy, 'X', &stopped), "ENX");
  CHECK(!stopped);
  qdl_free_stop_controller(copy);
  qdl_free_stop_controller(sc);

  /* a match inside a token: a is shown, c is dropped */
  sc = qdl_new_stop_controller(tok, NULL, 0, "b", err, sizeof err);
  CHECK(sc != NULL);
  if (sc != NULL) {
    CHECK_STR(commit(sc, TOK_ABC, &stopped), "a");
    CHECK(stopped);
    qdl_free_stop_controller(sc);
  }

  /* stop tokens release the held-back bytes; empty and special tokens are barriers */
  uint32_t stops[] = {'!'};
  sc = qdl_new_stop_controller(tok, stops, 1, "END", err, sizeof err);
  CHECK(sc != NULL);
  if (sc != NULL) {
    CHECK_STR(commit(sc, TOK_EN, &stopped), "");
    CHECK_STR(commit(sc, TOK_EMPTY, &stopped), "EN<[258]>");
    CHECK_STR(commit(sc, TOK_EN, &stopped), "");
    CHECK_STR(commit(sc, TOK_END, &stopped), "EN<|end|>");
    /* the barrier restarted the search: this D does not complete END */
    CHECK_STR(commit(sc, 'D', &stopped), "D");
    CHECK_STR(commit(sc, TOK_EN, &stopped), "");
    CHECK_STR(commit(sc, '!', &stopped), "EN");
    CHECK(stopped);
    qdl_free_stop_controller(sc);
  }

  /* without a regex only unfinished characters are held back */
  sc = qdl_new_stop_controller(tok, NULL, 0, NULL, err, sizeof err);
  CHECK(sc != NULL);
  if (sc != NULL) {
    CHECK_STR(commit(sc, 'a', &stopped), "a");
    CHECK_STR(commit(sc, 0xC3, &stopped), "");
    CHECK_STR(commit(sc, 0xA9, &stopped), "\xC3\xA9");
    /* bytes that start no character: C0 waits for a second byte as a two-byte lead does, F8 goes out */
    CHECK_STR(commit(sc, 0xC0, &stopped), "");
    CHECK_STR(commit(sc, 'x', &stopped), "\xEF\xBF\xBDx");
    CHECK_STR(commit(sc, 0xF8, &stopped), "\xEF\xBF\xBD");
    qdl_free_stop_controller(sc);
  }

  /* a malformed regex: NULL and the builder's text; a regex that is not UTF-8 */
  memset(err, 0, sizeof err);
  CHECK(qdl_new_stop_controller(tok, NULL, 0, "(ab", err, sizeof err) == NULL);
  CHECK(err[0] != '\0');
  CHECK(qdl_new_stop_controller(tok, NULL, 0, "\xFF", err, sizeof err) == NULL);
  CHECK_STR(err, "Invalid UTF-8 in stop_rx");
  CHECK(qdl_new_stop_controller(NULL, NULL, 0, NULL, err, sizeof err) == NULL);
}


/* ---- Constraints -------------------------------------------------------------------------- */

static QdlConstraintInit init_for(const QdlTokenizer* tok) {
  QdlConstraintInit init;
  qdl_constraint_init_set_defaults(&init, tok);
  init.stderr_log_level = 0;
  return init;
}

static void test_constraint_errors(QdlTokenizer* tok) {
  QdlConstraintInit init;
  memset(&init, 0x5A, sizeof init);
  qdl_constraint_init_set_defaults(&init, tok);
  CHECK(init.tokenizer == tok);
  CHECK(init.buffer_log_level == 0 && init.stderr_log_level == 1);
  CHECK(!init.ff_tokens && !init.backtrack);
  CHECK(init.limits.row_item_limit == 2000 && init.limits.initial_lexer_fuel == 1000000);
  CHECK(init.limits.lexer_fuel_per_step == 200000 && init.limits.items_per_step == 50000);
  CHECK(init.limits.lexer_state_limit == 250000 && init.limits.grammar_size_limit == 500000);
  CHECK(init.limits.precompute_large_lexemes && init.limits.detailed_errors);

  struct {
    QdlConstraint* cc;
    const char* error;
  } cases[6];
  QdlConstraintInit no_tok = init_for(NULL);
  QdlConstraintInit ok = init_for(tok);
  cases[0].cc = qdl_new_constraint_regex(&no_tok, "a+");
  cases[0].error = "Tokenizer is null";
  cases[1].cc = qdl_new_constraint_lark(&ok, NULL);
  cases[1].error = "lark is null";
  cases[2].cc = qdl_new_constraint_any(&ok, "regex", "\xFF");
  cases[2].error = "Invalid UTF-8 in data";
  cases[3].cc = qdl_new_constraint_any(&ok, NULL, "a");
  cases[3].error = "constraint_type is null";
  cases[4].cc = qdl_new_constraint_json(&ok, "\xC3");
  cases[4].error = "Invalid UTF-8 in json_schema";
  cases[5].cc = qdl_new_constraint(&ok, NULL);
  cases[5].error = "quadrel is null";
  for (int i = 0; i < 6; ++i) {
    QdlConstraint* cc = cases[i].cc;
    CHECK(cc != NULL);
    if (cc == NULL) continue;
    CHECK_STR(qdl_get_error(cc), cases[i].error);
    const char* first = qdl_get_error(cc);
    QdlMaskResult mr;
    memset(&mr, 0x77, sizeof mr);
    CHECK(qdl_compute_mask(cc, &mr) == -1);
    CHECK(mr.temperature != 0.0f); /* untouched */
    QdlCommitResult cr;
    CHECK(qdl_commit_token(cc, 'a', &cr) == -1);
    CHECK(qdl_is_stopped(cc));
    CHECK(qdl_get_temperature(cc) == 0.0f);
    CHECK(qdl_get_error(cc) == first);
    QdlConstraint* copy = qdl_clone_constraint(cc);
    CHECK_STR(qdl_get_error(copy), cases[i].error);
    qdl_free_constraint(copy);
    qdl_free_constraint(cc);
  }

  /* a grammar the compiler refuses: a handle in the error state with its text */
  QdlConstraint* bad = qdl_new_constraint_lark(&ok, "start: foo");
  CHECK(qdl_get_error(bad) != NULL);
  qdl_free_constraint(bad);

  /* validation: 0 for a valid grammar (nothing written at length 0), -1 with the text otherwise */
  char msg[256];
  memset(msg, 'q', sizeof msg);
  CHECK(qdl_validate_grammar(&ok, "regex", "a+b", msg, 0) == 0);
  CHECK(msg[0] == 'q');
  CHECK(qdl_validate_grammar(&ok, "regex", "a+b", msg, sizeof msg) == 0);
  CHECK_STR(msg, "");
  CHECK(qdl_validate_grammar(&ok, "lark", "start: foo", msg, sizeof msg) == -1);
  CHECK(msg[0] != '\0');
  CHECK(qdl_validate_grammar(&ok, "regex", NULL, msg, sizeof msg) == -1);
  CHECK_STR(msg, "data is null");
  CHECK(qdl_validate_grammar(&no_tok, "regex", "a", msg, sizeof msg) == -1);
  CHECK_STR(msg, "Tokenizer is null");
}

static int mask_has(const uint32_t* words, uint32_t t) { return (words[t / 32] >> (t % 32)) & 1u; }

static void test_constraint_steps(QdlTokenizer* tok) {
  QdlConstraintInit init = init_for(tok);
  QdlConstraint* cc = qdl_new_constraint_regex(&init, "ab");
  CHECK(qdl_get_error(cc) == NULL);
  CHECK_STR(qdl_flush_logs(cc), "");
  CHECK(!qdl_is_stopped(cc));
  QdlMaskResult mr;
  CHECK(qdl_compute_mask(cc, &mr) == 0);
  CHECK(mr.mask_words != NULL && !mr.stop);
  if (mr.mask_words != NULL) {
    CHECK(mask_has(mr.mask_words, 'a'));
    CHECK(mask_has(mr.mask_words, TOK_AB));
    CHECK(!mask_has(mr.mask_words, 'b'));
    CHECK(!mask_has(mr.mask_words, TOK_END));
  }
  QdlCommitResult cr;
  CHECK(qdl_commit_token(cc, 'a', &cr) == 0);
  CHECK(!cr.stop);
  QdlConstraint* copy = qdl_clone_constraint(cc);
  CHECK(qdl_compute_mask(cc, &mr) == 0);
  CHECK(mr.mask_words != NULL && mask_has(mr.mask_words, 'b') && !mask_has(mr.mask_words, 'a'));
  CHECK(qdl_commit_token(cc, 'b', &cr) == 0);
  CHECK(qdl_compute_mask(cc, &mr) == 0);
  /* only the end of sequence may follow */
  if (mr.mask_words != NULL) {
    CHECK(mask_has(mr.mask_words, TOK_END));
    CHECK(!mask_has(mr.mask_words, 'b'));
  }
  if (mr.mask_words != NULL) CHECK(qdl_commit_token(cc, TOK_END, &cr) == 0);
  if (!qdl_is_stopped(cc)) {
    CHECK(qdl_compute_mask(cc, &mr) == 0);
    CHECK(mr.stop && mr.mask_words == NULL);
  }
  CHECK(qdl_is_stopped(cc));
  /* after the stop a commit carries no tokens */
  CHECK(qdl_commit_token(cc, UINT32_MAX, &cr) == 0);
  CHECK(cr.tokens == NULL && cr.token_count == 0 && cr.stop);

  /* the copy advanced independently: it still needs the b */
  CHECK(qdl_compute_mask(copy, &mr) == 0);
  CHECK(mr.mask_words != NULL && mask_has(mr.mask_words, 'b'));
  /* a token outside the grammar puts the handle into its error state for good */
  CHECK(qdl_commit_token(copy, 'z', &cr) == -1);
  CHECK(qdl_get_error(copy) != NULL);
  CHECK(qdl_compute_mask(copy, &mr) == -1);
  qdl_free_constraint(copy);
  qdl_free_constraint(cc);

  /* the buffer log collects the engine's lines */
  init.buffer_log_level = 2;
  cc = qdl_new_constraint_regex(&init, "ab");
  CHECK(qdl_compute_mask(cc, &mr) == 0);
  const char* logs = qdl_flush_logs(cc);
  CHECK(strlen(logs) > 0);
  CHECK_STR(qdl_flush_logs(cc), "");
  qdl_free_constraint(cc);
}

/* ---- Parallel masks --------------------------------------------------------------------- */

/* Callbacks that themselves wait for masks: more of them than the pool has threads. */
enum { NESTED = 24 };
static QdlConstraint* nested_cc[NESTED];
static uint32_t nested_mask[NESTED][(VOCAB_SIZE + 31) / 32];
static atomic_int nested_done = 0;

static void nested_callback(const void* user_data) {
  const size_t i = (size_t)((const char*)user_data - (const char*)nested_cc) / sizeof nested_cc[0];
  QdlConstraintStep step = {nested_cc[i], nested_mask[i], sizeof nested_mask[i]};
  if (qdl_par_compute_mask(&step, 1, NULL, NULL) == 0 && mask_has(nested_mask[i], 'a'))
    atomic_fetch_add(&nested_done, 1);
}

static atomic_int callbacks = 0;
static void done(const void* user_data) {
  CHECK(user_data == &callbacks);
  atomic_fetch_add(&callbacks, 1);
}

static void wait_for_callbacks(int n) {
  for (long spins = 0; atomic_load(&callbacks) < n && spins < 200000000L; ++spins) thrd_yield();
}

static void test_par_compute_mask(QdlTokenizer* tok) {
  enum { N = 6, WORDS = (VOCAB_SIZE + 31) / 32 };
  QdlConstraintInit init = init_for(tok);
  QdlConstraint* cc[N];
  uint32_t masks[N][WORDS];
  QdlConstraintStep steps[N];
  for (int i = 0; i < N; ++i) {
    cc[i] = qdl_new_constraint_regex(&init, i % 2 ? "[0-9]+" : "ab");
    steps[i].constraint = cc[i];
    steps[i].mask_dest = masks[i];
    steps[i].mask_byte_len = sizeof masks[i];
    memset(masks[i], 0xEE, sizeof masks[i]);
  }
  CHECK(qdl_par_compute_mask(steps, N, NULL, NULL) == 0);
  for (int i = 0; i < N; ++i) {
    QdlMaskResult mr;
    QdlConstraint* ref = qdl_new_constraint_regex(&init, i % 2 ? "[0-9]+" : "ab");
    CHECK(qdl_compute_mask(ref, &mr) == 0);
    CHECK(mr.mask_words != NULL && memcmp(mr.mask_words, masks[i], sizeof masks[i]) == 0);
    qdl_free_constraint(ref);
  }

  /* refused calls write nothing and call nothing */
  memset(masks[0], 0xEE, sizeof masks[0]);
  steps[0].mask_byte_len = 6;
  CHECK(qdl_par_compute_mask(steps, N, &callbacks, done) == -1);
  CHECK(masks[0][0] == 0xEEEEEEEEu);
  steps[0].mask_byte_len = sizeof masks[0];
  steps[1].mask_dest = NULL;
  CHECK(qdl_par_compute_mask(steps, N, NULL, NULL) == -1);
  steps[1].mask_dest = masks[1];
  steps[1].constraint = cc[0];
  CHECK(qdl_par_compute_mask(steps, N, NULL, NULL) == -1);
  steps[1].constraint = cc[1];
  CHECK(qdl_par_compute_mask(NULL, 1, NULL, NULL) == -1);
  CHECK(atomic_load(&callbacks) == 0);

  /* zero steps with a callback still call it once */
  CHECK(qdl_par_compute_mask(NULL, 0, &callbacks, done) == 0);
  wait_for_callbacks(1);
  CHECK(atomic_load(&callbacks) == 1);

  /* with a callback: the masks are written before it runs */
  QdlCommitResult cr;
  for (int i = 0; i < N; i += 2) qdl_commit_token(cc[i], 'a', &cr);
  for (int i = 0; i < N; ++i) memset(masks[i], 0xEE, sizeof masks[i]);
  CHECK(qdl_par_compute_mask(steps, N, &callbacks, done) == 0);
  wait_for_callbacks(2);
  CHECK(atomic_load(&callbacks) == 2);
  for (int i = 0; i < N; i += 2) CHECK(mask_has(masks[i], 'b') && !mask_has(masks[i], 'a'));

  /* a stopped constraint allows only the end of sequence (259: bit 3 of word 8) when the buffer
   * reaches it; a shorter buffer stays zero; a constraint in the error state is left alone */
  qdl_commit_token(cc[0], 'b', &cr);
  qdl_commit_token(cc[1], 'z', &cr); /* error state */
  QdlConstraint* stopped2 = qdl_clone_constraint(cc[0]);
  uint32_t short_mask[3] = {7, 7, 7};
  memset(masks[0], 0xEE, sizeof masks[0]);
  memset(masks[1], 0xEE, sizeof masks[1]);
  QdlConstraintStep stop_steps[3] = {{cc[0], masks[0], sizeof masks[0]},
                                     {cc[1], masks[1], sizeof masks[1]},
                                     {stopped2, short_mask, sizeof short_mask}};
  CHECK(qdl_par_compute_mask(stop_steps, 3, NULL, NULL) == 0);
  CHECK(qdl_is_stopped(cc[0]) && qdl_get_error(cc[0]) == NULL);
  for (int w = 0; w < WORDS; ++w) CHECK(masks[0][w] == (w == 8 ? 8u : 0u));
  CHECK(masks[1][0] == 0xEEEEEEEEu);
  CHECK(short_mask[0] == 0 && short_mask[1] == 0 && short_mask[2] == 0);
  /* a failing step (a mask asked for after the stop) zeroes its buffer and stores the error */
  memset(masks[0], 0xEE, sizeof masks[0]);
  CHECK(qdl_par_compute_mask(stop_steps, 1, NULL, NULL) == 0);
  CHECK(masks[0][0] == 0 && masks[0][8] == 0);
  CHECK(qdl_get_error(cc[0]) != NULL && strncmp(qdl_get_error(cc[0]), "compute_mask() called after stop", 32) == 0);
  qdl_free_constraint(stopped2);
  for (int i = 0; i < N; ++i) qdl_free_constraint(cc[i]);

  /* a callback that blocks on further masks cannot starve the pool */
  QdlConstraint* outer[NESTED];
  uint32_t outer_mask[NESTED][WORDS];
  for (int i = 0; i < NESTED; ++i) {
    nested_cc[i] = qdl_new_constraint_regex(&init, "ab");
    outer[i] = qdl_new_constraint_regex(&init, "ab");
    QdlConstraintStep step = {outer[i], outer_mask[i], sizeof outer_mask[i]};
    CHECK(qdl_par_compute_mask(&step, 1, &nested_cc[i], nested_callback) == 0);
  }
  for (long spins = 0; atomic_load(&nested_done) < NESTED && spins < 400000000L; ++spins) thrd_yield();
  CHECK(atomic_load(&nested_done) == NESTED);
  for (int i = 0; i < NESTED; ++i) {
    CHECK(mask_has(outer_mask[i], 'a'));
    qdl_free_constraint(outer[i]);
    qdl_free_constraint(nested_cc[i]);
  }
}


/* ---- Matcher ---------------------------------------------------------------------------- */

/* Every byte is its own token: a canonical tokenization of any text. */
static size_t byte_tokens(const void* ctx, const uint8_t* bytes, size_t len, uint32_t* out, size_t cap) {
  (void)ctx;
  for (size_t i = 0; i < len && i < cap; ++i) out[i] = bytes[i];
  return len;
}

static void test_matcher(QdlTokenizer* tok) {
  /* no tokenizer: the error state, and the mask size of the default vocabulary (262 tokens) */
  QdlConstraintInit no_tok = init_for(NULL);
  QdlMatcher* m = qdl_new_matcher(&no_tok, "regex", "ab");
  CHECK(qdl_matcher_is_error(m) && qdl_matcher_is_stopped(m));
  CHECK_STR(qdl_matcher_get_error(m), "Tokenizer is null");
  CHECK(qdl_matcher_get_error(m) == qdl_matcher_get_error(m));
  CHECK(qdl_matcher_get_mask_byte_size(m) == 36);
  CHECK(qdl_matcher_reset(m) == -1);
  qdl_free_matcher(m);

  char err[128];
  QdlTokenizerInit ti = greedy_init();
  ti.use_approximate_greedy_tokenize_fn = false;
  ti.tokenize_fn = byte_tokens;
  QdlTokenizer* canon = qdl_new_tokenizer(&ti, err, sizeof err);
  CHECK(canon != NULL);
  QdlConstraintInit bt = init_for(canon);
  bt.ff_tokens = true;
  bt.backtrack = true;
  m = qdl_new_matcher(&bt, "regex", "ab");
  CHECK_STR(qdl_matcher_get_error(m), "backtracking not supported");
  qdl_free_matcher(m);
  QdlConstraintInit ff = init_for(tok);
  ff.ff_tokens = true;
  QdlConstraint* cc = qdl_new_constraint_regex(&ff, "ab");
  CHECK_STR(qdl_get_error(cc), "ff_tokens requires canonical tokenization");
  qdl_free_constraint(cc);

  QdlConstraintInit init = init_for(tok);
  m = qdl_new_matcher(&init, "regex", "ab(c|d)");
  CHECK(!qdl_matcher_is_error(m) && qdl_matcher_get_error(m) == NULL);
  const size_t size = qdl_matcher_get_mask_byte_size(m);
  CHECK(size == 4 * ((VOCAB_SIZE + 31) / 32));
  CHECK(qdl_matcher_get_mask(m) == NULL);
  CHECK(qdl_matcher_compute_mask(m) == 0);
  const uint32_t* mask = qdl_matcher_get_mask(m);
  CHECK(mask != NULL && mask_has(mask, 'a') && mask_has(mask, TOK_AB) && mask_has(mask, TOK_ABC) && !mask_has(mask, 'b'));
  uint32_t into[(VOCAB_SIZE + 31) / 32];
  /* caller errors leave the matcher as it was */
  CHECK(qdl_matcher_compute_mask_into(m, into, size - 4) == -1);
  CHECK(qdl_matcher_compute_mask_into(m, NULL, size) == -1);
  CHECK(!qdl_matcher_is_error(m));
  CHECK(qdl_matcher_compute_mask_into(m, into, size) == 0);
  CHECK(memcmp(into, mask, size) == 0);

  /* validation consumes nothing */
  uint32_t probe[] = {TOK_AB, 'c', 'x'};
  CHECK(qdl_matcher_validate_tokens(m, probe, 3) == 2);
  CHECK(qdl_matcher_validate_tokens(m, NULL, 3) == 0);
  CHECK(qdl_matcher_consume_tokens(m, NULL, 5) == 0);
  CHECK(qdl_matcher_consume_token(m, TOK_AB) == 0);
  CHECK(qdl_matcher_get_mask(m) == NULL);
  CHECK(!qdl_matcher_is_accepting(m));
  QdlMatcher* copy = qdl_clone_matcher(m);
  CHECK(qdl_matcher_consume_token(m, 'd') == 0);
  CHECK(qdl_matcher_is_accepting(m));
  CHECK(qdl_matcher_rollback(m, 1) == 0);
  CHECK(!qdl_matcher_is_accepting(m));
  CHECK(qdl_matcher_reset(m) == 0);
  CHECK(qdl_matcher_validate_tokens(m, probe, 3) == 2);
  /* the copy still stands after "ab" */
  uint32_t cd[] = {'c'};
  CHECK(qdl_matcher_validate_tokens(copy, cd, 1) == 1);
  qdl_free_matcher(copy);

  /* a token outside the grammar: error state for good, the same text each time */
  CHECK(qdl_matcher_consume_token(m, 'z') == -1);
  CHECK(qdl_matcher_is_error(m));
  const char* e1 = qdl_matcher_get_error(m);
  CHECK(e1 != NULL && e1 == qdl_matcher_get_error(m));
  CHECK(qdl_matcher_reset(m) == -1);
  CHECK(qdl_matcher_compute_mask(m) == -1);
  QdlMatcher* broken = qdl_clone_matcher(m);
  CHECK(qdl_matcher_is_error(broken));
  CHECK_STR(qdl_matcher_get_error(broken), e1);
  qdl_free_matcher(broken);
  qdl_free_matcher(m);

  /* forced tokens (a canonical tokenizer): capacity 1 of three */
  QdlConstraintInit canon_init = init_for(canon);
  m = qdl_new_matcher(&canon_init, "regex", "xyz[0-9]");
  uint32_t ffbuf[4] = {0, 0, 0, 0};
  CHECK(qdl_matcher_compute_ff_tokens(m, NULL, 4) == -1);
  CHECK(qdl_matcher_compute_ff_tokens(m, ffbuf, 4) == 3);
  CHECK(ffbuf[0] == 'x' && ffbuf[1] == 'y' && ffbuf[2] == 'z');
  memset(ffbuf, 0, sizeof ffbuf);
  CHECK(qdl_matcher_compute_ff_tokens(m, ffbuf, 1) == 1);
  CHECK(ffbuf[0] == 'x' && ffbuf[1] == 0);
  qdl_free_matcher(m);
  qdl_free_tokenizer(canon);
}


/* ---- Number bounds and multipleOf through the C interface -------------------------------- */

/* 1 when the matcher takes every byte of `text` (as byte tokens) and accepts there, 0 when not,
 * -1 when the schema is refused. */
static int matcher_accepts(const QdlConstraintInit* init, const char* schema, const char* text) {
  QdlMatcher* m = qdl_new_matcher(init, "json_schema", schema);
  if (qdl_matcher_is_error(m)) {
    fprintf(stderr, "%s: %s\n", schema, qdl_matcher_get_error(m));
    qdl_free_matcher(m);
    return -1;
  }
  uint32_t toks[64];
  const size_t n = strlen(text);
  for (size_t i = 0; i < n && i < 64; ++i) toks[i] = (uint8_t)text[i];
  const int ok = qdl_matcher_consume_tokens(m, toks, n) == 0 && qdl_matcher_is_accepting(m);
  qdl_free_matcher(m);
  return ok;
}

static void test_number_schemas(QdlTokenizer* tok) {
  static const struct {
    const char* schema;
    const char* text;
    int accepts;
  } cases[] = {
      {"{\"type\": \"number\", \"maximum\": 1e23}", "100000000000000000000000", 1},
      {"{\"type\": \"number\", \"maximum\": 1e23}", "100000000000000000000000.5", 0},
      {"{\"type\": \"number\", \"minimum\": 1e23}", "99999999999999991611392", 0},
      {"{\"type\": \"number\", \"minimum\": 1e23}", "100000000000000000000000", 1},
      {"{\"type\": \"number\", \"minimum\": -1.7976931348623157e308, \"maximum\": 1.7976931348623157e308}", "-12.5", 1},
      {"{\"type\": \"integer\", \"minimum\": -9223372036854775808, \"maximum\": 9223372036854775807}", "-42", 1},
      {"{\"type\": \"number\", \"multipleOf\": 0.25}", "2.5", 1},
      {"{\"type\": \"number\", \"multipleOf\": 0.25}", "37.0", 1},
      {"{\"type\": \"number\", \"multipleOf\": 0.25}", "0.3", 0},
      {"{\"type\": \"integer\", \"multipleOf\": 3}", "-3", 1},
      {"{\"type\": \"integer\", \"multipleOf\": 3}", "-4", 0},
      {"{\"type\": \"integer\", \"minimum\": -10, \"maximum\": -1, \"multipleOf\": 3}", "-9", 1},
  };
  QdlConstraintInit init = init_for(tok);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const int got = matcher_accepts(&init, cases[i].schema, cases[i].text);
    if (got != cases[i].accepts) fprintf(stderr, "%s on %s: got %d\n", cases[i].schema, cases[i].text, got);
    CHECK(got == cases[i].accepts);
  }
  /* a schema without a value is refused when it is compiled, naming the range */
  char msg[256];
  CHECK(qdl_validate_grammar(&init, "json_schema",
                             "{\"type\": \"integer\", \"minimum\": 1, \"maximum\": 2.5, \"multipleOf\": 0.7}", msg,
                             sizeof msg) == -1);
  CHECK_STR(msg, "Unsatisfiable schema: range [1, 2.5] does not contain an integer multiple of 0.7");
  CHECK(qdl_validate_grammar(&init, "json_schema", "{\"type\": \"integer\", \"minimum\": 0.2, \"maximum\": 0.8}", msg,
                             sizeof msg) == -1);
  CHECK_STR(msg, "Unsatisfiable schema: range [0.2, 0.8] does not contain an integer");
  /* ... and the same range beside a string is a schema of strings */
  CHECK(qdl_validate_grammar(&init, "json_schema",
                             "{\"type\": [\"integer\", \"string\"], \"minimum\": 0.2, \"maximum\": 0.8}", msg,
                             sizeof msg) == 0);
}

/* 1 when every mask along `text` (as byte tokens) is computed, holds the next byte and, at the
 * end, the end token; 0 when a mask refuses a byte or the end; -1 when the grammar is refused or
 * a mask fails. */
static int masks_allow(const QdlConstraintInit* init, const char* kind, const char* grammar, const char* text) {
  QdlMatcher* m = qdl_new_matcher(init, kind, grammar);
  int result = 1;
  const size_t n = strlen(text);
  for (size_t i = 0; i <= n && result == 1; ++i) {
    if (qdl_matcher_is_error(m) || qdl_matcher_compute_mask(m) != 0) {
      fprintf(stderr, "%s on %s: %s\n", grammar, text, qdl_matcher_get_error(m));
      result = -1;
      break;
    }
    const uint32_t t = i < n ? (uint8_t)text[i] : TOK_END;
    if (!mask_has(qdl_matcher_get_mask(m), t)) result = 0;
    else if (i < n && qdl_matcher_consume_token(m, t) != 0) result = -1;
  }
  qdl_free_matcher(m);
  return result;
}

/* Multiples of many significant digits, alone, from allOf and within a range: the masks hold the
 * bytes of a multiple and refuse a text that is not one. */
static void test_large_multiples(QdlTokenizer* tok) {
  static const struct {
    const char* schema;
    const char* valid;
    const char* invalid;
  } cases[] = {
      {"{\"type\": \"integer\", \"multipleOf\": 65536}", "-131072", "65537"},
      {"{\"type\": \"integer\", \"multipleOf\": 1e5}", "300000", "300001"},
      {"{\"type\": \"number\", \"multipleOf\": 50000}", "150000.0", "150000.5"},
      {"{\"type\": \"number\", \"multipleOf\": 4294.967295}", "8589.93459", "4294.967296"},
      {"{\"type\": \"number\", \"allOf\": [{\"multipleOf\": 0.65536}, {\"multipleOf\": 0.65535}]}", "42949.0176", "0.65536"},
      {"{\"type\": \"integer\", \"multipleOf\": 1000003}", "2000006", "2000005"},
      {"{\"type\": \"integer\", \"multipleOf\": 16777259}", "33554518", "33554517"},
      {"{\"type\": \"integer\", \"multipleOf\": 4294967295}", "8589934590", "4294967296"},
      {"{\"type\": \"integer\", \"allOf\": [{\"multipleOf\": 65536}, {\"multipleOf\": 65535}]}", "4294901760", "65536"},
      {"{\"type\": \"integer\", \"minimum\": 0, \"maximum\": 1000000000000, \"multipleOf\": 4294901760}", "996417208320",
       "1000712110080"},
  };
  QdlConstraintInit init = init_for(tok);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const int valid = masks_allow(&init, "json_schema", cases[i].schema, cases[i].valid);
    const int invalid = masks_allow(&init, "json_schema", cases[i].schema, cases[i].invalid);
    if (valid != 1 || invalid != 0) fprintf(stderr, "%s: valid %d, invalid %d\n", cases[i].schema, valid, invalid);
    CHECK(valid == 1);
    CHECK(invalid == 0);
  }
}

/* A lookahead (a group named "stop" ends at its inner's first match) inside an intersection or a
 * complement: the masks follow matching, taking the text to its end, or, where nothing matches,
 * allowing no token at all, as a grammar without the lookahead that matches nothing does: the
 * first mask stops the matcher, or the schema is refused. */
static void test_lookahead_inside_and_not(QdlTokenizer* tok) {
  static const struct {
    const char* kind;
    const char* grammar;
    const char* text;    /* a text it matches, or NULL */
    const char* refusal; /* where nothing matches: how the error text begins */
  } cases[] = {
      {"lark", "start: T\nT: \"00\" & ~/(?P<stop>0+)/", "00", NULL},
      {"lark", "start: T\nT: ~(~\"00\" | /(?P<stop>[0.]{1,3})/)", "00", NULL},
      {"lark", "start: T\nT: \"000\" & /(?P<stop>00+)/", NULL, "NoExtensionBias"},
      {"json_schema", "{\"type\":\"string\",\"pattern\":\"^(?P<stop>aa|aaa)$\",\"minLength\":3}", NULL,
       "Unsatisfiable schema: Regex is empty"},
  };
  QdlConstraintInit init = init_for(tok);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    if (cases[i].text != NULL) {
      const int got = masks_allow(&init, cases[i].kind, cases[i].grammar, cases[i].text);
      if (got != 1) fprintf(stderr, "%s on %s: got %d\n", cases[i].grammar, cases[i].text, got);
      CHECK(got == 1);
      continue;
    }
    QdlMatcher* m = qdl_new_matcher(&init, cases[i].kind, cases[i].grammar);
    size_t allowed = 0;
    if (!qdl_matcher_is_error(m) && qdl_matcher_compute_mask(m) == 0)
      for (uint32_t t = 0; t < VOCAB_SIZE; ++t) allowed += (size_t)mask_has(qdl_matcher_get_mask(m), t);
    const char* error = qdl_matcher_get_error(m);
    const int refused = error != NULL && strncmp(error, cases[i].refusal, strlen(cases[i].refusal)) == 0;
    if (allowed != 0 || !refused) fprintf(stderr, "%s: %zu tokens allowed, %.100s\n", cases[i].grammar, allowed, error);
    CHECK(allowed == 0 && refused && qdl_matcher_is_stopped(m));
    qdl_free_matcher(m);
  }
}

/* ---- A whole constrained loop: the outputs must validate against their schemas ------------ */

static const char* const loop_schemas[] = {
    "{\"type\": \"object\", \"properties\": {\"name\": {\"type\": \"string\", \"maxLength\": 6},"
    " \"ok\": {\"type\": \"boolean\"}, \"n\": {\"type\": \"integer\", \"minimum\": -5, \"maximum\": 120},"
    " \"tags\": {\"type\": \"array\", \"items\": {\"enum\": [\"x\", \"y\", null]}, \"maxItems\": 3}},"
    " \"required\": [\"name\", \"ok\", \"n\"], \"additionalProperties\": false}",
    "{\"type\": \"array\", \"items\": {\"type\": \"string\", \"pattern\": \"^[a-c]+$\", \"maxLength\": 4},"
    " \"minItems\": 1, \"maxItems\": 3}",
    "{\"anyOf\": [{\"type\": \"number\", \"minimum\": 0.5, \"maximum\": 2}, {\"const\": \"off\"}]}",
    "{\"type\": \"integer\", \"maximum\": -1, \"multipleOf\": 3}",
    "{\"type\": \"number\", \"minimum\": -1.7976931348623157e308, \"maximum\": 1e23, \"multipleOf\": 0.25}",
};

static uint32_t rng_state = 12345;
static uint32_t next_random(void) {
  rng_state ^= rng_state << 13;
  rng_state ^= rng_state >> 17;
  rng_state ^= rng_state << 5;
  return rng_state;
}

static int is_blank_token(uint32_t t) {
  if (t >= VOCAB_SIZE || vocab_lens[t] == 0) return 0;
  size_t off = 0;
  for (uint32_t i = 0; i < t; ++i) off += vocab_lens[i];
  for (uint32_t i = 0; i < vocab_lens[t]; ++i) {
    uint8_t b = vocab_bytes[off + i];
    if (b != ' ' && b != '\n' && b != '\r' && b != '\t') return 0;
  }
  return 1;
}

/* End as soon as allowed; otherwise a random token that is not only blanks (when possible). */
static uint32_t pick(const uint32_t* mask) {
  if (mask_has(mask, TOK_END)) return TOK_END;
  uint32_t cands[VOCAB_SIZE], blanks[VOCAB_SIZE];
  size_t n = 0, nb = 0;
  for (uint32_t t = 0; t < VOCAB_SIZE; ++t) {
    if (!mask_has(mask, t)) continue;
    if (is_blank_token(t)) {
      blanks[nb++] = t;
    } else {
      cands[n++] = t;
    }
  }
  if (n > 0) return cands[next_random() % n];
  if (nb > 0) return blanks[next_random() % nb];
  return UINT32_MAX;
}

static void write_json_string(FILE* f, const char* s, size_t len) {
  fputc('"', f);
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = (unsigned char)s[i];
    if (c == '"' || c == '\\') {
      fprintf(f, "\\%c", c);
    } else if (c < 0x20) {
      fprintf(f, "\\u%04x", c);
    } else {
      fputc(c, f);
    }
  }
  fputc('"', f);
}

static void test_schema_loop(QdlTokenizer* tok) {
  char path[] = "/tmp/quadrel_c_test_XXXXXX";
  int fd = mkstemp(path);
  CHECK(fd >= 0);
  if (fd < 0) return;
  FILE* out = fdopen(fd, "w");
  QdlConstraintInit init = init_for(tok);
  int written = 0;
  for (size_t s = 0; s < sizeof loop_schemas / sizeof loop_schemas[0]; ++s) {
    for (int run = 0; run < 12; ++run) {
      QdlConstraint* cc = qdl_new_constraint_json(&init, loop_schemas[s]);
      if (qdl_get_error(cc) != NULL) {
        fprintf(stderr, "schema %zu: %s\n", s, qdl_get_error(cc));
        CHECK(0);
        qdl_free_constraint(cc);
        break;
      }
      uint32_t tokens[512];
      size_t n = 0;
      int steps = 0;
      for (; steps < 400; ++steps) {
        QdlMaskResult mr;
        if (qdl_compute_mask(cc, &mr) != 0) break;
        if (mr.stop) break;
        uint32_t t = mr.mask_words != NULL ? pick(mr.mask_words) : UINT32_MAX;
        QdlCommitResult cr;
        if (qdl_commit_token(cc, t, &cr) != 0) break;
        for (uint32_t i = 0; i < cr.token_count && n < 512; ++i)
          if (cr.tokens[i] != TOK_END) tokens[n++] = cr.tokens[i];
        if (cr.stop) break;
      }
      CHECK(qdl_get_error(cc) == NULL);
      if (qdl_get_error(cc) != NULL) fprintf(stderr, "loop error: %.300s\n", qdl_get_error(cc));
      CHECK(steps < 400);
      char text[2048];
      size_t len = qdl_decode_tokens(tok, tokens, n, text, sizeof text, 0) - 1;
      CHECK(len < sizeof text);
      fprintf(out, "{\"schema\": %s, \"text\": ", loop_schemas[s]);
      write_json_string(out, text, len);
      fputs("}\n", out);
      ++written;
      qdl_free_constraint(cc);
    }
  }
  fclose(out);
  CHECK(written == 60);

  char cmd[512];
  snprintf(cmd, sizeof cmd, "/usr/bin/python3 %s %s 2>&1", QDL_JUDGE_SCRIPT, path);
  FILE* p = popen(cmd, "r");
  CHECK(p != NULL);
  if (p == NULL) return;
  char report[4096];
  size_t got = fread(report, 1, sizeof report - 1, p);
  report[got] = '\0';
  int status = pclose(p);
  remove(path);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    printf("schema judge skipped: jsonschema is not installed\n");
    return;
  }
  CHECK_STR(report, "checked; 0 invalid\n");
}

/* ---- Grammars kept across constraints of one tokenizer ------------------------------------ */

enum { CACHE_WORDS = (VOCAB_SIZE + 31) / 32, CACHE_DOC_MAX = 32, CACHE_THREADS = 4, CACHE_ROUNDS = 3 };
static const char cache_doc[] = "{\"a\":\"xyzw\",\"b\":\"vv\"}";
static const char* const bounded_schema =
    "{\"type\":\"object\",\"properties\":{\"a\":{\"type\":\"string\",\"maxLength\":4},"
    "\"b\":{\"type\":\"string\",\"maxLength\":3}},\"required\":[\"a\",\"b\"],\"additionalProperties\":false}";
static uint32_t cache_ref[CACHE_DOC_MAX][CACHE_WORDS];

/* Walks cache_doc byte by byte with a new constraint for `schema`, writing the mask before each
 * byte; the number of masks, 0 on a failure. */
static size_t walk_doc(QdlTokenizer* tok, const char* schema, uint32_t (*masks)[CACHE_WORDS]) {
  QdlConstraintInit init = init_for(tok);
  QdlConstraint* cc = qdl_new_constraint_json(&init, schema);
  size_t n = 0;
  for (size_t i = 0; qdl_get_error(cc) == NULL && i < strlen(cache_doc); ++i) {
    QdlMaskResult mr;
    if (qdl_compute_mask(cc, &mr) != 0 || mr.mask_words == NULL) break;
    memcpy(masks[i], mr.mask_words, sizeof masks[i]);
    n = i + 1;
    QdlCommitResult cr;
    if (qdl_commit_token(cc, (uint8_t)cache_doc[i], &cr) != 0) n = 0;
  }
  qdl_free_constraint(cc);
  return n;
}

static QdlTokenizer* cache_tok;
static atomic_int cache_mismatches = 0;

/* On POSIX threads: ThreadSanitizer does not see threads that thrd_create starts. */
static void* cache_worker(void* arg) {
  (void)arg;
  uint32_t masks[CACHE_DOC_MAX][CACHE_WORDS];
  for (int round = 0; round < CACHE_ROUNDS; ++round) {
    const size_t n = walk_doc(cache_tok, bounded_schema, masks);
    if (n != strlen(cache_doc) || memcmp(masks, cache_ref, n * sizeof masks[0]) != 0) atomic_fetch_add(&cache_mismatches, 1);
  }
  return NULL;
}

static void test_grammar_cache(void) {
  /* the reference masks come from a tokenizer of their own, whose grammars nothing else touched */
  QdlTokenizer* ref_tok = new_greedy_tokenizer();
  const size_t steps = strlen(cache_doc);
  CHECK(walk_doc(ref_tok, bounded_schema, cache_ref) == steps);
  qdl_free_tokenizer(ref_tok);

  /* constraints of one schema made and walked at once on several threads */
  cache_tok = new_greedy_tokenizer();
  pthread_t threads[CACHE_THREADS];
  for (int i = 0; i < CACHE_THREADS; ++i) CHECK(pthread_create(&threads[i], NULL, cache_worker, NULL) == 0);
  for (int i = 0; i < CACHE_THREADS; ++i) pthread_join(threads[i], NULL);
  CHECK(atomic_load(&cache_mismatches) == 0);

  /* a schema differing only in one bound never takes the other's grammar: after four
   * characters, the longer bound still allows a fifth */
  static uint32_t longer[CACHE_DOC_MAX][CACHE_WORDS], shorter[CACHE_DOC_MAX][CACHE_WORDS];
  char schema5[512];
  const char* at = strstr(bounded_schema, "\"maxLength\":4");
  snprintf(schema5, sizeof schema5, "%.*s\"maxLength\":5%s", (int)(at - bounded_schema), bounded_schema,
           at + strlen("\"maxLength\":4"));
  const size_t fifth = strlen("{\"a\":\"xyzw");
  CHECK(walk_doc(cache_tok, schema5, longer) == steps);
  CHECK(walk_doc(cache_tok, bounded_schema, shorter) == steps);
  CHECK(mask_has(longer[fifth], 'x') && !mask_has(shorter[fifth], 'x'));
  CHECK(memcmp(shorter, cache_ref, steps * sizeof shorter[0]) == 0);
  qdl_free_tokenizer(cache_tok);
}

/* ---- NULL handles ----------------------------------------------------------------------- */

static void test_null_handles(void) {
  qdl_free_tokenizer(NULL);
  qdl_free_constraint(NULL);
  qdl_free_matcher(NULL);
  qdl_free_stop_controller(NULL);
  CHECK(qdl_clone_tokenizer(NULL) == NULL);
  CHECK(qdl_clone_stop_controller(NULL) == NULL);
  CHECK(qdl_clone_constraint(NULL) == NULL);
  CHECK(qdl_clone_matcher(NULL) == NULL);
}

int main(void) {
  make_vocab();
  test_version();
  test_tokenizer_errors();
  test_tokenizer_json();
  test_tokenize_and_decode();
  QdlTokenizer* tok = new_greedy_tokenizer();
  CHECK(tok != NULL);
  if (tok != NULL) {
    test_stop_controller(tok);
    test_constraint_errors(tok);
    test_constraint_steps(tok);
    test_par_compute_mask(tok);
    test_matcher(tok);
    test_number_schemas(tok);
    test_large_multiples(tok);
    test_lookahead_inside_and_not(tok);
    test_schema_loop(tok);
  }
  test_grammar_cache();
  qdl_free_tokenizer(tok);
  test_null_handles();
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("all checks passed\n");
  return 0;
}
