/*
 * Carries out the single steps of loading an engine: it reads fill-in-the-middle sentinels,
 * resolves the decode backend from the configuration or the VANTRO_BACKEND variable, and decides
 * whether a model directory runs as a single decoder. It also loads or imports inference metadata,
 * and derives the decoder interface, position record, KV geometry, scheduler bytes per token and
 * page counts. resolve_engine_flavor calls load_engine_metadata for directories without a metadata
 * document and keeps what it read, so the builder can reuse the decoded decoder file. Every
 * failure is an EngineError returned in std::expected rather than thrown.
 */
#include "load_steps.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/decode_core/scoped_span.hpp"
#include "engine/errors/component_errors.hpp"
#include "engine/errors/conversions.hpp"
#include "package_load.hpp"
#include "vantro/engine/engine.hpp"
#include "vantro/base/diagnostics.hpp"
#include "vantro/base/file.hpp"
#include "vantro/document/json.hpp"
#include "vantro/base/strings.hpp"
#include "vantro/base/utf8.hpp"
#include "vantro/genai_config/import.hpp"
#include "vantro/metadata/decoder_abi.hpp"
#include "vantro/metadata/find.hpp"
#include "vantro/metadata/load.hpp"
#include "vantro/package/package.hpp"

namespace vantro::engine::load {
namespace {

namespace diag = vantro::diag;
// Diagnostics target under which the metadata import logs its warnings and notes.
constexpr std::string_view kTarget = "vantro_engine::engine::load";

// Wraps plain text as an EngineError; callers add context with with_context where a path matters.
EngineError msg(std::string text) { return EngineError::message(std::move(text)); }

}  // namespace

// ---- Fill-in-the-middle sentinels ----------------------------------------------------------------

std::expected<std::optional<values::FimSentinels>, EngineError> load_fim_sentinels(const std::filesystem::path& model_dir) {
  const auto path = model_dir / "tokenizer_config.json";
  std::error_code ec;
  // The error_code form means a failing filesystem query counts as no file and yields an empty
  // optional, not an error.
  if (!std::filesystem::is_regular_file(path, ec)) return std::optional<values::FimSentinels>();
  auto bytes = base::read_file_bytes(path);
  if (!bytes) {
    return std::unexpected(msg(bytes.error().message()).with_context(fmt::format("failed to read {}", path.string())));
  }
  auto value = document::parse_json(*bytes);
  if (!value) {
    return std::unexpected(EngineError(std::move(value.error())).with_context(fmt::format("invalid JSON in {}", path.string())));
  }
  // Whatever fim_sentinel_tokens returns for the parsed tree, an error included, is this
  // function's result.
  return values::fim_sentinel_tokens(document::to_value_tree(*value));
}

// ---- Decode backend ---------------------------------------------------------------------------------

std::expected<EngineDecodeBackend, EngineError> resolve_decode_backend_from(EngineDecodeBackend configured,
                                                                            const std::optional<std::string>& env_value) {
  // An explicit backend always wins, so the environment is only consulted, and only validated, for
  // Auto.
  if (configured != EngineDecodeBackend::Auto) return configured;
  if (!env_value) return EngineDecodeBackend::Auto;
  // Invalid UTF-8 is refused before trimming, so the later folding only ever sees valid text.
  if (!utf8::is_valid(*env_value)) {
    return std::unexpected(msg("failed to read VANTRO_BACKEND: environment variable was not valid unicode"));
  }
  // Trimmed and ASCII-lowercased: " ORT\n" selects Ort. The refusal below quotes the raw value,
  // not the folded one.
  const auto folded = strings::ascii_lower(strings::trim_unicode(*env_value));
  if (folded == "auto") return EngineDecodeBackend::Auto;
  if (folded == "ort") return EngineDecodeBackend::Ort;
  if (folded == "native") return EngineDecodeBackend::Native;
  return std::unexpected(msg(fmt::format("invalid VANTRO_BACKEND={}; expected one of: auto, ort, native", *env_value)));
}

std::expected<EngineDecodeBackend, EngineError> resolve_decode_backend(EngineDecodeBackend configured) {
  std::optional<std::string> value;
  // getenv is skipped for an explicit backend, so a malformed VANTRO_BACKEND cannot fail such a
  // load.
  if (configured == EngineDecodeBackend::Auto) {
    if (const char* raw = std::getenv("VANTRO_BACKEND")) value = std::string(raw);
  }
  return resolve_decode_backend_from(configured, value);
}

// Only builds the text; it names the three ways of selecting ONNX Runtime instead.
EngineError native_backend_refusal() {
  return msg(
      "native decoder backend was requested, but this binary was not built with native decoder support. Rebuild the "
      "command-line tool with native decoder support enabled (the native CPU decode path, or the native CUDA "
      "execution provider). To run this model on ONNX Runtime instead, pass --backend ort, set decode_backend = "
      "EngineDecodeBackend::Ort, or set VANTRO_BACKEND=ort.");
}

// ---- Flavour ----------------------------------------------------------------------------------------

namespace {

// All three flags must hold: one component, which is a decoder and autoregressive.
bool sole_decoder(const metadata::GraphCardinality& c) {
  return c.single_component && c.single_component_is_decoder && c.single_component_is_autoregressive;
}

}  // namespace

bool is_single_decoder_workflow(const metadata::WorkflowSpecWire& workflow,
                                const std::optional<metadata::SpeculativeContract>& speculative) {
  // With an MTP proposal, the proposer is removed and the rest must be a sole decoder named as the
  // target. Example: components {target, mtp} with proposer mtp leave {target}, which passes. A
  // proposer absent from the components fails at the erase.
  if (sole_decoder(metadata::single_component_invocation(workflow))) return true;
  if (!speculative || !std::holds_alternative<metadata::MtpProposal>(speculative->proposal_execution)) return false;
  // A copy, so the caller's workflow keeps its proposer.
  auto reduced = workflow;
  if (reduced.components.erase(speculative->proposer) == 0) return false;
  const auto c = metadata::single_component_invocation(reduced);
  return sole_decoder(c) && *c.single_component == speculative->target;
}

std::expected<EngineFlavor, EngineError> resolve_engine_flavor(const std::filesystem::path& model_dir,
                                                               EngineDecodeBackend backend) {
  // A metadata document makes this a package. A workflow refusal reported through the out
  // parameter takes precedence over the package's own error.
  if (metadata::find_inference_metadata_file(model_dir)) {
    std::optional<turns::WorkflowSessionError> refusal;
    auto package = load_pipeline_package(model_dir, backend, nullptr, &refusal);
    if (refusal) return std::unexpected(EngineError(std::move(*refusal)));
    if (!package) return std::unexpected(msg(package.error().display()));
    // The package's reading is not kept; the flavour carries only the single-decoder decision.
    return EngineFlavor{is_single_decoder_workflow(package->workflow, package->metadata.speculative), std::nullopt};
  }
  // The files and their metadata fail with their own texts (naming the file or key); only metadata
  // read whole that still holds no workflow is the missing-workflow refusal.
  auto files = resolve_model_files(model_dir);
  if (!files) return std::unexpected(msg(fmt::format("Failed to resolve model directory: {}", files.error().display())));
  auto decoder = read_decoder_file(files->model_path);
  VANTRO_TRY_ASSIGN(auto metadata, load_engine_metadata(*files, decoder));
  // Metadata without a pipeline cannot say whether the model is a single decoder, so the load is
  // refused.
  if (!metadata.pipeline) {
    auto refusal = missing_workflow_error(model_dir);
    // When either document existed, the generic missing-workflow refusal is enough; the longer
    // text below is only for a directory with neither.
    if (files->inference_metadata_path || files->genai_config_path) return std::unexpected(std::move(refusal));
    // No document at all: say which files are missing and what declares the workflow instead.
    const auto config = files->model_dir / "genai_config.json";
    // Non-empty when genai_config.json exists but is not a regular file; it picks the first clause
    // of the message.
    const auto kind = base::non_regular_file_kind(config);
    return std::unexpected(msg(fmt::format(
        "{}\n{} inference-metadata document (inference_metadata.yaml, inference_metadata.yml or "
        "inference_metadata.json) is in {}, so nothing declares the decoder's workflow: put the genai_config.json "
        "that the model's exporter wrote beside its graph into that directory, or add an inference_metadata.yaml "
        "whose pipeline.workflow declares the decoder.",
        refusal.to_string(),
        kind ? fmt::format("{} is {}, not a regular file, and no", config.string(), *kind)
             : std::string("Neither genai_config.json nor an"),
        files->model_dir.string())));
  }
  const bool single = is_single_decoder_workflow(metadata.pipeline->workflow, metadata.speculative);
  std::error_code ec;
  // With a package manifest beside the model, the reading is dropped even though it was computed.
  if (std::filesystem::is_regular_file(model_dir / package::kManifestFileName, ec)) return EngineFlavor{single, std::nullopt};
  return EngineFlavor{single, ModelReading{std::move(*files), std::move(decoder), std::move(metadata)}};
}

// ---- Metadata ---------------------------------------------------------------------------------------

namespace {

// The import of genai_config.json with the decoder's ports, else defaults.
std::expected<metadata::InferenceMetadata, EngineError> import_engine_metadata(const ort::ModelFiles& files,
                                                                               const DecoderFile& decoder) {
  // Null when the decoder's ports were not decoded; the import then runs without port information.
  const auto* graph_ptr = decoder.ports ? &*decoder.ports : nullptr;
  const auto author = genai_config::metadata_decoder_workflow_author();
  // Starts as a successful empty optional so that each branch below only overwrites it.
  genai_config::ImportResult<std::optional<genai_config::GenAiConfigImport>> imported = std::optional<genai_config::GenAiConfigImport>();
  // A known config path is parsed directly. Otherwise the import searches the model file's
  // directory, "." when the model path has no parent.
  if (files.genai_config_path) {
    auto parsed = genai_config::parse_genai_config(*files.genai_config_path, graph_ptr, true, author);
    if (parsed) {
      imported = std::optional<genai_config::GenAiConfigImport>(std::move(*parsed));
    } else {
      imported = std::unexpected(std::move(parsed.error()));
    }
  } else {
    auto dir = files.model_path.parent_path();
    if (dir.empty()) dir = ".";
    imported = genai_config::import_genai_config(dir, graph_ptr, true, author);
  }
  if (!imported) {
    return std::unexpected(msg(fmt::format("Failed to convert genai_config.json: {}", imported.error().message())));
  }
  // No genai_config.json was found: this is a warning, and default metadata stands in for the
  // import.
  if (!*imported) {
    diag::warn(kTarget, "No inference metadata found, using defaults");
    return metadata::InferenceMetadata{};
  }
  auto& result = **imported;
  // Dropped keys are only warned about, with their count attached as a field; the import still
  // succeeds.
  if (!result.dropped_keys.empty()) {
    diag::warn(kTarget,
               fmt::format("genai_config.json import dropped keys the inference metadata contract does not carry: {}",
                           fmt::join(result.dropped_keys, ", ")),
               {{"dropped_keys", std::to_string(result.dropped_keys.size())}});
  }
  diag::info(kTarget,
             "No inference_metadata.yaml found; derived inference metadata from genai_config.json (onnxruntime-genai "
             "compatibility)");
  return std::move(result.metadata);
}

}  // namespace

std::expected<metadata::InferenceMetadata, EngineError> load_engine_metadata(const ort::ModelFiles& files,
                                                                             const DecoderFile& decoder) {
  core::ScopedSpan span("engine.metadata_load");
  // A document always takes precedence over genai_config.json; its load failure is reworded with
  // the document's path.
  if (files.inference_metadata_path) {
    auto doc = metadata::load_inference_metadata_file(*files.inference_metadata_path);
    if (!doc) {
      return std::unexpected(msg(fmt::format("Failed to load metadata: {}",
                                             metadata_load_failure_text(*files.inference_metadata_path, doc.error()))));
    }
    return std::move(*doc);
  }
  // Checked only when there is no document. Finding a legacy sidecar refuses the load rather than
  // importing around it.
  auto legacy = metadata::migrate_legacy_speculative_config(files.model_dir);
  if (!legacy) {
    return std::unexpected(msg(fmt::format("Failed to inspect legacy speculation: {}", legacy.error().display())));
  }
  if (*legacy) {
    return std::unexpected(msg(fmt::format(
        "package '{}' declares legacy speculative sidecar configuration ({}) but no workflow-native "
        "`inference_metadata` declaration. Legacy sidecars are importer input only and are never runtime authority. "
        "Re-export the package with `schema_version: v1.6` and `speculative: {{ identity: vantro.speculative, "
        "version: '1', ... }}`; preserve the legacy descriptor only as migration evidence.",
        files.model_dir.string(), metadata::proposal_type_text((*legacy)->proposal_type))));
  }
  return import_engine_metadata(files, decoder);
}

std::expected<metadata::InferenceMetadata, EngineError> load_draft_metadata(const ort::ModelFiles& files,
                                                                            const DecoderFile& decoder) {
  core::ScopedSpan span("engine.metadata_load");
  if (files.inference_metadata_path) {
    auto doc = metadata::load_inference_metadata_file(*files.inference_metadata_path);
    // Unlike the target, the document's error passes through unwrapped and no legacy check runs.
    if (!doc) return std::unexpected(EngineError(std::move(doc.error())));
    return std::move(*doc);
  }
  return import_engine_metadata(files, decoder);
}

std::optional<metadata::DecoderAbi> decoder_abi_of(const metadata::InferenceMetadata& metadata) {
  if (!metadata.pipeline) return std::nullopt;
  const auto& workflow = metadata.pipeline->workflow;
  const auto c = metadata::single_component_invocation(workflow);
  // A sole component is preferred; otherwise the workflow's decoder component is used.
  const auto& name = c.single_component ? c.single_component : c.decoder_component;
  if (!name) return std::nullopt;
  return metadata::derive_decoder_abi(workflow, *name);
}

std::optional<PositionsDeclaration> declared_positions_of(const metadata::InferenceMetadata& metadata) {
  if (!metadata.pipeline) return std::nullopt;
  const auto& workflow = metadata.pipeline->workflow;
  const auto c = metadata::single_component_invocation(workflow);
  const auto& name = c.single_component ? c.single_component : c.decoder_component;
  if (!name) return std::nullopt;
  const auto abi = metadata::derive_decoder_abi(workflow, *name);
  if (!abi || !abi->position_ids_input) return std::nullopt;
  const auto component = workflow.components.find(*name);
  if (component == workflow.components.end()) return std::nullopt;
  const auto& inputs = component->second.ports.inputs;
  const auto contract = inputs.find(*abi->position_ids_input);
  if (contract == inputs.end()) return std::nullopt;
  const auto& shape = contract->second.shape;
  // Only a rank-3 shape with a fixed first extent counts. [3, batch, sequence] gives rank 3, while
  // a rank-2 shape or a symbolic first extent gives nothing.
  const auto* fixed = shape.size() == 3 ? std::get_if<std::uint64_t>(&shape[0]) : nullptr;
  if (!fixed) return std::nullopt;
  PositionsDeclaration positions;
  positions.input = *abi->position_ids_input;
  positions.rank = *fixed;
  // An empty contract dtype leaves the record's own default in place.
  if (!contract->second.dtype.empty()) positions.dtype = contract->second.dtype;
  return positions;
}

// ---- KV ---------------------------------------------------------------------------------------------

std::optional<governor::KvGeometry> kv_geometry(const std::vector<ort::IoInfo>& inputs,
                                                const core::DecoderPorts& ports) {
  if (ports.kv_pairs.empty()) return std::nullopt;
  governor::KvGeometry layers;
  // One layer per key/value pair of past inputs.
  for (std::size_t i = 0; i < ports.kv_pairs.size(); ++i) {
    const ort::IoInfo* info = nullptr;
    // No break, so when names repeat, the last matching input wins.
    for (const auto& in : inputs) {
      if (in.name == ports.kv_pairs[i].first) info = &in;
    }
    // A missing input or a non-positive head or head-size extent discards the whole geometry, not
    // just this layer.
    if (!info || info->dims.size() != 4 || info->dims[1] <= 0 || info->dims[3] <= 0) return std::nullopt;
    // Only even-indexed entries add a layer; odd ones are validated but add nothing. Four entries
    // give layers from entries 0 and 2.
    if (i % 2 == 0) {
      layers.emplace_back(static_cast<std::uint64_t>(info->dims[1]), static_cast<std::uint64_t>(info->dims[3]));
    }
  }
  return layers;
}

std::expected<scheduler::SchedulerConfig, EngineError> derive_scheduler_config(
    const EngineConfig& config, const scheduler::KvPageAccounting& accounting) {
  scheduler::SchedulerConfig out;
  out.max_batch_size = config.scheduler.max_batch_size;
  if (accounting.page_bytes) {
    // Rounded up: 1000 page bytes over 16 tokens per page give 62 + 1 = 63 bytes per token.
    out.bytes_per_token = *accounting.page_bytes / config.page_size + (*accounting.page_bytes % config.page_size != 0 ? 1 : 0);
  } else if (accounting.geometry_required) {
    return std::unexpected(msg(fmt::format(
        "cannot derive scheduler bytes_per_token because KV page byte geometry is unknown for {} token(s) per page; "
        "fix by declaring kv_inputs and kv_outputs so admission uses real KV memory costs",
        config.page_size)));
  }
  return out;
}

std::uint64_t kv_page_count(std::optional<std::uint64_t> page_bytes, std::uint64_t budget_bytes,
                            std::uint64_t max_context, std::uint64_t page_size) {
  // Without a page size in bytes the pool is bookkeeping only, at a fixed 1024 pages.
  if (!page_bytes || *page_bytes == 0) return 1024;
  const auto fit = budget_bytes / *page_bytes;
  // A zero page size is treated as one token per page.
  const auto size = std::max<std::uint64_t>(page_size, 1);
  const auto needed = max_context / size + (max_context % size != 0 ? 1 : 0);
  // Example: budget 10000 with 1000-byte pages fits 10, and a context of 100 at 16 tokens per page
  // needs 7, so 7 pages. A budget below one page still gives 1.
  return std::max<std::uint64_t>(1, std::min(fit, needed));
}

}  // namespace vantro::engine::load
