// What a loaded engine holds (single-model road): the package metadata, the decoder session and
// its ports, the tokenizer with the model's end-of-sequence ids, the KV page pool, the scheduler and
// the governor, and the state kept across turns (recorded prompts, the turn counter).
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "engine/connector_bridge/connector_bridge.hpp"
#include "engine/constraint/grammar_constraint.hpp"
#include "engine/decode_core/participant.hpp"
#include "engine/decode_core/ports.hpp"
#include "pipeline/values/tensor_values.hpp"
#include "generate/head_access.hpp"
#include "speculative/draft_loop.hpp"
#include "engine/governor/governor.hpp"
#include "lexmint/tokenizer.hpp"
#include "vantro/engine/config.hpp"
#include "vantro/engine/decode/speculative_settings.hpp"
#include "vantro/engine/engine.hpp"
#include "engine/kv_bridge/paged_loading.hpp"
#include "engine/memory_strategy/plan.hpp"
#include "vantro/kv/paged_cache.hpp"
#include "vantro/kv/prefix_cache.hpp"
#include "vantro/metadata/types.hpp"
#include "vantro/ort/decoder_abi.hpp"
#include "vantro/ort/env.hpp"
#include "vantro/ort/model_loader.hpp"
#include "vantro/scheduler/scheduler.hpp"

namespace vantro::engine::workflow {
struct WorkflowPipeline;
}
namespace vantro::engine::pipeline_generation {
struct WorkflowRoad;
}

namespace vantro::engine {

// Prompts remembered after committed turns, for prefix matching; bounded, oldest dropped first.
inline constexpr std::size_t kRecordedPromptLimit = 64;

// The counters of speculative cycles: cycles, proposed, accepted, multi-token cycles.
struct SpeculationStats {
  std::uint64_t cycles = 0;
  std::uint64_t proposed_tokens = 0;
  std::uint64_t accepted_tokens = 0;
  std::uint64_t multi_token_cycles = 0;
};

// The draft model of speculative decoding: its own session, ports and KV page pool, and the
// vocabulary sizes it is held to.
struct DraftModelState {
  std::unique_ptr<core::OrtGraphSession> session;
  core::DecoderPorts ports;
  std::unique_ptr<kv::PagedKvCache> kv_cache;
  speculative::DraftVocabulary vocabulary;
};

// A decoder session of a single-model engine: its decoder state over its KV sequences (the target's
// id is the session id; the draft's is in the state). The state is absent while a turn holds it.
struct DecoderSession {
  std::unique_ptr<core::DecoderState> state;
};
using DecoderSessions = std::map<std::uint64_t, DecoderSession>;

struct EngineState {
  EngineConfig config;
  metadata::InferenceMetadata metadata;
  ort::ModelFiles files;
  std::shared_ptr<ort::OrtEnvironment> env;
  std::unique_ptr<core::OrtGraphSession> session;
  core::DecoderPorts ports;
  core::DecodePath decode_path{core::DecodePath::Generic{}};
  std::shared_ptr<const lexmint::Tokenizer> tokenizer;
  // The constraint parser contexts over `tokenizer`, shared by the engine's requests.
  std::shared_ptr<constraint::ConstraintContexts> constraint_contexts;
  std::vector<TokenId> eos_token_ids;
  std::optional<decode::PackageGenerationDefaults> generation_defaults;
  std::optional<std::uint64_t> max_sequence_length;
  std::uint64_t host_ram_budget = 0;
  std::optional<governor::ResourceGovernor> governor;
  std::unique_ptr<kv::PagedKvCache> kv_cache;
  // The decoder's KV ports paired per layer (none without declared KV ports): mirroring steps into
  // pages and loading pages back as past inputs.
  std::optional<kv_bridge::MaterializationConfig> kv_materialization;
  // Loop-state inputs with a fixed sequence extent: cached prefix pages cannot restore them.
  bool fixed_state_blocks_prefix = false;
  kv::PrefixCache prefix_cache;
  std::optional<memory_strategy::MemoryStrategyPlan> memory_plan;
  connector_bridge::ConnectorBridge connector;
  std::unique_ptr<scheduler::Scheduler> scheduler;
  decode::SpeculativeSettings default_speculative = decode::SpeculativeNone{};
  std::optional<DraftModelState> draft;
  // The draft heads the resolved speculative settings asked for at load.
  std::unique_ptr<speculative::MtpHeadAdapter> mtp_head;
  std::unique_ptr<speculative::Eagle3HeadAdapter> eagle3_head;
  // The target runs the generic step (no decode-session runner): its hidden states feed a draft
  // head, or it has outputs the runner does not keep.
  bool generic_target_step = false;
  // The decoder's declared static cache, resolved once at load; absent: it declares none.
  std::optional<ort::DecoderAbi> static_cache_abi;
  SpeculationStats speculation_stats;
  std::deque<std::vector<TokenId>> recorded_prompts;
  std::uint64_t turn_counter = 0;
  std::uint64_t request_counter = 0;
  // Open decoder sessions: a request's own while its turn runs, and persistent ones whose state and
  // KV carry over from turn to turn until they are ended.
  DecoderSessions decoder_sessions;
  std::shared_ptr<workflow::WorkflowPipeline> pipeline;
  // Workflow-package engines only: the execution admission, drivers and pipeline sessions.
  std::shared_ptr<pipeline_generation::WorkflowRoad> workflow_road;
  // The fill-in-the-middle sentinels of the directory's tokenizer_config.json, when it names them.
  std::optional<values::FimSentinels> fim_sentinels;
};

struct Engine::State : EngineState {};

// Loads an engine into `state` as `Engine::load` does; for callers below the public surface.
std::expected<void, EngineError> load_engine_state(EngineState& state, const std::filesystem::path& model_dir,
                                                  EngineConfig config);

}  // namespace vantro::engine
