// Request binding: the pass's initial values from the application, the request, declared literals
// and serving-control seeds; then the contract checks that learn the pass's symbols.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pipeline/workflow/control.hpp"
#include "pipeline/workflow/pipeline.hpp"
#include "pipeline/workflow/tool_call_policy.hpp"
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
  ToolCallPolicy tool_policy;
  // The request's cancellation signal, shared with the caller; only speculative drivers honour it.
  std::shared_ptr<GenerationControl> generation_control;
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

// Prepends the session's stored conversation to the prompt when the workflow continues one.
std::expected<WorkflowRequest, EngineError> continue_session_conversation(const WorkflowPipeline& pipeline,
                                                                          WorkflowRequest request,
                                                                          const std::optional<std::string>& session);
std::expected<void, EngineError> check_padding_valid_lengths(const metadata::WorkflowSpecWire& spec, const ValueEnv& env);
std::expected<std::uint64_t, EngineError> check_continuation_bound(std::string_view state,
                                                                   const metadata::WorkflowStateCell& cell,
                                                                   const ValueEnv& env);
// The tokens a pass adds to its session's conversation: the env's `tokens_output`, or its one
// published row.
std::expected<std::vector<std::int64_t>, EngineError> check_single_conversation(
    const ValueEnv& env, const std::map<std::string, std::vector<std::optional<std::string>>, std::less<>>& row_names,
    std::string_view tokens_output);
std::expected<std::optional<std::vector<std::uint64_t>>, EngineError> read_row_selection(const metadata::WorkflowSpecWire& spec,
                                                                                        const ValueEnv& env);
// The session-scoped cell whose final writer continues a conversation, if any.
struct ContinuationCell {
  std::string name;
  metadata::ContinuationFinalWriter writer;
  const metadata::WorkflowStateCell* cell = nullptr;
};
std::optional<ContinuationCell> find_state_plan_cell(const metadata::LoweredWorkflow& lowered,
                                                     const metadata::WorkflowSpecWire& spec);

// Set while a prepared pass still holds what it was prepared with; a move clears it in the
// source, so a pass that was run or taken apart cannot be run again.
class PreparedMark {
 public:
  PreparedMark() = default;
  PreparedMark(PreparedMark&& other) noexcept : live_(std::exchange(other.live_, false)) {}
  PreparedMark& operator=(PreparedMark&& other) noexcept {
    live_ = std::exchange(other.live_, false);
    return *this;
  }
  bool live() const { return live_; }

 private:
  bool live_ = true;
};

// A pass ready for its turn: bound inputs and the symbols their contracts established.
struct PreparedPass {
  PreparedMark mark;
  ValueEnv inputs;
  std::uint64_t rows = 1;
  std::optional<std::string> session;
  std::optional<std::uint64_t> bound_version;
  // The stored conversation the prompt continues (session continuation).
  std::optional<std::vector<std::int64_t>> conversation;
  SymbolBindings symbols;
  ExemptSymbols exempt;
  std::unordered_map<std::string, std::string, ValueNameHash, std::equal_to<>> overrides;
};

// Binds the request and checks every bound input against its contract. Inputs that only hosted
// invocations read may stay unbound.
std::expected<PreparedPass, EngineError> prepare_pass(const WorkflowPipeline& pipeline, PassContext context,
                                                      const std::vector<std::string>& host_contracts);

}  // namespace vantro::engine::workflow
