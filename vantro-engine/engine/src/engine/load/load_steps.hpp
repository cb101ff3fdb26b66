// The steps of building an engine: flavour resolution, decode backend, metadata, decoder ports,
// KV geometry and the page pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/decode_core/participant.hpp"
#include "pipeline/values/tensor_values.hpp"
#include "engine/governor/governor.hpp"
#include "decoder_file.hpp"
#include "decoder_ports.hpp"
#include "vantro/engine/config.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/kv/paged_cache.hpp"
#include "vantro/metadata/legacy.hpp"
#include "vantro/metadata/types.hpp"
#include "vantro/ort/model_loader.hpp"
#include "vantro/scheduler/scheduler.hpp"

namespace vantro::engine::load {

// `configured` unless it is Auto; then VANTRO_BACKEND (unset: Auto).
std::expected<EngineDecodeBackend, EngineError> resolve_decode_backend(EngineDecodeBackend configured);
// The same with the environment value passed in (none: unset).
std::expected<EngineDecodeBackend, EngineError> resolve_decode_backend_from(EngineDecodeBackend configured,
                                                                            const std::optional<std::string>& env_value);
EngineError native_backend_refusal();

// True when the workflow is a sole autoregressive decoder, optionally beside an MTP proposer.
bool is_single_decoder_workflow(const metadata::WorkflowSpecWire& workflow,
                                const std::optional<metadata::SpeculativeContract>& speculative);

// What the flavour check of a directory without a metadata document read, kept for the builder so
// that the decoder file is decoded once.
struct ModelReading {
  ort::ModelFiles files;
  DecoderFile decoder;
  metadata::InferenceMetadata metadata;
};

struct EngineFlavor {
  bool single_model = false;
  std::optional<ModelReading> reading;
};

// A model package's reading is not handed on: the builder chooses its variant for the provider.
std::expected<EngineFlavor, EngineError> resolve_engine_flavor(const std::filesystem::path& model_dir,
                                                               EngineDecodeBackend backend);

// The package's document, else an import of genai_config.json (with the decoder's ports), else
// defaults.
std::expected<metadata::InferenceMetadata, EngineError> load_engine_metadata(const ort::ModelFiles& files,
                                                                             const DecoderFile& decoder);

// A draft model's metadata: its document when it has one (a load failure is the document's own
// error), else the import of its genai_config.json as for the target, else defaults. The target's
// refusal of a legacy speculative sidecar does not apply to a draft.
std::expected<metadata::InferenceMetadata, EngineError> load_draft_metadata(const ort::ModelFiles& files,
                                                                            const DecoderFile& decoder);

// The fill-in-the-middle sentinels of the directory's tokenizer_config.json: nothing when it is
// not a regular file; "failed to read {}" / "invalid JSON in {}" over the cause otherwise.
std::expected<std::optional<values::FimSentinels>, EngineError> load_fim_sentinels(const std::filesystem::path& model_dir);

// The decoder interface of the metadata's sole decoder component, when it declares one.
std::optional<metadata::DecoderAbi> decoder_abi_of(const metadata::InferenceMetadata& metadata);

// The position record of the metadata's sole decoder component, from the contract of its declared
// position_ids port when that has several position axes: [R, batch, sequence] with a fixed R gives
// rank R and the contract's dtype. A [batch, sequence] port needs no record; nothing either without
// such a port, contract or fixed R.
std::optional<PositionsDeclaration> declared_positions_of(const metadata::InferenceMetadata& metadata);

// (KV heads, head size) per layer from the past KV inputs' static extents [batch, heads, seq, head];
// none when the decoder has no KV pairs or an extent is not static.
std::optional<governor::KvGeometry> kv_geometry(const std::vector<ort::IoInfo>& inputs,
                                                const core::DecoderPorts& ports);

// The scheduler's settings from the configuration: bytes per token are ceil(page bytes / page
// size) when the accounting knows the page bytes, and refused when it requires them but does not.
std::expected<scheduler::SchedulerConfig, EngineError> derive_scheduler_config(const EngineConfig& config,
                                                                              const scheduler::KvPageAccounting& accounting);

// Pages the context needs, no more than the budget holds, never fewer than one.
std::uint64_t kv_page_count(std::optional<std::uint64_t> page_bytes, std::uint64_t budget_bytes,
                            std::uint64_t max_context, std::uint64_t page_size);

}  // namespace vantro::engine::load
