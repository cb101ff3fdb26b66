// Turns generated tokens into text that is safe to show while watching for stop tokens and a stop
// regex; bytes that may still begin a stop match, or an unfinished character, are held back.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capi/capi_error.hpp"
#include "lattix/tok_env.hpp"
#include "quadrel/regexvec.hpp"

namespace quadrel::capi {

class StopController {
 public:
  // Each stop text is a further regex, tried before `stop_regex`.
  static Result<StopController> create(lattix::TokEnvHandle env, std::vector<lattix::TokenId> stop_tokens,
                                       std::optional<std::string> stop_regex, std::vector<std::string> stop_texts);

  // The text that may be shown now (invalid UTF-8 replaced by U+FFFD).
  std::string commit_token(lattix::TokenId t);
  bool is_stopped() const { return is_stopped_; }

 private:
  struct SharedLexer {
    explicit SharedLexer(RegexVec d) : dfa(std::move(d)) {}
    std::mutex mutex;
    RegexVec dfa;
  };
  std::string emit(std::size_t split);

  std::vector<lattix::TokenId> stop_tokens_;
  lattix::TokEnvHandle env_;
  std::string pending_;
  std::shared_ptr<SharedLexer> lexer_;  // shared by copies
  StateID state_ = StateID::DEAD, initial_ = StateID::DEAD;
  bool is_stopped_ = false;
};

}  // namespace quadrel::capi
