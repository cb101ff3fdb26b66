/*
 * Gathers a generation's final token ids from the value env. It takes the first declared output
 * with the Tokens role and reads ids from the value stored under that output's name, or else from
 * its single per-row value. It refuses more than one row value. When a tokenizer is given it
 * decodes the ids to text, and unless skip_json is set it checks the text for JSON completeness
 * under the generate options.
 */
#include "pipeline/workflow/generated_tokens.hpp"

#include <fmt/format.h>

#include "engine/errors/component_errors.hpp"
#include "pipeline/workflow/interpreter.hpp"
#include "vantro/base/try_context.hpp"
#include "vantro/engine/decode/sampling.hpp"

namespace vantro::engine::workflow {

std::expected<GeneratedTokens, EngineError> collect_generated_tokens(const WorkflowPipeline& pipeline,
                                                                     const decode::GenerateOptions& options,
                                                                     const values::TokenTextDecoder* tokenizer,
                                                                     const ValueEnv& env, bool skip_json,
                                                                     bool allow_absent) {
  GeneratedTokens out;
  const std::string* token_output = nullptr;
  // The first Tokens output in the spec's iteration order wins; any later ones are ignored.
  for (const auto& [name, output] : pipeline.spec.outputs) {
    if (output.role == metadata::WorkflowOutputRole::Tokens) {
      token_output = &name;
      break;
    }
  }
  if (!token_output) return std::unexpected(workflow_error("generation requires one package output with role: tokens"));
  out.output = *token_output;
  const auto row_prefix = *token_output + ".row.";
  const WorkflowValue* row = nullptr;
  std::size_t rows = 0;
  // Counts the per-row values stored under "<output>.row." and keeps a pointer to the last one
  // seen, which is used only when exactly one exists.
  for (const auto& [name, value] : env.map()) {
    if (!name.starts_with(row_prefix)) continue;
    ++rows;
    row = &value;
  }
  // Several rows cannot be flattened into one id list, so the error points callers to row streams
  // instead.
  if (rows > 1) {
    return std::unexpected(workflow_error(fmt::format(
        "generation cannot flatten multi-row ragged output '{}'; consume semantic row streams with the tensor workflow "
        "API instead",
        *token_output)));
  }
  // A value under the output's own name takes precedence over a single row value.
  if (const auto* value = env.get(*token_output)) {
    VANTRO_TRY_ASSIGN(out.ids, emitted_token_ids(*value));
  } else if (rows == 1) {
    VANTRO_TRY_ASSIGN(out.ids, emitted_token_ids(*row));
  } else if (!allow_absent) {
    return std::unexpected(workflow_error(fmt::format("the workflow did not emit tokens output '{}'", *token_output)));
  }
  if (tokenizer) {
    // Tokenizer failures are turned into EngineError with context; without a tokenizer the text
    // keeps its default value.
    VANTRO_TRY_ASSIGN_CONTEXT(auto text, tokenizer->decode_token_ids(out.ids), EngineError);
    out.text = std::move(text);
  }
  if (!skip_json) {
    // The completeness check runs on the text even when no tokenizer filled it in.
    if (auto complete = decode::check_json_value_complete(options, out.text); !complete)
      return std::unexpected(workflow_error(std::move(complete.error().message)));
  }
  return out;
}

}  // namespace vantro::engine::workflow
