// The stop-controller family.
#include <fmt/format.h>

#include "capi/boundary.hpp"

using namespace quadrel::capi;

extern "C" {

// Builds a controller from a tokenizer, an optional list of stop token ids and an optional stop
// regex, with no stop texts. On a null tokenizer, stop_rx text that c_text rejects, or a failed
// build, it writes the message into error_string and returns null.
QdlStopController* qdl_new_stop_controller(const QdlTokenizer* tokenizer, const uint32_t* stop_tokens,
                                           size_t stop_tokens_len, const char* stop_rx, char* error_string,
                                           size_t error_string_len) {
  return c_guard<QdlStopController*>(
      nullptr, failure_into<QdlStopController>(error_string, error_string_len),
      [&]() -> QdlStopController* {
        // Writes the message and yields null, so each check can leave the lambda in one line.
        auto refuse = [&](std::string_view text) -> QdlStopController* {
          write_error(error_string, error_string_len, text);
          return nullptr;
        };
        if (tokenizer == nullptr) return refuse("tokenizer is null");
        std::optional<std::string> rx;
        if (stop_rx != nullptr) {
          auto t = c_text(stop_rx, "stop_rx");
          if (!t) return refuse(t.error().display());
          rx = std::string(*t);
        }
        const auto ids = c_array(stop_tokens, stop_tokens_len);
        auto ctrl = StopController::create(tokenizer->ctx->env, {ids.begin(), ids.end()}, std::move(rx), {});
        if (!ctrl) return refuse(ctrl.error().display());
        return new QdlStopController{std::move(*ctrl), {}};
      });
}

// The returned pointer aims into last_text, so it is only good until the next commit on the same
// controller. A null controller reports empty text and stopped.
const char* qdl_stop_commit_token(QdlStopController* stop_ctrl, uint32_t token, size_t* output_len, bool* is_stopped) {
  static const char kEmpty[] = "";
  if (stop_ctrl == nullptr) {
    if (output_len != nullptr) *output_len = 0;
    if (is_stopped != nullptr) *is_stopped = true;
    return kEmpty;
  }
  const bool ok = c_guard(false, [&] {
    stop_ctrl->last_text = stop_ctrl->ctrl.commit_token(token);
    return true;
  });
  // When commit_token threw, this clears the text kept from the previous call so it is not handed
  // out a second time.
  if (!ok) stop_ctrl->last_text.clear();
  if (output_len != nullptr) *output_len = stop_ctrl->last_text.size();
  if (is_stopped != nullptr) *is_stopped = stop_ctrl->ctrl.is_stopped();
  return stop_ctrl->last_text.c_str();
}

QdlStopController* qdl_clone_stop_controller(const QdlStopController* stop_ctrl) {
  if (stop_ctrl == nullptr) return nullptr;
  // The copy gets its own pending bytes and DFA state but shares the lexer, which the copy of the
  // shared pointer carries over.
  return c_guard<QdlStopController*>(nullptr, [&] { return new QdlStopController(*stop_ctrl); });
}

void qdl_free_stop_controller(QdlStopController* stop_ctrl) { delete stop_ctrl; }

}  // extern "C"
