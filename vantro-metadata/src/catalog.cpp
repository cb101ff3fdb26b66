// The list of every description, for the conformance dump.
#include "vantro/metadata/legacy.hpp"
#include "vantro/metadata/metadata.hpp"

namespace vantro::metadata {

namespace {
// Expands once per type in the pack, in the order the types are listed. For each type it appends
// the `summary()` of the `document_description` overload chosen by the `std::type_identity<T>`
// tag, so no value of `T` is ever constructed. Listing a type twice would add its summary twice,
// because nothing here removes duplicates.
template <class... T>
void add(std::vector<std::string>& out) {
  (out.push_back(document_description(std::type_identity<T>{}).summary()), ...);
}
}  // namespace

// The result lists the summaries batch by batch in the order of the `add` calls below, and within
// each batch in template-argument order. Moving a type between batches or reordering a pack
// therefore changes the order of the dump.
std::vector<std::string> description_summaries() {
  std::vector<std::string> out;
  // Each `add` call appends to the same `out`, so the summaries keep accumulating and are never
  // replaced. A type that has no `document_description` overload fails to compile here rather than
  // being skipped.
  add<InferenceMetadata, GenerationDefaults, ModelCapabilities, AttentionConfig, KeySequenceLengthsSpec,
      RuntimeConfigurable, ChunkedPrefillConfig, QuantizationIntent, QuantizationOverride, TensorContract,
      PaddedDimension, LoraTargetManifest, LoraTargetDescriptor, LoraTargetSlice, LoraGraphInputBinding,
      AdapterTargetBinding, AdapterProvenance, WorkflowInput, WorkflowOutputWire, MediaOutputContract,
      WorkflowStateCell, AdapterCacheContract, AdapterPlanningContract, WorkflowManifest, WorkflowComponent,
      ComponentContract, ComponentRowScope, ComponentBatchCapacity, CapacityBudget, ServingServiceContract,
      StateServiceContract, SessionLeaseContract, StateGroupContract, StateReuse, StateGroupCapabilities,
      StatePortAlias, StateCheckpointContract>(out);
  add<AdapterServiceContract, AdapterSelectionContract, AdapterArtifact, AdapterWeightArtifact, PipelineSpec,
      WorkflowSpecWire, EffectContract, ComponentPorts, PackageFacts, TokenizerFacts, TokenizerArtifact, TokenFacts,
      ToolProtocolDeclaration, ConstraintLanguageFacts, SpeculativeContract, SpeculativeVerification,
      SpeculativeProbabilityOutputs, SpeculativeValueRef, SpeculativeInitializerRef, GenerationContract,
      GenerationOverride, GenerationOverrideConstraint, TaskProfile, PoolingSpec, SequenceDecodingSpec,
      DecodingVocabulary, ShardingContract, TensorShardFacts, PipelineStageFacts, ExpertShardFacts,
      HardwareRequirements, MixtureOfExpertsSpec, MoERouterSpec, PreprocessingSpec, VisionPreprocessingProgram,
      VisionOutputBinding, VisionTransform, AudioPreprocessingProgram, AudioTransform, AudioOutputBinding>(out);
  add<KvStrideDescriptor, KvAxisStrides, VisionDimensions, WorkflowCarry, WorkflowLoopIteration, WorkflowBranchOutput,
      OwnershipLevel, DFlashConditioning, DFlashBlockLayout, DFlashOutputs, DFlashSharedWeights, DFlashOutputProjection,
      DFlashSelectorContract, DFlashConvolutionContract, SpeculativeRecurrenceBinding, TokenEmbeddingSource,
      MtpSharedWeights>(out);
  add<BatchLayout, SemanticInputRole, WorkflowInputSource, WorkflowOutputFamily, ComponentImplementation,
      ShapeRecurrence, StateUpdateWire, SessionContinuation, StateGroupProperties, SpeculationSafety, WorkflowStep,
      SpeculativeProposalExecution, DFlashStateCommit, DFlashStructure, MtpProposalState, CandidateTreeTopology,
      DFlashFeatureCombination, SpeculativeAcceptedPath, SpeculativeVocabulary>(out);
  // These are the enum-like schema types, such as `RuntimeInputRole`, `StateKind` and
  // `CompressionRatio`; their descriptions go into the same flat list as the structs.
  add<SequenceLengthScalarBroadcast, AdapterScaleEncoding, AdapterWeightFormat, AdapterDiscoveryFallback,
      AdapterEvictionPolicy, RuntimeInputRole, WorkflowOutputRole, PixelValueRange, OutputStage, MediaContainer,
      MediaEncoding, MediaDelivery, SessionMutationPolicy, WorkflowStateClass, WorkflowStateScope, StateManagement,
      StateReleaseBoundary, PortRole, EquivalenceClass, StateKind, StateAliasing, StatePortAccess, StatePortRole,
      CompressionRatio, CompressedRecordFormat, CompressionRecurrence, EffectRetryClass, WorkflowLoopTermination,
      WorkflowEmitMode, WorkflowPublicationMode, ProfileRequirement, PoolingKind, DFlashProjectionLayout,
      MtpHiddenLayout, KvNamedLayout, KvStrideDim, OwnershipExtent>(out);
  // These are the types declared alongside `legacy.hpp`; they come last, after every type of the
  // current schema.
  add<BrightfoldModelConfig, SpeculatorConfig, SpeculatorVerifier, MtpTargetInitializer, SharedKvGroup, DecoderAbi,
      StaticCacheIoSpec, OptionalInputSpec, AbsentInputSpec, LoopStatePair, SequenceInputKind, KvOwnership,
      AbsentInputKind, SpeculatorHiddenLayout, SpeculatorKvMode, MtpTargetInitializerSource>(out);
  // Every pack above is non-empty, so the list always has one entry per listed type, in a fixed
  // order.
  return out;
}

}  // namespace vantro::metadata
