/*
 * Loads an engine from a model directory, choosing between a workflow engine and a single decoder
 * and building the single-decoder state step by step. load_single_model_engine fills EngineState
 * in a fixed order because later steps read earlier ones: files and decoder graph, placement
 * hints, metadata, ORT environment and session, resolved ports and decode path, tokenizer,
 * resource governor and scheduler, optional draft model, KV page pool and memory plan, speculation
 * heads, then the workflow pipeline. Engine::load wraps this so no exception escapes, drops a
 * half-built state on failure and hands freed heap back either way.
 */
#include <fmt/format.h>

#include "engine/decode_core/scoped_span.hpp"
#include "engine/errors/component_errors.hpp"
#include "engine_state.hpp"
#include "load/decoder_ports.hpp"
#include "load/kv_setup.hpp"
#include "load/memory_steps.hpp"
#include "load/load_steps.hpp"
#include "load/package_load.hpp"
#include "decode_path.hpp"
#include "head_initializers.hpp"
#include "head_setup.hpp"
#include "load/decoder_file.hpp"
#include "load/runner.hpp"
#include "load/vocabulary.hpp"
#include "load/workflow_engine.hpp"
#include "placement.hpp"
#include "pipeline/turns/tokenizer_loading.hpp"
#include "pipeline/workflow/driver.hpp"
#include "pipeline/workflow/pipeline.hpp"
#include "vantro/base/mapping.hpp"
#include "vantro/base/try_context.hpp"
#include "vantro/metadata/decoder_abi.hpp"
#include "decoder_abi/decoder_abi.hpp"
#include "vantro/metadata/workflow_pass.hpp"
#include "vantro/ort/session.hpp"
#include "vantro/runtime_config/runtime_config.hpp"

namespace vantro::engine {
namespace {

using core::ScopedSpan;

// Wraps plain text in the engine's message error; also passed to VANTRO_TRY_CONTEXT as the mapper
// from an error text to an EngineError.
EngineError msg(std::string text) { return EngineError::message(std::move(text)); }

// No exception leaves a public engine operation.
template <class Body>
auto guarded(Body&& body) {
  // A base::Failure raised inside body becomes an unexpected EngineError, which converts into
  // whatever std::expected with an EngineError error the body returns.
  return base::guard([](const base::Failure& f) { return std::unexpected(EngineError::from_failure(f)); },
                     std::forward<Body>(body));
}

// Copies the resolved port names one by one; p.positions is set only when the package declares
// positions and otherwise keeps its default.
core::DecoderPorts decoder_ports(const load::ResolvedDecoderPorts& r,
                                 const std::optional<load::PositionsDeclaration>& positions) {
  core::DecoderPorts p;
  if (positions) p.positions = core::PositionMetadata{positions->rank, positions->continuation};
  p.token_input = r.token_input;
  p.inputs_embeds_input = r.inputs_embeds_input;
  p.attention_mask_input = r.attention_mask_input;
  p.position_ids_input = r.position_ids_input;
  p.logits_output = r.logits_output;
  p.kv_pairs = r.kv_pairs;
  p.state_pairs = r.state_pairs;
  return p;
}

// The decoder graph and tokenizer of a package whose document declares a sole decoder: the
// decoder component's own artifact and the package's canonical tokenizer.
std::expected<void, EngineError> apply_package_artifacts(ort::ModelFiles& files) {
  // Without an inference metadata file the resolved files are left exactly as they are.
  if (!files.inference_metadata_path) return {};
  auto package = load::load_pipeline_package(files.model_dir, EngineDecodeBackend::Ort);
  if (!package) return std::unexpected(msg(fmt::format("Failed to resolve model directory: {}", package.error().display())));
  const auto c = metadata::single_component_invocation(package->workflow);
  // A single-component workflow is preferred over the decoder component; when neither is named, or
  // the name has no artifact, model_path stays unchanged.
  const auto& name = c.single_component ? c.single_component : c.decoder_component;
  if (name) {
    if (auto it = package->component_artifacts.find(*name); it != package->component_artifacts.end()) {
      files.model_path = it->second;
    }
  }
  // The tokenizer path is replaced only when the package declares one.
  if (package->tokenizer_path) files.tokenizer_path = *package->tokenizer_path;
  return {};
}

// The draft decoder beside the target: the same session options, its ports inferred from the
// graph, a tokenizer with as many ids as the target's (`target_tokenizer`: the target's file), a
// vocabulary that reads every id it can be fed (`target`: the target's sizes), the generic decode
// path and its own page pool for the draft sequence.
std::expected<DraftModelState, EngineError> load_draft_model(const std::filesystem::path& dir,
                                                             const std::shared_ptr<ort::OrtEnvironment>& env,
                                                             const ort::SessionConfig& session_config,
                                                             const EngineConfig& config,
                                                             const governor::ResourceGovernor& governor,
                                                             speculative::DraftVocabulary target,
                                                             const std::filesystem::path& target_tokenizer) {
  auto files = load::resolve_model_files(dir);
  if (!files) {
    return std::unexpected(msg(fmt::format("Failed to resolve draft model directory: {}", files.error().display())));
  }
  // An empty result skips the tokenizer check; a present one must match the target sizes in
  // target.
  VANTRO_TRY_ASSIGN(const auto tokenizer_ids, load::draft_tokenizer_ids(files->tokenizer_path, target_tokenizer));
  if (tokenizer_ids) VANTRO_TRY(speculative::check_draft_tokenizer(*tokenizer_ids, target));
  // The decoder file is decoded once here and reused for the draft metadata and the external-data
  // check.
  const auto decoder = load::read_decoder_file(files->model_path);
  VANTRO_TRY_ASSIGN(const auto metadata, load::load_draft_metadata(*files, decoder));
  // External data is checked before ONNX Runtime opens the graph, so its failure is reported as
  // this engine's message.
  VANTRO_TRY_CONTEXT(load::check_external_data(decoder, *files), msg);
  auto session = ort::Session::create(env, files->model_path.string(), session_config);
  if (!session) {
    return std::unexpected(msg(fmt::format("Failed to load draft ORT session: {}", session.error().display())));
  }
  DraftModelState draft;
  draft.session = std::make_unique<core::OrtGraphSession>(std::move(*session));
  const auto positions = load::declared_positions_of(metadata);
  // Ports come from the session's real inputs and outputs, matched against the ABI and positions
  // the draft's metadata declares.
  auto resolved = load::resolve_decoder_io_ports(
      load::PortCatalogue{draft.session->inputs(), draft.session->outputs()}, load::decoder_abi_of(metadata), positions);
  if (!resolved) {
    return std::unexpected(
        msg(fmt::format("draft model ports: {}: {}", files->model_path.string(), resolved.error())));
  }
  draft.ports = decoder_ports(*resolved, positions);
  // The caller passes the target's sizes with the draft field empty; the draft's own width is
  // filled in next, from the graph when it fixes one.
  draft.vocabulary = std::move(target);
  draft.vocabulary.draft = load::decoder_vocabulary(draft.session->outputs(), draft.ports.logits_output,
                                                    decoder.model.get(), draft.ports.token_input)
                               .read();
  if (!draft.vocabulary.draft) {
    // Its graph fixes no size: one pass shows it, before a request feeds the draft an id.
    VANTRO_TRY_ASSIGN(draft.vocabulary.draft,
                      speculative::draft_row_width(*draft.session, draft.ports,
                                                   governor::governor_budget_snapshot(governor).host_budget));
  }
  // With the draft width known, the check compares it against the target's sizes held in the same
  // struct.
  VANTRO_TRY(speculative::check_draft_vocabulary(*draft.vocabulary.draft, draft.vocabulary));
  // The draft's own pages, beside the target's, within the same KV budget.
  const auto plan = load::plan_kv_page_pool(config, load::kv_geometry(draft.session->inputs(), draft.ports), governor);
  // The lease carries the draft purpose tag and draws on the same governor as the target's pool.
  auto cache = load::lease_kv_page_pool(config, plan, governor, load::kDraftPoolPurpose);
  if (!cache) {
    return std::unexpected(kv_error_with_static_context(
        std::move(cache.error()),
        "cannot allocate the draft model's KV page pool within the device KV budget; a draft model needs its own "
        "pages alongside the target model's"));
  }
  // The engine state owns the draft's pool from here, beside its session.
  draft.kv_cache = std::make_unique<kv::PagedKvCache>(std::move(*cache));
  return draft;
}

// The engine's default speculation and the draft heads it needs.
std::expected<void, EngineError> setup_speculation(EngineState& s, const EngineConfig& config,
                                                   const ort::SessionConfig& session_config) {
  // An mtp_width_cap of zero is raised to one before the choice; whether a draft model was loaded
  // also feeds it.
  VANTRO_TRY_ASSIGN(auto resolved, speculative_setup::choose_speculative_settings(
                                       config.speculative, s.metadata, s.files.model_dir, s.draft.has_value(),
                                       std::max<std::uint64_t>(config.mtp_width_cap, 1)));
  // Both heads open sessions from the shared environment with a copy of the target's session
  // options.
  const speculative_setup::HeadSessionSource source{s.env, session_config};
  // Each setup yields an empty optional when its head is not configured; only a present head is
  // wrapped in an adapter and stored.
  VANTRO_TRY_ASSIGN(auto mtp, speculative_setup::setup_mtp_head(resolved.mtp_head, s.session->outputs(), source,
                                                                s.files.model_path,
                                                                speculative_setup::load_target_head_initializers));
  if (mtp) s.mtp_head = std::make_unique<speculative::MtpHeadAdapter>(std::move(*mtp));
  VANTRO_TRY_ASSIGN(auto eagle3, speculative_setup::setup_eagle3_head(resolved.settings, s.session->outputs(), source));
  if (eagle3) s.eagle3_head = std::make_unique<speculative::Eagle3HeadAdapter>(std::move(*eagle3));
  // Set only after both heads succeed, so a failed head leaves no default speculation in place.
  s.default_speculative = std::move(resolved.settings);
  return {};
}

std::expected<void, EngineError> load_single_model_engine(EngineState* s, const std::filesystem::path& model_dir,
                                                         EngineConfig config, ort::SessionConfig session_config,
                                                         std::optional<load::ModelReading> reading) {
  // A reading from flavor resolution already carries files, decoder and metadata; without one each
  // is resolved here.
  if (!reading) {
    ScopedSpan span("engine.resolve_model_directory");
    // File resolution is told the preferred execution provider named by the session options.
    auto files = load::resolve_model_files(model_dir, placement::preferred_execution_provider_name(session_config.providers));
    if (!files) return std::unexpected(msg(fmt::format("Failed to resolve model directory: {}", files.error().display())));
    s->files = std::move(*files);
    // A package with inference metadata may redirect the graph and tokenizer to its declared
    // artifacts.
    VANTRO_TRY(apply_package_artifacts(s->files));
  } else {
    s->files = std::move(reading->files);
  }
  // The one decoding of the decoder file before ONNX Runtime's own.
  const auto decoder = reading ? std::move(reading->decoder) : load::read_decoder_file(s->files.model_path);
  auto memory = load::configured_memory(config);
  // Graph metadata hints adjust arena limits and session options only when the graph decoded; a
  // failed read stops the load further on, once metadata is loaded.
  if (decoder.model) {
    const auto hints = placement::metadata_hints_from_model(*decoder.model);
    VANTRO_TRY(placement::report_metadata_hint_diagnostics(hints));
    // Arena hints are applied against host-only capacities.
    VANTRO_TRY(placement::apply_arena_hints(memory.limits, hints, placement::host_only_capacities()));
    VANTRO_TRY(placement::apply_placement_hints(session_config, hints, false, runtime_config::runtime_config()));
  }
  {
    ScopedSpan span("engine.resolve_decode_backend");
    VANTRO_TRY_ASSIGN(const auto backend, load::resolve_decode_backend(config.decode_backend));
    // This path runs on ONNX Runtime only; a resolved native backend is refused here.
    if (backend == EngineDecodeBackend::Native) return std::unexpected(load::native_backend_refusal());
  }
  VANTRO_TRY(placement::cuda_device_from_providers(session_config.providers));
  if (reading) {
    s->metadata = std::move(reading->metadata);
  } else {
    VANTRO_TRY_ASSIGN(s->metadata, load::load_engine_metadata(s->files, decoder));
  }
  // The decoded graph is needed from here on for capture warnings, vocabulary and KV geometry, so
  // a failed read ends the load with its read error.
  if (!decoder.model) {
    return std::unexpected(msg(fmt::format("Failed to read decoder graph I/O for KV geometry: {}", decoder.read_error)));
  }
  placement::warn_graph_capture_control_flow(session_config, s->files.model_path, *decoder.model);
  // Zero tokens per page is refused before any session or governor is built.
  if (config.page_size == 0) {
    return std::unexpected(msg(
        "KV page_size must be greater than zero; set EngineConfig::page_size to the number of tokens per KV page"));
  }
  {
    ScopedSpan span("engine.ort_environment");
    auto env = ort::OrtEnvironment::acquire("vantro-engine");
    if (!env) return std::unexpected(msg(fmt::format("Failed to create ORT environment: {}", env.error().display())));
    s->env = std::move(*env);
  }
  {
    ScopedSpan span("engine.ort_session_load");
    // External data is checked before the session is created, as for the draft.
    VANTRO_TRY_CONTEXT(load::check_external_data(decoder, s->files), msg);
    auto session = ort::Session::create(s->env, s->files.model_path.string(), session_config);
    if (!session) {
      return std::unexpected(
          msg(fmt::format("Failed to load ORT session: {}", session.error().display()))
              .with_context("ONNX Runtime could not load this model; if it requires native execution, set "
                            "decode_backend = EngineDecodeBackend::Native (or VANTRO_BACKEND=native)"));
    }
    s->session = std::make_unique<core::OrtGraphSession>(std::move(*session));
  }
  const auto abi = load::decoder_abi_of(s->metadata);
  std::optional<std::uint64_t> static_cache_capacity;
  // Only a declared static cache gets an ORT ABI and a capacity read from the session; otherwise
  // static_cache_capacity stays empty.
  if (abi && abi->static_cache) {
    s->static_cache_abi = to_ort_decoder_abi(*abi);
    static_cache_capacity = load::static_cache_capacity(s->session->session(), *s->static_cache_abi);
  }
  const auto positions = load::declared_positions_of(s->metadata);
  const load::PortCatalogue catalogue{s->session->inputs(), s->session->outputs()};
  // The resolver's texts speak of "the graph": name its file.
  VANTRO_TRY_ASSIGN_CONTEXT(auto resolved, load::resolve_decoder_io_ports(catalogue, abi, positions),
                            [&](const std::string& text) {
                              // Prefixes each resolver error with the model file path.
                              return msg(fmt::format("{}: {}", s->files.model_path.string(), text));
                            });
  // The first session input the resolved ports leave unfed fails the load.
  if (auto unfed = load::first_unfed_input(s->session->inputs(), resolved)) {
    std::optional<std::string> component;
    if (s->metadata.pipeline) {
      const auto found = metadata::single_component_invocation(s->metadata.pipeline->workflow);
      // Here the decoder component is named first, then the single component, then the word
      // decoder; the artifact choice above prefers the single component.
      component = found.decoder_component ? found.decoder_component : found.single_component;
    }
    auto text = fmt::format("workflow invocation of '{}' is missing input port '{}'", component.value_or("decoder"),
                            *unfed);
    // The genai_config hint is added only for packages without inference metadata.
    if (!s->files.inference_metadata_path && s->files.genai_config_path) {
      text += "; name the graph input under model.decoder.inputs in genai_config.json";
    }
    return std::unexpected(msg(std::move(text)));
  }
  s->ports = decoder_ports(resolved, positions);
  {
    std::optional<std::uint64_t> max_len;
    if (s->metadata.model) max_len = s->metadata.model->max_sequence_length;
    // The fixed-capacity check combines the session's present-binding mode with the declared
    // maximum length and the decoded graph.
    const auto binding = decode_path::check_fixed_capacity_binding(
        s->session->session().uses_fixed_capacity_present_binding(), max_len, decoder.model.get());
    VANTRO_TRY_ASSIGN(auto detected,
                      decode_path::detect_decode_path(std::move(s->metadata), binding, session_config.graph_capture,
                                                      metadata::default_validation_services(), static_cache_capacity));
    // detect_decode_path took the metadata by move, so it is restored here before anything reads
    // s->metadata again.
    s->metadata = std::move(detected.metadata);
    s->decode_path = std::move(detected.path);
  }
  {
    ScopedSpan span("engine.tokenizer_load");
    // The tokenizer and its end-of-sequence ids are loaded together from the resolved tokenizer
    // path.
    auto loaded = turns::load_tokenizer_with_eos(s->files.tokenizer_path);
    if (!loaded) return std::unexpected(msg(fmt::format("Failed to load tokenizer: {}", loaded.error().display())));
    s->eos_token_ids = std::move(loaded->eos_token_ids);
    // The tokenizer is shared, read-only, with the constraint contexts built from it.
    s->tokenizer = std::make_shared<const lexmint::Tokenizer>(std::move(loaded->tokenizer));
    s->constraint_contexts = std::make_shared<constraint::ConstraintContexts>(s->tokenizer);
  }
  VANTRO_TRY_ASSIGN(s->fim_sentinels, load::load_fim_sentinels(s->files.model_dir));
  // Maximum length and generation defaults are copied only when the metadata declares them.
  if (s->metadata.model) s->max_sequence_length = s->metadata.model->max_sequence_length;
  if (s->metadata.generation && s->metadata.generation->defaults) {
    const auto& d = *s->metadata.generation->defaults;
    s->generation_defaults = decode::PackageGenerationDefaults{d.top_k, d.temperature, d.top_p, d.do_sample};
  }

  // Resource governor, scheduler and the KV page pool.
  const auto geometry = load::kv_geometry(s->session->inputs(), s->ports);
  // Default-constructed accounting is kept when neither branch below fills more than its page
  // size.
  scheduler::KvPageAccounting accounting;
  {
    ScopedSpan span("engine.resource_governor");
    const bool past_present = std::holds_alternative<core::DecodePath::PastPresent>(s->decode_path.form);
    // Accounting is derived when KV geometry is known or the decode path is past/present;
    // otherwise only tokens_per_page is set, e.g. page_size 16 gives 16 tokens per page.
    if (geometry || past_present) {
      VANTRO_TRY_ASSIGN(accounting,
                        governor::kv_page_governor_accounting(geometry, config.page_size, config.kv_quantization));
    } else {
      accounting.tokens_per_page = config.page_size;
    }
    const auto weights = decoder.weight_bytes;
    // The decoder's weight byte count is passed in both weight arguments.
    auto built = governor::build_resource_governor(memory, governor::new_host_capacity_provider(memory.limits),
                                                   accounting, weights, weights, nullptr, std::nullopt);
    if (!built) {
      return std::unexpected(msg(fmt::format("Failed to initialize Resource Governor: {}", built.error().display())));
    }
    s->governor = std::move(*built);
    // Scheduler limits come from the engine config and the same page accounting the governor was
    // built with.
    VANTRO_TRY_ASSIGN(const auto scheduler_config, load::derive_scheduler_config(config, accounting));
    s->scheduler = std::make_unique<scheduler::Scheduler>(scheduler_config, governor::share_model_memory_plan(*s->governor));
  }
  // The draft loads after the governor exists, since its row-width probe and page pool draw on
  // that governor's budgets.
  if (config.draft_model_dir) {
    ScopedSpan span("engine.draft_model_load");
    const auto sizes =
        load::decoder_vocabulary(s->session->outputs(), s->ports.logits_output, decoder.model.get(), s->ports.token_input);
    // The target's sizes: written logits width, tokenizer vocabulary size and embedding rows, with
    // the draft width left empty for the draft load to fill.
    const speculative::DraftVocabulary target{std::nullopt, sizes.written(),
                                              constraint::TokenizerTokens(*s->tokenizer).vocab_size(), sizes.embedding};
    VANTRO_TRY_ASSIGN(s->draft, load_draft_model(*config.draft_model_dir, s->env, session_config, config,
                                                 *s->governor, target, s->files.tokenizer_path));
  }
  {
    // The target's pool is allocated after any draft pool has been leased from the same governor.
    VANTRO_TRY_ASSIGN(auto cache, load::allocate_kv_page_pool(config, geometry, *s->governor));
    s->kv_cache = std::make_unique<kv::PagedKvCache>(std::move(cache));
    // The budgets are read after the target's pool is allocated; the memory plan uses this
    // snapshot.
    const auto snapshot = governor::governor_budget_snapshot(*s->governor);
    s->host_ram_budget = snapshot.host_budget;
    VANTRO_TRY_ASSIGN(s->memory_plan, load::plan_single_model_memory(decoder, accounting, memory.limits.vram_limit,
                                                                      snapshot.vram, snapshot.host_budget,
                                                                      session_config));
  }
  // Speculation is chosen after the session, metadata and draft exist, since it reads the target
  // outputs and whether a draft is loaded.
  VANTRO_TRY(setup_speculation(*s, config, session_config));
  // The heads read the target's hidden states, which only the generic step keeps.
  s->generic_target_step = s->mtp_head || s->eagle3_head || !load::runner_serves_outputs(s->session->outputs(), s->ports);
  VANTRO_TRY(load::setup_engine_kv(*s, config));
  // A single decoder still needs a declared workflow; without one the load fails here, after the
  // sessions and pools are built.
  if (!s->metadata.pipeline) {
    return std::unexpected(msg("this package declares no pipeline.workflow, so there is no workflow to execute"));
  }
  // The generation loop is validated before the pipeline is set up from the same workflow.
  VANTRO_TRY(workflow::validate_generation_loop(s->metadata.pipeline->workflow));
  VANTRO_TRY_ASSIGN(auto pipeline, workflow::setup_workflow_pipeline(s->metadata.pipeline->workflow));
  // The pipeline carries the package's preprocessing and speculative declarations.
  pipeline->preprocessing = s->metadata.preprocessing;
  pipeline->speculative = s->metadata.speculative;
  s->pipeline = std::move(pipeline);
  // The config is moved in last because every step above reads it.
  s->config = std::move(config);
  return {};
}

}  // namespace

Engine::Engine(std::unique_ptr<State> state) : state_(std::move(state)) {}
Engine::Engine(Engine&&) noexcept = default;

// The old state moves into a temporary Engine destroyed when the block ends, so it goes through
// ~Engine and its heap release; self-assignment leaves the state untouched.
Engine& Engine::operator=(Engine&& other) noexcept {
  if (this != &other) {
    Engine replaced(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

// The state frees its sessions, weights and buffers into the heap arena of the thread that drops
// it, which no other engine reuses: hand them back, as the load does.
Engine::~Engine() {
  // A moved-from engine holds no state and skips the heap release.
  if (!state_) return;
  // The state is freed first so the release below can return its memory.
  state_.reset();
  base::release_free_heap();
}

// Builds the load error for a package without pipeline.workflow, naming the directory in the
// message and in the conversion command.
EngineError missing_workflow_error(const std::filesystem::path& model_dir) {
  const std::string dir = model_dir.string();
  return EngineError::message(fmt::format(
      "{}: this package declares no pipeline.workflow.\n\n"
      "A single decoder is declared exactly like every other pipeline: a workflow with one ONNX "
      "component whose ports carry roles, a state_service group owning its KV cache, and a "
      "generation loop. Packages carrying the retired `model.io` block are no longer loadable.\n\n"
      "Convert the package once, offline:\n"
      "    migrate_model_io {}\n",
      dir, dir));
}

std::expected<void, EngineError> load_engine_state(EngineState& state, const std::filesystem::path& model_dir,
                                                  EngineConfig config) {
  // Resolving the flavor sends workflow packages to the workflow engine and single decoders to the
  // loader above, with session options taken from the runtime configuration.
  return guarded([&]() -> std::expected<void, EngineError> {
    VANTRO_TRY_ASSIGN(auto flavor, load::resolve_engine_flavor(model_dir, config.decode_backend));
    auto session_config = ort::session_config_from_runtime(runtime_config::runtime_config());
    if (!flavor.single_model) return load::load_workflow_engine(state, model_dir, std::move(config), session_config);
    return load_single_model_engine(&state, model_dir, std::move(config), std::move(session_config),
                                    std::move(flavor.reading));
  });
}

// Builds the state on the heap and wraps it in an Engine only when every load step succeeded.
std::expected<Engine, EngineError> Engine::load(const std::filesystem::path& model_dir, EngineConfig config) {
  return guarded([&]() -> std::expected<Engine, EngineError> {
    auto state = std::make_unique<State>();
    auto loaded = load_engine_state(*state, model_dir, std::move(config));
    // A failed load drops its partial state before the heap release, so that memory is handed back
    // too.
    if (!loaded) state.reset();
    // Loading frees large transient buffers (the runtime's reading of the graph and its weights) on
    // this thread, whose heap arena no other engine reuses: hand them back rather than keep them.
    base::release_free_heap();
    // The release above runs on both outcomes before the error or the engine is returned.
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return Engine(std::move(state));
  });
}

}  // namespace vantro::engine
