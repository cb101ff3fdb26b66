// The token stream a generation pass leaves in its package output with role tokens.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "pipeline/values/text_pieces.hpp"
#include "pipeline/workflow/pipeline.hpp"
#include "vantro/engine/decode/generate_options.hpp"

namespace vantro::engine::workflow {

struct GeneratedTokens {
  std::string output;  // the token output's name
  std::vector<TokenId> ids;
  std::string text;  // empty without a tokenizer
};

// Reads the token output from the pass's values without taking them: the value under the output's
// name, else its one row stream. `allow_absent` accepts a pass that emitted no token at all (an
// empty stream). Unless `skip_json`, a plain JSON constraint requires the text to be one complete
// JSON value.
std::expected<GeneratedTokens, EngineError> collect_generated_tokens(const WorkflowPipeline& pipeline,
                                                                     const decode::GenerateOptions& options,
                                                                     const values::TokenTextDecoder* tokenizer,
                                                                     const ValueEnv& env, bool skip_json,
                                                                     bool allow_absent);

}  // namespace vantro::engine::workflow
