// The constraint, matcher, parallel-mask and validation families (placeholder until the token
// parser is in the build: every handle is in the error state).
#include <fmt/format.h>

#include "capi/boundary.hpp"

using namespace quadrel::capi;

namespace {
constexpr std::string_view kUnavailable = "the constraint engine is not available in this build";
}

struct QdlConstraint {
  std::string logs = std::string();
  std::string error;
};

struct QdlMatcher {
  std::string error;
};

extern "C" {

void qdl_constraint_init_set_defaults(QdlConstraintInit* init, const QdlTokenizer* tokenizer) {
  if (init == nullptr) return;
  std::memset(init, 0, sizeof *init);
  init->tokenizer = tokenizer;
  init->buffer_log_level = 0;
  init->stderr_log_level = 1;
  init->limits = QdlParserLimits{2000, 1000000, 200000, 50000, 250000, 500000, true, true};
}

static QdlConstraint* new_error_constraint(std::string text) {
  return c_guard<QdlConstraint*>(nullptr, [&] { return new QdlConstraint{std::string(), std::move(text)}; });
}

static QdlConstraint* new_of_type(const QdlConstraintInit*, std::string_view type, const char* data) {
  auto t = c_text(data, type);
  return new_error_constraint(t ? std::string(kUnavailable) : t.error().display());
}

QdlConstraint* qdl_new_constraint(const QdlConstraintInit* init, const char* grammar) {
  return new_of_type(init, "quadrel", grammar);
}
QdlConstraint* qdl_new_constraint_json(const QdlConstraintInit* init, const char* json_schema) {
  return new_of_type(init, "json_schema", json_schema);
}
QdlConstraint* qdl_new_constraint_lark(const QdlConstraintInit* init, const char* lark) {
  return new_of_type(init, "lark", lark);
}
QdlConstraint* qdl_new_constraint_regex(const QdlConstraintInit* init, const char* regex) {
  return new_of_type(init, "regex", regex);
}
QdlConstraint* qdl_new_constraint_any(const QdlConstraintInit* init, const char* constraint_type, const char* data) {
  auto t = c_text(constraint_type, "constraint_type");
  if (!t) return new_error_constraint(t.error().display());
  return new_of_type(init, "data", data);
}
int32_t qdl_compute_mask(QdlConstraint*, QdlMaskResult*) { return -1; }
int32_t qdl_commit_token(QdlConstraint*, uint32_t, QdlCommitResult*) { return -1; }
bool qdl_is_stopped(const QdlConstraint*) { return true; }
float qdl_get_temperature(const QdlConstraint*) { return 0.0f; }
const char* qdl_flush_logs(QdlConstraint* cc) { return cc == nullptr ? "" : cc->logs.c_str(); }
const char* qdl_get_error(const QdlConstraint* cc) { return cc == nullptr ? nullptr : cc->error.c_str(); }
QdlConstraint* qdl_clone_constraint(const QdlConstraint* cc) {
  if (cc == nullptr) return nullptr;
  return c_guard<QdlConstraint*>(nullptr, [&] { return new QdlConstraint(*cc); });
}
void qdl_free_constraint(QdlConstraint* cc) { delete cc; }
int32_t qdl_validate_grammar(const QdlConstraintInit*, const char*, const char*, char* message, size_t message_len) {
  write_error(message, message_len, kUnavailable);
  return -1;
}
int32_t qdl_par_compute_mask(const QdlConstraintStep*, size_t, const void*, QdlDoneCallback) { return -1; }

QdlMatcher* qdl_new_matcher(const QdlConstraintInit*, const char*, const char*) {
  return c_guard<QdlMatcher*>(nullptr, [&] { return new QdlMatcher{std::string(kUnavailable)}; });
}
int32_t qdl_matcher_compute_mask(QdlMatcher*) { return -1; }
const uint32_t* qdl_matcher_get_mask(QdlMatcher*) { return nullptr; }
size_t qdl_matcher_get_mask_byte_size(QdlMatcher*) { return 0; }
int32_t qdl_matcher_compute_mask_into(QdlMatcher*, uint32_t*, size_t) { return -1; }
int32_t qdl_matcher_consume_token(QdlMatcher*, uint32_t) { return -1; }
int32_t qdl_matcher_consume_tokens(QdlMatcher*, const uint32_t*, size_t) { return -1; }
int32_t qdl_matcher_validate_tokens(QdlMatcher*, const uint32_t*, size_t) { return -1; }
int32_t qdl_matcher_compute_ff_tokens(QdlMatcher*, uint32_t*, size_t) { return -1; }
int32_t qdl_matcher_rollback(QdlMatcher*, size_t) { return -1; }
int32_t qdl_matcher_reset(QdlMatcher*) { return -1; }
bool qdl_matcher_is_accepting(QdlMatcher*) { return false; }
bool qdl_matcher_is_stopped(const QdlMatcher*) { return true; }
bool qdl_matcher_is_error(const QdlMatcher*) { return true; }
const char* qdl_matcher_get_error(QdlMatcher* m) { return m == nullptr ? nullptr : m->error.c_str(); }
QdlMatcher* qdl_clone_matcher(const QdlMatcher* m) {
  if (m == nullptr) return nullptr;
  return c_guard<QdlMatcher*>(nullptr, [&] { return new QdlMatcher(*m); });
}
void qdl_free_matcher(QdlMatcher* m) { delete m; }

}  // extern "C"
