// Request binding: the pass's initial values from the application, the request, declared literals
// and serving-control seeds; then the contract checks that learn the pass's symbols.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "pipeline/workflow/pipeline.hpp"
#include "vantro/engine/generate.hpp"

namespace vantro::engine::workflow {

struct PromptTokenIds {
  std::vector<TokenId> ids;
};
struct PromptTokenRows {
  std::vector<std::vector<TokenId>> rows;
};
using WorkflowPrompt = std::variant<PromptText, PromptTokenIds, PromptTokenRows>;

struct WorkflowRequest {
  WorkflowPrompt prompt;
  GenerateOptions options;
  std::optional<std::vector<std::int64_t>> conversation;
};

// What a pass is prepared from.
struct PassContext {
  WorkflowRequest request;
  std::optional<std::string> session;
  std::unordered_map<std::string, WorkflowValue, ValueNameHash, std::equal_to<>> supplied;
  std::unordered_map<std::string, std::string, ValueNameHash, std::equal_to<>> component_overrides;
};
PassContext new_pass_context(WorkflowRequest request);

enum class ServingControl : std::uint8_t { Active, Done, AcceptedLength };
using LiteralBindings = std::map<std::string, metadata::LiteralValue>;

std::expected<std::pair<ValueEnv, LiteralBindings>, EngineError> bind_request_inputs(
    const metadata::WorkflowSpecWire& spec, const WorkflowRequest& request,
    std::unordered_map<std::string, WorkflowValue, ValueNameHash, std::equal_to<>>& supplied,
    const std::set<std::string, std::less<>>& bound_elsewhere, const std::set<std::string, std::less<>>& may_be_absent,
    const std::map<std::string, ServingControl>& serving_controls);

std::expected<std::optional<WorkflowValue>, EngineError> request_value_for_role(metadata::RuntimeInputRole role,
                                                                                const WorkflowRequest& request,
                                                                                const metadata::TensorContract& contract);

// A pass ready for its turn: bound inputs and the symbols their contracts established.
struct PreparedPass {
  ValueEnv inputs;
  std::uint64_t rows = 1;
  std::optional<std::string> session;
  std::optional<std::uint64_t> bound_version;
  SymbolBindings symbols;
  ExemptSymbols exempt;
  std::unordered_map<std::string, std::string, ValueNameHash, std::equal_to<>> overrides;
};

// Binds the request and checks every bound input against its contract. Inputs that only hosted
// invocations read may stay unbound.
std::expected<PreparedPass, EngineError> prepare_pass(const WorkflowPipeline& pipeline, PassContext context,
                                                      const std::vector<std::string>& host_contracts);

}  // namespace vantro::engine::workflow
