// A workflow pipeline: the package's declaration, its lowered plan, what setup precomputes for the
// interpreter, and the tables that outlive a pass (statistics, durable session stores, counters).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pipeline/islands/island_runtime.hpp"
#include "pipeline/workflow/borrow.hpp"
#include "pipeline/workflow/turn_transaction.hpp"
#include "pipeline/workflow/values.hpp"
#include "vantro/engine/config.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/metadata/decoder_workflow.hpp"
#include "vantro/metadata/lowering.hpp"
#include "vantro/ort/session.hpp"
#include "vantro/pipeline/request_adapters.hpp"

namespace onnx {
class ModelProto;
}

namespace vantro::engine::speculative {
struct DFlashPipelineState;
}

namespace vantro::engine::load {
struct PipelineRuntimeState;
}

namespace vantro::engine::workflow {

using Nanos = unsigned __int128;

// What setup resolves once for every Invoke of the plan.
struct InvokeSite {
  std::string step_key;  // "component:{}"
  const metadata::WorkflowComponent* component = nullptr;
  std::string_view contract;  // empty when the component declares none
  // Output bindings in port order, for taking and discarding bound outputs without a walk.
  std::vector<std::pair<std::string, std::string>> outputs;
};

// What setup resolves once for every Loop of the plan: each carry's declared cell, in carry order
// (null where the cell is undeclared).
struct LoopSite {
  std::vector<const metadata::WorkflowStateCell*> cells;
};

struct PassStatistics {
  std::optional<Nanos> last_first_output_latency;
  Nanos total_nanos = 0;
  Nanos last_nanos = 0;
  std::vector<Nanos> last_emit_times;
  std::uint64_t pass_count = 0;
  std::uint64_t last_loop_iterations = 0;
  std::uint64_t last_invocations = 0;
  std::map<std::string, std::uint64_t, std::less<>> last_executions;
  std::map<std::string, Nanos, std::less<>> last_elapsed;
  std::uint64_t last_emits = 0;
  std::uint64_t last_emitted_elements = 0;
  std::uint8_t last_finish_code = 0;
};

// The accounting of one pass.
struct PassRecord {
  std::optional<Nanos> first_output_latency;
  std::optional<std::chrono::steady_clock::time_point> started;
  std::vector<Nanos> emit_times;
  std::uint64_t loop_iterations = 0;
  std::uint64_t invocations = 0;
  std::uint64_t emits = 0;
  std::uint64_t emitted_elements = 0;
  std::map<std::string, std::uint64_t, std::less<>> executions;
  std::map<std::string, Nanos, std::less<>> elapsed;
  std::map<std::string, std::vector<std::optional<std::string>>, std::less<>> row_names;
  std::map<std::string, std::uint64_t, std::less<>> output_emits;
  bool per_token_drive = false;
  std::uint8_t finish_code = 0;
};

struct WorkflowPipeline;

// The mutable tables of a pipeline, each behind its own single-threaded borrow flag: borrow for
// reading or for writing around each use, never across a call that may borrow the same table.
struct PipelineState {
  // Re-authored loop variants built so far (loop_variants.hpp).
  Borrowed<std::map<metadata::GenerationLoopVariant, std::shared_ptr<WorkflowPipeline>>> variants{"variants"};
  Borrowed<std::map<std::string, std::uint64_t, std::less<>>> adapter_uses{"adapter_uses"};
  // Request adapters: the loaded adapters and the selection prepared for the running turn
  // (emptied when the turn returns).
  Borrowed<pipeline::AdapterCache> adapter_cache{"adapter_cache"};
  Borrowed<std::optional<pipeline::AdapterSelection>> prepared_adapters{"prepared_adapters"};
  Borrowed<PassStatistics> pass_statistics{"pass_statistics"};
  // The session store and the session-keyed effect cursors and output streams.
  Borrowed<DurableStores> stores{"session_store"};
  Borrowed<std::map<std::string, std::uint64_t, std::less<>>> session_versions{"session_versions"};
  Borrowed<std::set<std::string, std::less<>>> sessions_in_flight{"sessions_in_flight"};
  Borrowed<std::vector<OutputPublication>> committed_publications{"committed_publications"};
  Borrowed<std::uint64_t> turn_count{"turn_count"};
  Borrowed<std::uint64_t> transaction_count{"transaction_count"};
  // DFlash shared-weight caches and last trace, made by the first DFlash request.
  Borrowed<std::shared_ptr<speculative::DFlashPipelineState>> dflash{"dflash"};
};

struct WorkflowPipeline {
  metadata::WorkflowSpecWire spec;
  metadata::WorkflowStatePlan plan;
  std::unordered_map<const metadata::InvokeNode*, InvokeSite> invoke_sites;
  std::unordered_map<const metadata::LoopNode*, LoopSite> loop_sites;
  // Loops whose body emits into a tokens output.
  std::unordered_set<const metadata::LoopNode*> token_loops;
  // Analyses of the step tree, computed once at setup.
  std::unordered_set<std::string> conditional_emit_outputs;
  std::unordered_set<std::string> movable_emit_values;
  std::unordered_set<std::string> once_per_pass_values;
  std::unordered_set<std::string> stable_components;
  // The package's speculative contract and the backend it was admitted for; a re-authored loop
  // variant admits the contract again against its own declaration.
  std::optional<metadata::SpeculativeContract> speculative;
  EngineDecodeBackend backend = EngineDecodeBackend::Ort;
  // ONNX components by name, for components no host serves.
  std::map<std::string, ort::Session, std::less<>> sessions;
  // A second reference to the package's loaded component runtime (its decoded models, ports and
  // tokenizers); none for a pipeline set up from a declaration alone.
  std::shared_ptr<const load::PipelineRuntimeState> shared_components;
  PipelineState state;
  // The package's preprocessing section, read by media adapters; absent for a bare workflow.
  std::optional<metadata::PreprocessingSpec> preprocessing;
  // The package's request adapter service and where its artifacts are.
  std::optional<metadata::AdapterServiceContract> adapter_service;
  std::filesystem::path package_root;
  // Fused execution islands by island number; last, so their stable bindings go first.
  islands::IslandList islands;
};

// Lowers and plans the declaration and precomputes the interpreter's per-step data. No sessions
// are opened and no islands planned.
std::expected<std::unique_ptr<WorkflowPipeline>, EngineError> setup_workflow_pipeline(metadata::WorkflowSpecWire spec);

// The memory lease of the initializer bytes that execution islands duplicate: the worst case is
// admitted before the islands are planned, then settled to what the planned islands hold.
class InitializerReservation {
 public:
  virtual ~InitializerReservation() = default;
  // Leases `bytes` (0 leases nothing): nothing when admitted, the refusal text when memory is short.
  virtual std::expected<std::optional<std::string>, EngineError> admit(std::uint64_t bytes) = 0;
  // Keeps `live_bytes` of the admitted lease and returns the rest; after a refusal `live_bytes` is 0.
  virtual std::expected<void, EngineError> settle(std::uint64_t live_bytes) = 0;
};

// What a package adds to setup: where its component artifacts are, how their sessions open, and
// the admission of the initializer bytes that execution islands duplicate.
struct PackageSetup {
  std::filesystem::path package_root;
  ort::SessionConfig session_config;
  const metadata::SpeculativeContract* speculative = nullptr;
  // The package's request adapter service, when it declares one.
  const metadata::AdapterServiceContract* adapters = nullptr;
  // The package's preprocessing section, when it declares one.
  const metadata::PreprocessingSpec* preprocessing = nullptr;
  // Component models already decoded, by name: island fusion copies these instead of reading files.
  const std::map<std::string, onnx::ModelProto, std::less<>>* component_models = nullptr;
  // Components a speculative driver invokes itself (the candidate-tree proposer and target): never
  // fused, so that their invocations stay visible to the driver's host.
  std::set<std::string, std::less<>> driver_invoked_components;
  // A refusal declines island fusion for this load. Without one, everything is admitted and the
  // islands may hold no more than was estimated.
  InitializerReservation* initializer_reservation = nullptr;
};

// Setup of a package: one session per ONNX component, then as above, then the execution islands
// planned over those sessions.
std::expected<std::unique_ptr<WorkflowPipeline>, EngineError> setup_workflow_pipeline(metadata::WorkflowSpecWire spec,
                                                                                     const PackageSetup& package);

// Plans, once per pipeline, the execution islands of a pipeline whose component sessions are
// loaded: fusible runs become island steps, the islands go into `pipeline.islands`, every
// invocation (the islands' unfused steps included) is indexed again and the stable components are
// recomputed. After a failure the step tree may be partly rewritten: drop the pipeline.
std::expected<void, EngineError> plan_pipeline_islands(WorkflowPipeline& pipeline, const PackageSetup& package);

// Registers the invocations under `node` (for example an island's unfused steps) with the pipeline.
void index_workflow_node(WorkflowPipeline& pipeline, const metadata::WorkflowNode& node);

// Creates one session per ONNX component from its artifact under `package_root`, under the
// environment name "vantro-pipeline".
std::expected<void, EngineError> load_component_sessions(WorkflowPipeline& pipeline,
                                                         const std::filesystem::path& package_root,
                                                         const ort::SessionConfig& config);

// These fail only when a table they borrow is already borrowed (an internal error).
// Forgets everything the pipeline stores for a session.
std::expected<void, EngineError> drop_session_state(WorkflowPipeline& pipeline, std::string_view session);
// The conversation a session has stored: absent when the workflow continues no conversation.
std::expected<std::optional<std::vector<std::int64_t>>, EngineError> session_conversation(const WorkflowPipeline& pipeline,
                                                                                          std::string_view session);
std::expected<std::uint64_t, EngineError> session_conversation_length(const WorkflowPipeline& pipeline,
                                                                      std::string_view session);
std::expected<void, EngineError> record_adapter_use(WorkflowPipeline& pipeline, std::string_view name);

// Records a committed pass into the pipeline's statistics.
std::expected<void, EngineError> record_pass_statistics(WorkflowPipeline& pipeline, PassRecord record);

}  // namespace vantro::engine::workflow
