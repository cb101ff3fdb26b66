/* The C interface as a plain C11 program sees it: only the public header and libquadrel.so. */
#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
  if (tok != NULL) test_stop_controller(tok);
  qdl_free_tokenizer(tok);
  test_null_handles();
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("all checks passed\n");
  return 0;
}
