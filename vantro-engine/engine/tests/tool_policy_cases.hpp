// Tool-call policy cases shared by the generation roads: each road generates the same three ids,
// which a word tokenizer reads either as whole tool-call envelopes (get, get, put) or as plain words.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/workflow/binding.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/engine/generate.hpp"
#include "vantro/metadata/tool_protocol.hpp"

namespace vantro::engine::test_files {

struct ToolPolicyCase {
  const char* name;
  workflow::ToolCallPolicy policy;
  std::optional<metadata::ToolProtocolDeclaration> protocol;
  bool envelopes;  // the tokenizer reads the output as tool calls
  std::string error;
  std::vector<std::string> calls;  // function names, when the request succeeds
};

inline std::vector<ToolPolicyCase> tool_policy_cases() {
  using P = workflow::ToolCallPolicy;
  const std::string violation =
      "validate staged generated tool protocol before semantic commit: declared tool protocol tagged-json@v1 violated "
      "the request tool policy at semantic commit: ";
  const metadata::ToolProtocolDeclaration tagged{"tagged-json", "v1"};
  return {
      {"no policy observes nothing", P::none(), tagged, true, "", {}},
      {"a function policy needs a name, before the protocol is looked at", P::require(""), std::nullopt, true,
       "specific tool-call policy requires a non-empty function name", {}},
      {"an observing policy needs the package's protocol", P::at_least_one(), std::nullopt, true,
       "tool-call generation was requested, but package.tool_protocol is absent; declare one exact supported "
       "identity/version pair or disable tool-call observation",
       {}},
      {"an unregistered protocol is the resolver's refusal", P::observe(),
       metadata::ToolProtocolDeclaration{"tagged-json", "v9"}, true,
       metadata::resolve_supplied_tool_protocol({"tagged-json", "v9"}).error(), {}},
      {"observed calls come back", P::observe(), tagged, true, "", {"get", "get", "put"}},
      {"the named function was called", P::require("put"), tagged, true, "", {"get", "get", "put"}},
      {"the named function was not called", P::require("delete"), tagged, true,
       violation + "function delete was required, but parsed function name(s) were {\"get\", \"put\"}", {}},
      {"a call was required and none was made", P::at_least_one(), tagged, false,
       violation + "the model produced no tool call, but at least one was required", {}},
      {"plain output under an observing policy", P::observe(), tagged, false, "", {}},
  };
}

// The outcome of one case: its error, or the generated ids with the calls read from them.
inline void expect_tool_policy_outcome(const ToolPolicyCase& c, const std::expected<GenerateResult, EngineError>& result,
                                       const std::vector<TokenId>& ids) {
  if (!c.error.empty()) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), c.error);
    return;
  }
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->token_ids, ids);
  std::vector<std::string> names;
  for (const auto& call : result->tool_calls) names.push_back(call.name);
  EXPECT_EQ(names, c.calls);
  EXPECT_EQ(result->finish_reason, c.calls.empty() ? FinishReason{FinishReason::Kind::MaxTokens}
                                                   : FinishReason{FinishReason::Kind::ToolCalls});
  if (!c.calls.empty()) {
    EXPECT_EQ(result->tool_calls.front().arguments, R"({"k":1})");
  }
}

}  // namespace vantro::engine::test_files
