// Descriptions of the workflow records: inputs, outputs, state cells, components, state groups,
// serving, effects and steps.
#include "describe.hpp"

#include "vantro/base/try.hpp"

namespace vantro::metadata {

using document::kYamlTagExpected;
using document::Ctx;
using document::JsonWriter;
using document::ReadError;

// ---- Inputs ---------------------------------------------------------------------------------------

VANTRO_ENUM(RuntimeInputRole, {"prompt_text", RuntimeInputRole::PromptText},
            {"prompt_tokens", RuntimeInputRole::PromptTokens},
            {"negative_prompt_text", RuntimeInputRole::NegativePromptText},
            {"negative_prompt_tokens", RuntimeInputRole::NegativePromptTokens}, {"media", RuntimeInputRole::Media},
            {"max_iterations", RuntimeInputRole::MaxIterations},
            {"max_output_tokens", RuntimeInputRole::MaxOutputTokens},
            {"eos_token_ids", RuntimeInputRole::EosTokenIds}, {"eos_token_lengths", RuntimeInputRole::EosTokenLengths},
            {"seed", RuntimeInputRole::Seed}, {"guidance_scale", RuntimeInputRole::GuidanceScale},
            {"width", RuntimeInputRole::Width}, {"height", RuntimeInputRole::Height},
            {"denoising_strength", RuntimeInputRole::DenoisingStrength},
            {"sampling_temperature", RuntimeInputRole::SamplingTemperature},
            {"sampling_top_k", RuntimeInputRole::SamplingTopK}, {"sampling_top_p", RuntimeInputRole::SamplingTopP},
            {"sampling_min_p", RuntimeInputRole::SamplingMinP}, {"constraint", RuntimeInputRole::Constraint},
            {"session_id", RuntimeInputRole::SessionId}, {"row_selection", RuntimeInputRole::RowSelection},
            {"adapter_segments", RuntimeInputRole::AdapterSegments},
            {"adapter_counts", RuntimeInputRole::AdapterCounts}, {"adapter_scales", RuntimeInputRole::AdapterScales},
            {"adapter_active", RuntimeInputRole::AdapterActive}) VANTRO_END

VANTRO_TAGGED(SemanticInputRole, "SemanticInputRole")
    .body<RuntimeRole>("runtime", "Runtime",
                       [](RecordSchema<RuntimeRole>& b) {
                         // The runtime variant of a semantic input role needs both a version and a
                         // role. The opaque variant is a unit with no fields, so it carries
                         // nothing beyond its tag.
                         b.required("version", &RuntimeRole::version).required("role", &RuntimeRole::role);
                       })
    .unit<OpaqueRole>("opaque") VANTRO_END

VANTRO_TAGGED(WorkflowInputSource, "WorkflowInputSource")
    .unit<RequestSource>("request")
    .body<ApplicationSource>("application", "Application",
                             [](RecordSchema<ApplicationSource>& b) { b.required("name", &ApplicationSource::name); })
    .unit<LiteralSource>("literal")
    .body<ArtifactSource>("artifact", "Artifact",
                          [](RecordSchema<ArtifactSource>& b) { b.required("path", &ArtifactSource::path); })
    VANTRO_END

VANTRO_RECORD(WorkflowInput, "WorkflowInput")
    .required("contract", &R::contract)
    .required("role", &R::role)
    .required("source", &R::source)
    .defaulted("required", &R::required, true)
    .optional("default", &R::default_value)
    .optional("present_as", &R::present_as)
    .defaulted("externally_suppliable", &R::externally_suppliable, false) VANTRO_END

// ---- Outputs --------------------------------------------------------------------------------------

VANTRO_ENUM(WorkflowOutputRole, {"tokens", WorkflowOutputRole::Tokens}, {"text", WorkflowOutputRole::Text},
            {"image", WorkflowOutputRole::Image}, {"video", WorkflowOutputRole::Video},
            {"audio", WorkflowOutputRole::Audio}, {"tensor", WorkflowOutputRole::Tensor},
            {"event", WorkflowOutputRole::Event})
    .yaml_collection_expected(kYamlTagExpected) VANTRO_END
VANTRO_ENUM(PixelValueRange, {"zero_to_one", PixelValueRange::ZeroToOne},
            {"negative_one_to_one", PixelValueRange::NegativeOneToOne}, {"zero_to_255", PixelValueRange::ZeroTo255})
    .yaml_collection_expected(kYamlTagExpected) VANTRO_END
VANTRO_ENUM(OutputStage, {"pre_adapter", OutputStage::PreAdapter}, {"post_adapter", OutputStage::PostAdapter})
    .yaml_collection_expected(kYamlTagExpected) VANTRO_END
VANTRO_ENUM(MediaContainer, {"raw", MediaContainer::Raw}, {"wav", MediaContainer::Wav})
    .yaml_collection_expected(kYamlTagExpected) VANTRO_END
VANTRO_ENUM(MediaEncoding, {"pcm_s16_le", MediaEncoding::PcmS16Le}, {"pcm_f32_le", MediaEncoding::PcmF32Le})
    .yaml_collection_expected(kYamlTagExpected) VANTRO_END
VANTRO_ENUM(MediaDelivery, {"buffered", MediaDelivery::Buffered}, {"streaming", MediaDelivery::Streaming})
    .yaml_collection_expected(kYamlTagExpected) VANTRO_END

VANTRO_TAGGED(WorkflowOutputFamily, "WorkflowOutputFamily")
    .unit<MaterializedFamily>("materialized")
    .unit<EventsFamily>("events")
    .body<RevisionsFamily>("revisions", "Revisions",
                           [](RecordSchema<RevisionsFamily>& b) { b.required("version", &RevisionsFamily::version); })
    VANTRO_END

VANTRO_RECORD(MediaOutputContract, "MediaOutputContract")
    .required("container", &R::container)
    .required("encoding", &R::encoding)
    .optional("sample_rate_hz", &R::sample_rate_hz)
    .optional("source_sample_rate_hz", &R::source_sample_rate_hz)
    .optional("channels", &R::channels)
    .defaulted("delivery", &R::delivery, MediaDelivery::Buffered) VANTRO_END

VANTRO_RECORD(WorkflowOutputWire, "WorkflowOutputWire")
    .required("contract", &R::contract)
    .required("role", &R::role)
    // Held with a flag telling whether the document wrote it.
    .custom(
        "family", Presence::Default,
        [](Ctx& c, WorkflowOutputWire& o) -> std::expected<void, ReadError> {
          // The family is read through the ordinary tagged reader for WorkflowOutputFamily. If
          // that read fails, the error returns here before either the family or its flag is
          // touched.
          VANTRO_TRY_ASSIGN(auto family, document::read_value<WorkflowOutputFamily>(c));
          // The parsed family is moved into the record only after a successful read.
          o.family = std::move(family);
          // Setting the flag marks the family as written by the document, even when the value
          // written equals the default. The fourth lambda reports this flag, so an explicit family
          // can be told apart from one that was filled in.
          o.family_written = true;
          return {};
        },
        [](WorkflowOutputWire& o) {
          // This hook runs when the "family" key is absent. It resets the family to a
          // value-initialised WorkflowOutputFamily and clears the flag, so the fourth lambda
          // reports false for outputs that never named a family.
          o.family = WorkflowOutputFamily{};
          o.family_written = false;
        },
        [](JsonWriter& out, const WorkflowOutputWire& o) { document::write_value(out, o.family); },
        [](const WorkflowOutputWire& o) { return o.family_written; })
    .optional("value_range", &R::value_range)
    .required("stage", &R::stage)
    .optional("media", &R::media) VANTRO_END

// ---- State cells ------------------------------------------------------------------------------------

VANTRO_ENUM(WorkflowStateClass, {"semantic", WorkflowStateClass::Semantic}, {"advisory", WorkflowStateClass::Advisory})
    .yaml_collection_expected(kYamlTagExpected) VANTRO_END
VANTRO_ENUM(WorkflowStateScope, {"invocation", WorkflowStateScope::Invocation}, {"session", WorkflowStateScope::Session})
    .yaml_collection_expected(kYamlTagExpected) VANTRO_END
VANTRO_ENUM(StateManagement, {"workflow", StateManagement::Workflow}, {"runtime", StateManagement::Runtime},
            {"external", StateManagement::External})
    .yaml_collection_expected(kYamlTagExpected) VANTRO_END
VANTRO_ENUM(StateReleaseBoundary, {"invocation", StateReleaseBoundary::Invocation},
            {"session", StateReleaseBoundary::Session}, {"row", StateReleaseBoundary::Row})
    .yaml_collection_expected(kYamlTagExpected) VANTRO_END

VANTRO_TAGGED(ShapeRecurrence, "ShapeRecurrence")
    .unit<InvariantShape>("invariant")
    .body<GrowingShape>("growing", "Growing",
                        [](RecordSchema<GrowingShape>& b) {
                          // The growing variant requires axis, increment and max. The bounded
                          // variant below has axis and max but no increment, and the invariant
                          // variant is a unit with no fields.
                          b.required("axis", &GrowingShape::axis)
                              .required("increment", &GrowingShape::increment)
                              .required("max", &GrowingShape::max);
                        })
    .body<BoundedShape>("bounded", "Bounded",
                        [](RecordSchema<BoundedShape>& b) {
                          // The bounded variant has no increment field. Only axis and max are
                          // read, and both must be present.
                          b.required("axis", &BoundedShape::axis).required("max", &BoundedShape::max);
                        }) VANTRO_END

VANTRO_TAGGED(SessionContinuation, "SessionContinuation")
    .body<PromptPrefix>("prompt_prefix", "PromptPrefix",
                        [](RecordSchema<PromptPrefix>& b) {
                          // prompt_prefix is the only variant SessionContinuation declares. It
                          // requires both prompt_input and tokens_output, and SessionLeaseContract
                          // keeps the whole continuation optional.
                          b.required("prompt_input", &PromptPrefix::prompt_input)
                              .required("tokens_output", &PromptPrefix::tokens_output);
                        }) VANTRO_END

VANTRO_ENUM(SessionMutationPolicy, {"exclusive", SessionMutationPolicy::Exclusive},
            {"copy_on_write", SessionMutationPolicy::CopyOnWrite})
    .yaml_collection_expected(kYamlTagExpected) VANTRO_END

VANTRO_RECORD(SessionLeaseContract, "SessionLeaseContract")
    .defaulted("policy", &R::policy, SessionMutationPolicy::Exclusive)
    .optional("ttl_seconds", &R::ttl_seconds, kU64)
    .defaulted("optimistic_metadata_version", &R::optimistic_metadata_version, false)
    .optional("continuation", &R::continuation) VANTRO_END

VANTRO_RECORD(WorkflowStateCell, "WorkflowStateCell")
    .required("contract", &R::contract)
    .defaulted("class", &R::state_class, WorkflowStateClass::Semantic)
    .required("scope", &R::scope)
    .required("initializer", &R::initializer)
    .required("recurrence", &R::recurrence)
    .defaulted("management", &R::management, StateManagement::Workflow)
    .optional("release_boundary", &R::release_boundary)
    .optional("service_group", &R::service_group)
    .optional("session", &R::session) VANTRO_END

// ---- Components -------------------------------------------------------------------------------------

VANTRO_TAGGED(ComponentImplementation, "ComponentImplementation")
    .body<OnnxImplementation>("onnx", "Onnx",
                              [](RecordSchema<OnnxImplementation>& b) {
                                // The onnx implementation needs only its artifact. The binding
                                // variant at the end of this list is a unit with no fields.
                                b.required("artifact", &OnnxImplementation::artifact);
                              })
    .body<AdapterImplementation>("adapter", "Adapter",
                                 [](RecordSchema<AdapterImplementation>& b) {
                                   // The adapter implementation requires abi and version, while
                                   // artifact may be left out. An adapter entry can therefore name
                                   // no artifact at all.
                                   b.required("abi", &AdapterImplementation::abi)
                                       .required("version", &AdapterImplementation::version)
                                       .optional("artifact", &AdapterImplementation::artifact);
                                 })
    .unit<BindingImplementation>("binding") VANTRO_END

VANTRO_ENUM(PortRole, {"token_ids", PortRole::TokenIds}, {"inputs_embeds", PortRole::InputsEmbeds},
            {"attention_mask", PortRole::AttentionMask}, {"position_ids", PortRole::PositionIds},
            {"logits", PortRole::Logits}, {"hidden_states", PortRole::HiddenStates},
            {"encoder_hidden_states", PortRole::EncoderHiddenStates}, {"audio_features", PortRole::AudioFeatures})
    VANTRO_END

VANTRO_RECORD(ComponentPorts, "ComponentPorts")
    .defaulted("inputs", &R::inputs, std::map<std::string, TensorContract>{})
    .defaulted("outputs", &R::outputs, std::map<std::string, TensorContract>{})
    .defaulted("roles", &R::roles, std::map<std::string, PortRole>{}) VANTRO_END

VANTRO_ENUM(EquivalenceClass, {"bitwise", EquivalenceClass::Bitwise},
            {"distribution_preserving", EquivalenceClass::DistributionPreserving},
            {"semantic", EquivalenceClass::Semantic})
    .yaml_collection_expected(kYamlTagExpected) VANTRO_END

VANTRO_RECORD(ComponentContract, "ComponentContract")
    .required("id", &R::id)
    .required("version", &R::version)
    .defaulted("equivalence", &R::equivalence, EquivalenceClass::Semantic)
    .defaulted("bindings", &R::bindings, StringMap{})
    .defaulted("parameters", &R::parameters, std::map<std::string, ScalarValue>{}) VANTRO_END

VANTRO_RECORD(ComponentRowScope, "ComponentRowScope")
    .required("axis", &R::axis)
    .defaulted("stateful", &R::stateful, false) VANTRO_END

VANTRO_RECORD(CapacityBudget, "CapacityBudget")
    .required("dimensions", &R::dimensions)
    .required("max_total", &R::max_total) VANTRO_END

VANTRO_RECORD(ComponentBatchCapacity, "ComponentBatchCapacity")
    .defaulted("uniform_dimensions", &R::uniform_dimensions, std::vector<std::string>{})
    .defaulted("budgets", &R::budgets, std::vector<CapacityBudget>{}) VANTRO_END

VANTRO_RECORD(WorkflowComponent, "WorkflowComponent")
    .required("implementation", &R::implementation)
    .defaulted("ports", &R::ports, ComponentPorts{})
    .optional("contract", &R::contract)
    .defaulted("application_overridable", &R::application_overridable, false)
    .defaulted("effects", &R::effects, std::vector<std::string>{})
    .optional("row_scope", &R::row_scope)
    .defaulted("cache_affects_state", &R::cache_affects_state, std::set<std::string>{})
    .optional("batch_capacity", &R::batch_capacity) VANTRO_END

// ---- State groups and serving ------------------------------------------------------------------------

VANTRO_ENUM(StateKind, {"full_attention", StateKind::FullAttention}, {"sliding_attention", StateKind::SlidingAttention},
            {"multi_latent_attention", StateKind::MultiLatentAttention},
            {"compressed_attention", StateKind::CompressedAttention}, {"recurrent", StateKind::Recurrent},
            {"cross_attention", StateKind::CrossAttention}, {"encoder", StateKind::Encoder})
    .yaml_collection_expected(kYamlTagExpected) VANTRO_END
VANTRO_ENUM(StateAliasing, {"permitted", StateAliasing::Permitted}, {"required", StateAliasing::Required},
            {"forbidden", StateAliasing::Forbidden})
    .yaml_collection_expected(kYamlTagExpected) VANTRO_END
VANTRO_ENUM(StatePortAccess, {"read_write", StatePortAccess::ReadWrite}, {"read_only", StatePortAccess::ReadOnly})
    .yaml_collection_expected(kYamlTagExpected) VANTRO_END
VANTRO_ENUM(StatePortRole, {"key", StatePortRole::Key}, {"value", StatePortRole::Value},
            {"combined", StatePortRole::Combined}, {"compressed_kv", StatePortRole::CompressedKv},
            {"compression_carry", StatePortRole::CompressionCarry}, {"index_key", StatePortRole::IndexKey},
            {"index_carry", StatePortRole::IndexCarry})
    .yaml_collection_expected(kYamlTagExpected) VANTRO_END
VANTRO_ENUM(CompressionRatio, {"ratio4", CompressionRatio::Ratio4}, {"ratio128", CompressionRatio::Ratio128}) VANTRO_END
VANTRO_ENUM(CompressedRecordFormat, {"f32", CompressedRecordFormat::F32},
            {"fp8_e4m3_block64", CompressedRecordFormat::Fp8E4m3Block64},
            {"fp4_e2m1_block32", CompressedRecordFormat::Fp4E2m1Block32}) VANTRO_END
VANTRO_ENUM(CompressionRecurrence, {"standard", CompressionRecurrence::Standard},
            {"multi_token_prediction", CompressionRecurrence::MultiTokenPrediction}) VANTRO_END

VANTRO_TAGGED(StateGroupProperties, "StateGroupProperties")
    .body<CompressedAttentionProperties>(
        "compressed_attention", "CompressedAttention",
        [](RecordSchema<CompressedAttentionProperties>& b) {
          // ratio and record_format must both be written. recurrence falls back to
          // CompressionRecurrence::Standard when the key is absent, so only
          // "multi_token_prediction" needs to be spelled out.
          b.required("ratio", &CompressedAttentionProperties::ratio)
              .required("record_format", &CompressedAttentionProperties::record_format)
              .defaulted("recurrence", &CompressedAttentionProperties::recurrence, CompressionRecurrence::Standard);
        }) VANTRO_END

VANTRO_TAGGED(StateUpdateWire, "StateUpdateWire")
    .empty_body<AppendUpdate>("append", "Append")
    .empty_body<ReplaceUpdate>("replace", "Replace")
    .body<IndexedScatterUpdate>("indexed_scatter", "IndexedScatter",
                                [](RecordSchema<IndexedScatterUpdate>& b) {
                                  // indexed_scatter must name write_indices and capacity. The two
                                  // port maps default to an empty StringMap when omitted. append
                                  // and replace are declared as empty bodies rather than units.
                                  b.required("write_indices", &IndexedScatterUpdate::write_indices)
                                      .required("capacity", &IndexedScatterUpdate::capacity)
                                      .defaulted("write_indices_ports", &IndexedScatterUpdate::write_indices_ports,
                                                 StringMap{})
                                      .defaulted("kv_length_ports", &IndexedScatterUpdate::kv_length_ports, StringMap{});
                                }) VANTRO_END

VANTRO_RECORD(StateReuse, "StateReuse")
    .defaulted("prefix_reusable", &R::prefix_reusable, false)
    .defaulted("evictable_prefix", &R::evictable_prefix, false) VANTRO_END

VANTRO_RECORD(StateGroupCapabilities, "StateGroupCapabilities")
    .optional("rollback_positions", &R::rollback_positions)
    .defaulted("snapshot", &R::snapshot, false)
    .defaulted("fork", &R::fork, false)
    .defaulted("cascade", &R::cascade, std::set<std::string>{}) VANTRO_END

VANTRO_RECORD(StatePortAlias, "StatePortAlias")
    .required("input", &R::input)
    .optional("output", &R::output)
    .defaulted("access", &R::access, StatePortAccess::ReadWrite)
    .optional("role", &R::role)
    .optional("layer", &R::layer) VANTRO_END

VANTRO_RECORD(StateCheckpointContract, "StateCheckpointContract")
    .required("adapter", &R::adapter)
    .required("version", &R::version) VANTRO_END

VANTRO_RECORD(StateGroupContract, "StateGroupContract")
    .required("kind", &R::kind)
    .optional("properties", &R::properties)
    .optional("sequence_axis", &R::sequence_axis)
    .required("layout", &R::layout)
    .optional("logical_lengths", &R::logical_lengths)
    .defaulted("aliasing", &R::aliasing, StateAliasing::Forbidden)
    .optional("update", &R::update)
    .optional("total_length", &R::total_length)
    .defaulted("reuse", &R::reuse, StateReuse{})
    .defaulted("capabilities", &R::capabilities, StateGroupCapabilities{})
    .optional("checkpoint", &R::checkpoint)
    .defaulted("ports", &R::ports, std::map<std::string, std::map<std::string, StatePortAlias>>{}) VANTRO_END

VANTRO_RECORD(StateServiceContract, "StateServiceContract")
    .defaulted("groups", &R::groups, std::map<std::string, StateGroupContract>{}) VANTRO_END

VANTRO_RECORD(ServingServiceContract, "ServingServiceContract")
    .required("active", &R::active)
    .required("done", &R::done)
    .optional("accepted_len", &R::accepted_len)
    .required("state_service", &R::state_service) VANTRO_END

// ---- Effects ------------------------------------------------------------------------------------------

VANTRO_ENUM(EffectRetryClass, {"pure", EffectRetryClass::Pure}, {"idempotent", EffectRetryClass::Idempotent},
            {"transactional", EffectRetryClass::Transactional}, {"non_retryable", EffectRetryClass::NonRetryable})
    VANTRO_END

VANTRO_TAGGED(SpeculationSafety, "SpeculationSafety")
    .unit<NoSpeculation>("none")
    .unit<ClonableEffect>("clonable")
    .body<RewindableEffect>("rewindable", "Rewindable",
                            [](RecordSchema<RewindableEffect>& b) {
                              // The rewindable variant needs max_depth, while none and clonable
                              // are units. EffectContract defaults speculation_safety to a
                              // value-initialised SpeculationSafety{} when the key is absent.
                              b.required("max_depth", &RewindableEffect::max_depth);
                            }) VANTRO_END

VANTRO_RECORD(EffectContract, "EffectContract")
    .required("retry", &R::retry)
    .defaulted("speculation_safety", &R::speculation_safety, SpeculationSafety{}) VANTRO_END

// ---- Steps --------------------------------------------------------------------------------------------

VANTRO_ENUM(WorkflowLoopTermination, {"predicate", WorkflowLoopTermination::Predicate},
            {"generation_eos", WorkflowLoopTermination::GenerationEos}) VANTRO_END
VANTRO_ENUM(WorkflowEmitMode, {"replace", WorkflowEmitMode::Replace}, {"append", WorkflowEmitMode::Append},
            {"event", WorkflowEmitMode::Event}, {"retract", WorkflowEmitMode::Retract},
            {"finalize", WorkflowEmitMode::Finalize}) VANTRO_END

VANTRO_RECORD(WorkflowCarry, "WorkflowCarry")
    .required("cell", &R::cell)
    .optional("initial", &R::initial)
    .required("next", &R::next) VANTRO_END

VANTRO_RECORD(WorkflowLoopIteration, "WorkflowLoopIteration")
    .required("value", &R::value)
    .required("contract", &R::contract) VANTRO_END

VANTRO_RECORD(WorkflowBranchOutput, "WorkflowBranchOutput")
    .required("cases", &R::cases)
    .optional("default", &R::default_value) VANTRO_END

VANTRO_TAGGED(WorkflowStep, "WorkflowStep")
    .body<SequenceStep>("sequence", "Sequence",
                        [](RecordSchema<SequenceStep>& b) { b.required("steps", &SequenceStep::steps); })
    .body<InvokeStep>("invoke", "Invoke",
                      [](RecordSchema<InvokeStep>& b) {
                        // An invoke step must name its component. Its inputs and outputs maps
                        // default to an empty StringMap, so a step that passes nothing can leave
                        // both keys out.
                        b.required("component", &InvokeStep::component)
                            .defaulted("inputs", &InvokeStep::inputs, StringMap{})
                            .defaulted("outputs", &InvokeStep::outputs, StringMap{});
                      })
    .body<LoopStep>("loop", "Loop",
                    [](RecordSchema<LoopStep>& b) {
                      // A loop step requires steps, continue_when and max_iterations. setup and
                      // carried default to empty vectors, termination defaults to Predicate, and
                      // iteration is optional. setup and steps hold WorkflowStep values, so loops
                      // nest through this same tagged schema.
                      b.defaulted("setup", &LoopStep::setup, std::vector<WorkflowStep>{})
                          .required("steps", &LoopStep::steps)
                          .required("continue_when", &LoopStep::continue_when)
                          .required("max_iterations", &LoopStep::max_iterations)
                          .defaulted("termination", &LoopStep::termination, WorkflowLoopTermination::Predicate)
                          .optional("iteration", &LoopStep::iteration)
                          .defaulted("carried", &LoopStep::carried, std::vector<WorkflowCarry>{});
                    })
    .body<BranchStep>("branch", "Branch",
                      [](RecordSchema<BranchStep>& b) {
                        // A branch step requires predicate and cases, and its default step is
                        // optional. outputs defaults to an empty map of WorkflowBranchOutput, each
                        // of which itself needs cases and may give a default.
                        b.required("predicate", &BranchStep::predicate)
                            .required("cases", &BranchStep::cases)
                            .optional("default", &BranchStep::default_step)
                            .defaulted("outputs", &BranchStep::outputs, std::map<std::string, WorkflowBranchOutput>{});
                      })
    .body<EmitStep>("emit", "Emit",
                    [](RecordSchema<EmitStep>& b) {
                      // An emit step defaults value to an empty std::string when the key is
                      // absent, while output and mode must be written. when, valid_length, stream
                      // and axis are each optional.
                      b.defaulted("value", &EmitStep::value, std::string())
                          .optional("when", &EmitStep::when)
                          .optional("valid_length", &EmitStep::valid_length)
                          .required("output", &EmitStep::output)
                          .optional("stream", &EmitStep::stream)
                          .required("mode", &EmitStep::mode)
                          .optional("axis", &EmitStep::axis);
                    }) VANTRO_END

// ---- The workflow document ----------------------------------------------------------------------------

VANTRO_ENUM(WorkflowPublicationMode, {"commit_only", WorkflowPublicationMode::CommitOnly},
            {"provisional_revisions", WorkflowPublicationMode::ProvisionalRevisions}) VANTRO_END

VANTRO_RECORD(WorkflowManifest, "WorkflowManifest")
    .defaulted("adapter_abis", &R::adapter_abis, StringMap{}) VANTRO_END

VANTRO_RECORD(WorkflowSpecWire, "WorkflowSpecWire")
    .required("manifest", &R::manifest)
    .defaulted("inputs", &R::inputs, std::map<std::string, WorkflowInput>{})
    .defaulted("outputs", &R::outputs, std::map<std::string, WorkflowOutputWire>{})
    // Held with a flag telling whether the document wrote it.
    .custom(
        "publication_mode", Presence::Default,
        [](Ctx& c, WorkflowSpecWire& w) -> std::expected<void, ReadError> {
          // This follows the same pattern as the output family above. The mode is read through the
          // WorkflowPublicationMode enum reader, and a bad spelling returns the error before
          // either field changes.
          VANTRO_TRY_ASSIGN(auto mode, document::read_value<WorkflowPublicationMode>(c));
          w.publication_mode = mode;
          // The flag records that the document wrote the key, so an explicit "commit_only" is
          // distinguishable from one filled in by default.
          w.publication_mode_written = true;
          return {};
        },
        [](WorkflowSpecWire& w) {
          // When the key is absent, the mode becomes CommitOnly and the flag is cleared. The
          // fourth lambda then reports false, even though the stored mode equals what an explicit
          // "commit_only" would give.
          w.publication_mode = WorkflowPublicationMode::CommitOnly;
          w.publication_mode_written = false;
        },
        [](JsonWriter& out, const WorkflowSpecWire& w) { document::write_value(out, w.publication_mode); },
        [](const WorkflowSpecWire& w) { return w.publication_mode_written; })
    .required("components", &R::components)
    .defaulted("state", &R::state, std::map<std::string, WorkflowStateCell>{})
    .defaulted("effects", &R::effects, std::map<std::string, EffectContract>{})
    .optional("serving", &R::serving)
    .required("steps", &R::steps) VANTRO_END

VANTRO_RECORD(PipelineSpec, "PipelineSpec").required("workflow", &R::workflow) VANTRO_END

}  // namespace vantro::metadata
