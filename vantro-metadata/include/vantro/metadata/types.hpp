// The records of the inference-metadata document (`inference_metadata.yaml` / `.json`).
//
// Plain values: structs in their keys' declaration order, string enums as enum classes, tagged
// values (tag key `kind`) as std::variants of one struct per variant. Each type has one
// description (src/describe_*.cpp) from which the record reader reads it from YAML, JSON and the
// JSON array form, and the canonical writer writes it (`write_json`).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "vantro/base/token.hpp"
#include "vantro/metadata/decoder_state.hpp"
#include "vantro/document/schema.hpp"

namespace vantro::metadata {

using StringMap = std::map<std::string, std::string>;

// A value held on the heap so that recursive records stay complete types; copies are deep.
template <class T>
class Box {
 public:
  // Default construction allocates a value-initialised T, so a freshly built Box always has a
  // value for operator* and operator-> to reach.
  Box() : p_(std::make_unique<T>()) {}
  // Takes the value by value and moves it into the new heap object, so an rvalue argument is moved
  // twice and never copied.
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  // Copying allocates a fresh T copied from the other box's value, so the two boxes never share
  // storage and changing one leaves the other as it was.
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  // Moving hands over the heap object itself, with no allocation and no copy of T.
  Box(Box&&) noexcept = default;
  // The new copy is made before the old value is released, so assigning a box to itself leaves it
  // holding an equal value.
  Box& operator=(const Box& o) {
    p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  // Move assignment takes over the other box's heap object and destroys the one held before.
  Box& operator=(Box&&) noexcept = default;
  // A const box gives only const access, so the constness of the record that holds the box carries
  // through to the boxed value.
  const T& operator*() const { return *p_; }
  T& operator*() { return *p_; }
  const T* operator->() const { return p_.get(); }
  T* operator->() { return p_.get(); }
  // Compares the held values, not the pointers, so two boxes with equal contents are equal; the
  // defaulted equality of records holding a Box, such as DflashFlatBlockProposal, relies on this
  // to compare by content.
  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  // Sole owner of the value; it is freed with the box.
  std::unique_ptr<T> p_;
};

// ---- Untagged values ----------------------------------------------------------------------------

struct AnyDim {
  // With no members, every AnyDim equals every other, so two shapes with Any on the same axis
  // compare equal on that axis.
  friend bool operator==(const AnyDim&, const AnyDim&) = default;
};
// One dimension of a tensor shape: a fixed extent (0 to 2^63 - 1), a named symbol, or Any.
using TensorDimension = std::variant<std::uint64_t, std::string, AnyDim>;

// A boolean, a signed 64-bit integer, a 64-bit float or a text.
using ScalarValue = std::variant<bool, std::int64_t, double, std::string>;
// One scalar or a list of scalars.
using LiteralValue = std::variant<ScalarValue, std::vector<ScalarValue>>;

// Both extents are 32-bit unsigned and default to 0.
struct VisionDimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const VisionDimensions&, const VisionDimensions&) = default;
};
// One size, or a width and a height.
using VisionSizeSpec = std::variant<std::uint32_t, VisionDimensions>;

// ---- Tensor contracts -----------------------------------------------------------------------------

enum class OwnershipExtent { Preserved, Produced };

// offsets and owner are held as text; extent is optional, so an absent extent is a third state
// beside Preserved and Produced.
struct OwnershipLevel {
  std::string offsets;
  std::string owner;
  std::optional<OwnershipExtent> extent;
  friend bool operator==(const OwnershipLevel&, const OwnershipLevel&) = default;
};

// The first alternative of BatchLayout, so a default-constructed BatchLayout, and therefore a
// default TensorContract, has the shared layout.
struct SharedLayout {
  friend bool operator==(const SharedLayout&, const SharedLayout&) = default;
};
// The axis defaults to 0, which format_batch_layout renders as "request_aligned on axis 0".
struct RequestAligned {
  std::uint64_t axis = 0;
  friend bool operator==(const RequestAligned&, const RequestAligned&) = default;
};
// Both axis and factor default to 0.
struct RequestExpanded {
  std::uint64_t axis = 0;
  std::uint64_t factor = 0;
  friend bool operator==(const RequestExpanded&, const RequestExpanded&) = default;
};
// levels keeps its document order and equality compares it element by element, so the same levels
// in another order make a different layout.
struct TokenPacked {
  std::uint64_t axis = 0;
  std::vector<OwnershipLevel> levels;
  friend bool operator==(const TokenPacked&, const TokenPacked&) = default;
};
// No fields, so any two values are equal; the choice of this alternative is its only information.
struct RuntimeSequenceState {
  friend bool operator==(const RuntimeSequenceState&, const RuntimeSequenceState&) = default;
};
using BatchLayout = std::variant<SharedLayout, RequestAligned, RequestExpanded, TokenPacked, RuntimeSequenceState>;

// Both members are names held as text; valid_lengths is the companion that
// check_padded_carrier_bindings expects a padded carrier's own dataflow to prove.
struct PaddedDimension {
  std::string dimension;
  std::string valid_lengths;
  friend bool operator==(const PaddedDimension&, const PaddedDimension&) = default;
};

// dtype is plain text that the dtype classes in step_tree.hpp match exactly, case included;
// optional defaults to false and batch_layout to shared. Equality covers all five members, so two
// contracts differing only in padding are unequal.
struct TensorContract {
  std::string dtype;
  std::vector<TensorDimension> shape;
  bool optional = false;
  BatchLayout batch_layout;
  std::vector<PaddedDimension> padding;
  friend bool operator==(const TensorContract&, const TensorContract&) = default;
};

// ---- Generation and model (root records) --------------------------------------------------------

struct GenerationDefaults {
  // Every field is optional, so an absent key stays absent instead of taking a default, and the
  // canonical writer leaves it out. The float fields here are the kind for which
  // write_metadata_json can fail with a float JSON cannot hold.
  std::optional<bool> do_sample;
  std::optional<float> temperature;
  std::optional<std::uint64_t> top_k;
  std::optional<float> top_p;
  std::optional<float> repetition_penalty;
  std::optional<std::uint64_t> num_beams;
  std::optional<std::uint64_t> num_return_sequences;
  std::optional<std::uint64_t> min_length;
  std::optional<std::uint64_t> max_length;
  std::optional<float> length_penalty;
  std::optional<std::uint64_t> no_repeat_ngram_size;
  std::optional<float> diversity_penalty;
  std::optional<bool> early_stopping;
  friend bool operator==(const GenerationDefaults&, const GenerationDefaults&) = default;
};

// With a single enumerator, the optional field that holds it is either absent or UnitBatch.
enum class SequenceLengthScalarBroadcast { UnitBatch };

// Whether scalar_broadcast is present is the record's only content.
struct KeySequenceLengthsSpec {
  std::optional<SequenceLengthScalarBroadcast> scalar_broadcast;
  friend bool operator==(const KeySequenceLengthsSpec&, const KeySequenceLengthsSpec&) = default;
};

// type is the only required member; every count is optional, so a written 0 and an absent key stay
// distinguishable.
struct AttentionConfig {
  std::string type;
  std::optional<std::uint64_t> num_kv_heads;
  std::optional<std::uint64_t> num_attention_heads;
  std::optional<std::uint64_t> head_dim;
  std::optional<std::uint64_t> sliding_window;
  std::optional<std::uint64_t> sink_tokens;
  std::optional<KeySequenceLengthsSpec> key_sequence_lengths;
  std::optional<std::string> fallback_behavior;
  friend bool operator==(const AttentionConfig&, const AttentionConfig&) = default;
};

// An absent chunk_size and a chunk_size of 0 are different values.
struct ChunkedPrefillConfig {
  std::optional<std::uint64_t> chunk_size;
  friend bool operator==(const ChunkedPrefillConfig&, const ChunkedPrefillConfig&) = default;
};

// An absent prefix_cache differs from false, and an absent chunked_prefill differs from an empty
// record.
struct RuntimeConfigurable {
  std::optional<bool> prefix_cache;
  std::optional<ChunkedPrefillConfig> chunked_prefill;
  friend bool operator==(const RuntimeConfigurable&, const RuntimeConfigurable&) = default;
};

// score_function and selection_method are required text; normalize_weights defaults to false and
// scaling_factor to 0, a float that the writer can refuse like the other floats; the group fields
// are optional.
struct MoERouterSpec {
  std::string score_function;
  std::string selection_method;
  bool normalize_weights = false;
  float scaling_factor = 0;
  std::optional<std::uint64_t> group_count;
  std::optional<std::uint64_t> groups_per_token;
  std::optional<std::string> group_score;
  friend bool operator==(const MoERouterSpec&, const MoERouterSpec&) = default;
};

// The six counts are plain, not optional, so a written 0 and the default cannot be told apart;
// router is a required nested record.
struct MixtureOfExpertsSpec {
  std::string representation;
  std::uint64_t routed_expert_count = 0;
  std::uint64_t shared_expert_count = 0;
  std::uint64_t experts_per_token = 0;
  std::uint64_t expert_intermediate_size = 0;
  std::uint64_t shared_expert_intermediate_size = 0;
  std::string activation;
  MoERouterSpec router;
  friend bool operator==(const MixtureOfExpertsSpec&, const MixtureOfExpertsSpec&) = default;
};

// Each entry of ShardingContract::tensor_parallel carries these facts under its own name;
// replicated, as a std::set, holds each name once, ordered by string comparison.
struct TensorShardFacts {
  std::uint64_t shard_axis = 0;
  std::uint64_t max_shards = 0;
  std::set<std::string> replicated;
  friend bool operator==(const TensorShardFacts&, const TensorShardFacts&) = default;
};
// components and outputs keep document order; state_groups is a set, sorted and holding each name
// once.
struct PipelineStageFacts {
  std::vector<std::string> components;
  std::vector<std::string> outputs;
  std::set<std::string> state_groups;
  friend bool operator==(const PipelineStageFacts&, const PipelineStageFacts&) = default;
};
// expert_count defaults to 0 and contiguous_groups_only to false; replicated is a sorted set of
// names.
struct ExpertShardFacts {
  std::uint64_t expert_count = 0;
  bool contiguous_groups_only = false;
  std::set<std::string> replicated;
  friend bool operator==(const ExpertShardFacts&, const ExpertShardFacts&) = default;
};
// tensor_parallel is keyed and sorted by name, pipeline_parallel keeps the stages in document
// order, and expert_parallel is absent when not written.
struct ShardingContract {
  std::map<std::string, TensorShardFacts> tensor_parallel;
  std::vector<PipelineStageFacts> pipeline_parallel;
  std::optional<ExpertShardFacts> expert_parallel;
  friend bool operator==(const ShardingContract&, const ShardingContract&) = default;
};

// Every member is optional, so an empty model record and an absent one are different values of
// InferenceMetadata::model.
struct ModelCapabilities {
  std::optional<AttentionConfig> attention;
  std::optional<std::uint64_t> max_sequence_length;
  std::optional<std::uint64_t> vocab_size;
  std::optional<RuntimeConfigurable> runtime_configurable;
  std::optional<MixtureOfExpertsSpec> mixture_of_experts;
  std::optional<ShardingContract> sharding;
  friend bool operator==(const ModelCapabilities&, const ModelCapabilities&) = default;
};

// precision is required text; layers, when present, lists signed 32-bit values in document order,
// and component is optional too.
struct QuantizationOverride {
  std::optional<std::vector<std::int32_t>> layers;
  std::optional<std::string> component;
  std::string precision;
  friend bool operator==(const QuantizationOverride&, const QuantizationOverride&) = default;
};
// Both members are optional, so an intent record with neither is still present in the root.
struct QuantizationIntent {
  std::optional<std::string> default_precision;  // key `default`
  std::optional<std::vector<QuantizationOverride>> overrides;
  friend bool operator==(const QuantizationIntent&, const QuantizationIntent&) = default;
};

// min_memory_gb and kv_cache_memory_per_1k_tokens_mb are floats; the two dtype lists keep document
// order.
struct HardwareRequirements {
  std::optional<float> min_memory_gb;
  std::optional<std::vector<std::string>> required_dtypes;
  std::optional<std::vector<std::string>> beneficial_dtypes;
  std::optional<float> kv_cache_memory_per_1k_tokens_mb;
  std::optional<bool> supports_tensor_parallel;
  std::optional<std::uint64_t> min_tp_degree;
  friend bool operator==(const HardwareRequirements&, const HardwareRequirements&) = default;
};

// ---- Adapters -------------------------------------------------------------------------------------

struct LoraTargetSlice {
  // role is required text, offset and width default to 0, and rank and alpha are optional; alpha
  // is a double, as in the other adapter records.
  std::string role;
  std::uint64_t offset = 0;
  std::uint64_t width = 0;
  std::optional<std::uint64_t> rank;
  std::optional<double> alpha;
  friend bool operator==(const LoraTargetSlice&, const LoraTargetSlice&) = default;
};
// scale is the only optional member of this binding.
struct LoraGraphInputBinding {
  std::string a;
  std::string b;
  std::optional<std::string> scale;
  friend bool operator==(const LoraGraphInputBinding&, const LoraGraphInputBinding&) = default;
};
// layer_index is optional while input_features and output_features are plain counts defaulting to
// 0; output_slice and graph_inputs are optional nested records.
struct LoraTargetDescriptor {
  std::string id;
  std::string component;
  std::string initializer;
  std::optional<std::uint64_t> layer_index;
  std::string node_name;
  std::string output_name;
  std::string activation_dtype;
  std::uint64_t input_features = 0;
  std::uint64_t output_features = 0;
  std::optional<std::uint64_t> rank;
  std::optional<double> alpha;
  std::optional<LoraTargetSlice> output_slice;
  std::optional<LoraGraphInputBinding> graph_inputs;
  friend bool operator==(const LoraTargetDescriptor&, const LoraTargetDescriptor&) = default;
};
// targets keeps document order.
struct LoraTargetManifest {
  std::vector<LoraTargetDescriptor> targets;
  friend bool operator==(const LoraTargetManifest&, const LoraTargetManifest&) = default;
};
// target and weight_key are required text; rank and alpha are optional.
struct AdapterTargetBinding {
  std::string target;
  std::string weight_key;
  std::optional<std::uint64_t> rank;
  std::optional<double> alpha;
  friend bool operator==(const AdapterTargetBinding&, const AdapterTargetBinding&) = default;
};
// producer is required; source and revision are optional.
struct AdapterProvenance {
  std::string producer;
  std::optional<std::string> source;
  std::optional<std::string> revision;
  friend bool operator==(const AdapterProvenance&, const AdapterProvenance&) = default;
};
// AlphaOverRank, the first enumerator, is the default scale_encoding of AdapterWeightArtifact.
enum class AdapterScaleEncoding { AlphaOverRank, Baked };
// Json is the default format of AdapterWeightArtifact.
enum class AdapterWeightFormat { Json, OrtGenai, BqPeft, Safetensors };
// Disabled is the default discovery_fallback of AdapterServiceContract.
enum class AdapterDiscoveryFallback { Disabled, ToolingOnly };
// Lru is the only policy, and so the default eviction of AdapterCacheContract.
enum class AdapterEvictionPolicy { Lru };

// location and loader_capability are required text; config_location is optional.
struct AdapterWeightArtifact {
  std::string location;
  std::string loader_capability;
  std::optional<std::string> config_location;
  AdapterScaleEncoding scale_encoding = AdapterScaleEncoding::AlphaOverRank;
  AdapterWeightFormat format = AdapterWeightFormat::Json;
  friend bool operator==(const AdapterWeightArtifact&, const AdapterWeightArtifact&) = default;
};
// Unlike the binding and target records, rank and alpha are plain values here, defaulting to 0;
// weights and bindings keep document order and provenance is optional. Artifacts are keyed by name
// in AdapterServiceContract::artifacts.
struct AdapterArtifact {
  std::uint64_t index = 0;
  std::string identity;
  std::string version;
  std::uint64_t rank = 0;
  double alpha = 0;
  std::string dtype;
  std::vector<AdapterWeightArtifact> weights;
  std::vector<AdapterTargetBinding> bindings;
  std::optional<AdapterProvenance> provenance;
  friend bool operator==(const AdapterArtifact&, const AdapterArtifact&) = default;
};
// segments, adapter_counts and scales are required names, active is optional, and max_adapters
// defaults to 0.
struct AdapterSelectionContract {
  std::string segments;
  std::string adapter_counts;
  std::string scales;
  std::optional<std::string> active;
  std::uint64_t max_adapters = 0;
  friend bool operator==(const AdapterSelectionContract&, const AdapterSelectionContract&) = default;
};
// Defaults to 16 entries with Lru eviction.
struct AdapterCacheContract {
  std::uint64_t max_entries = 16;
  AdapterEvictionPolicy eviction = AdapterEvictionPolicy::Lru;
  friend bool operator==(const AdapterCacheContract&, const AdapterCacheContract&) = default;
};
// All three flags default to true, so a default-constructed record turns each of them on.
struct AdapterPlanningContract {
  bool bucket_by_adapter_set = true;
  bool stable_buffers = true;
  bool invalidate_capture_on_eviction = true;
  friend bool operator==(const AdapterPlanningContract&, const AdapterPlanningContract&) = default;
};
// artifacts is keyed and sorted by name; cache and planning are plain members that carry their own
// defaults, and portable_fallback defaults to false.
struct AdapterServiceContract {
  LoraTargetManifest target_manifest;
  AdapterDiscoveryFallback discovery_fallback = AdapterDiscoveryFallback::Disabled;
  AdapterSelectionContract selection;
  std::string application_capability;
  bool portable_fallback = false;
  std::map<std::string, AdapterArtifact> artifacts;
  AdapterCacheContract cache;
  AdapterPlanningContract planning;
  friend bool operator==(const AdapterServiceContract&, const AdapterServiceContract&) = default;
};

// ---- Workflow inputs, outputs and state cells ------------------------------------------------------

enum class RuntimeInputRole {
  // RuntimeRole defaults to PromptText, the first enumerator.
  PromptText, PromptTokens, NegativePromptText, NegativePromptTokens, Media, MaxIterations, MaxOutputTokens,
  EosTokenIds, EosTokenLengths, Seed, GuidanceScale, Width, Height, DenoisingStrength, SamplingTemperature,
  SamplingTopK, SamplingTopP, SamplingMinP, Constraint, SessionId, RowSelection, AdapterSegments, AdapterCounts,
  AdapterScales, AdapterActive,
};

// version is required text beside the role.
struct RuntimeRole {
  std::string version;
  RuntimeInputRole role = RuntimeInputRole::PromptText;
  friend bool operator==(const RuntimeRole&, const RuntimeRole&) = default;
};
// No fields; choosing this alternative says only that the role is opaque.
struct OpaqueRole {
  friend bool operator==(const OpaqueRole&, const OpaqueRole&) = default;
};
using SemanticInputRole = std::variant<RuntimeRole, OpaqueRole>;

// The first alternative of WorkflowInputSource, so a default WorkflowInput has a request source.
struct RequestSource {
  friend bool operator==(const RequestSource&, const RequestSource&) = default;
};
// name is the only member.
struct ApplicationSource {
  std::string name;
  friend bool operator==(const ApplicationSource&, const ApplicationSource&) = default;
};
// No fields.
struct LiteralSource {
  friend bool operator==(const LiteralSource&, const LiteralSource&) = default;
};
// path is the only member.
struct ArtifactSource {
  std::string path;
  friend bool operator==(const ArtifactSource&, const ArtifactSource&) = default;
};
using WorkflowInputSource = std::variant<RequestSource, ApplicationSource, LiteralSource, ArtifactSource>;

// required defaults to true and externally_suppliable to false. present_as names a predicate:
// initial_step_scopes gives it a bool scalar contract, and check_present_as_reads reports reads of
// the input outside the "true" case of a branch on that predicate.
struct WorkflowInput {
  TensorContract contract;
  SemanticInputRole role;
  WorkflowInputSource source;
  bool required = true;
  std::optional<LiteralValue> default_value;  // key `default`
  std::optional<std::string> present_as;
  bool externally_suppliable = false;
  friend bool operator==(const WorkflowInput&, const WorkflowInput&) = default;
};

// Tokens is the default role of WorkflowOutputWire.
enum class WorkflowOutputRole { Tokens, Text, Image, Video, Audio, Tensor, Event };
// value_range is optional, so an output may carry none of these.
enum class PixelValueRange { ZeroToOne, NegativeOneToOne, ZeroTo255 };
// PreAdapter is the default stage of an output.
enum class OutputStage { PreAdapter, PostAdapter };
// Raw is the default container of MediaOutputContract.
enum class MediaContainer { Raw, Wav };
// PcmS16Le is the default encoding.
enum class MediaEncoding { PcmS16Le, PcmF32Le };
// Buffered is the default delivery.
enum class MediaDelivery { Buffered, Streaming };

// The sample rates are 32-bit and channels 16-bit unsigned, all optional; container, encoding and
// delivery have defaults.
struct MediaOutputContract {
  MediaContainer container = MediaContainer::Raw;
  MediaEncoding encoding = MediaEncoding::PcmS16Le;
  std::optional<std::uint32_t> sample_rate_hz;
  std::optional<std::uint32_t> source_sample_rate_hz;
  std::optional<std::uint16_t> channels;
  MediaDelivery delivery = MediaDelivery::Buffered;
  friend bool operator==(const MediaOutputContract&, const MediaOutputContract&) = default;
};

// The first alternative of WorkflowOutputFamily, so an output whose document omits `family` still
// holds it.
struct MaterializedFamily {
  friend bool operator==(const MaterializedFamily&, const MaterializedFamily&) = default;
};
// No fields.
struct EventsFamily {
  friend bool operator==(const EventsFamily&, const EventsFamily&) = default;
};
// version is the only member.
struct RevisionsFamily {
  std::string version;
  friend bool operator==(const RevisionsFamily&, const RevisionsFamily&) = default;
};
using WorkflowOutputFamily = std::variant<MaterializedFamily, EventsFamily, RevisionsFamily>;

// Because family defaults to MaterializedFamily, family_written is what separates a written
// materialized family from a missing key; it also takes part in equality, so two otherwise equal
// outputs differ when only one wrote the key. value_range and media are optional.
struct WorkflowOutputWire {
  TensorContract contract;
  WorkflowOutputRole role = WorkflowOutputRole::Tokens;
  WorkflowOutputFamily family;
  bool family_written = false;  // whether the document wrote `family`
  std::optional<PixelValueRange> value_range;
  OutputStage stage = OutputStage::PreAdapter;
  std::optional<MediaOutputContract> media;
  friend bool operator==(const WorkflowOutputWire&, const WorkflowOutputWire&) = default;
};

// The first alternative of ShapeRecurrence, and so the default recurrence of a state cell.
struct InvariantShape {
  friend bool operator==(const InvariantShape&, const InvariantShape&) = default;
};
// axis is numeric while increment and max are held as text; check_state_contract_compat exempts
// this axis only when its caller passes growth_axis_exempt.
struct GrowingShape {
  std::uint64_t axis = 0;
  std::string increment;
  std::string max;
  friend bool operator==(const GrowingShape&, const GrowingShape&) = default;
};
// axis is numeric and max is text; check_state_contract_compat exempts the recurrence axis of a
// bounded cell.
struct BoundedShape {
  std::uint64_t axis = 0;
  std::string max;
  friend bool operator==(const BoundedShape&, const BoundedShape&) = default;
};
using ShapeRecurrence = std::variant<InvariantShape, GrowingShape, BoundedShape>;

// Both members are names held as text; PromptPrefix is the only alternative of
// SessionContinuation.
struct PromptPrefix {
  std::string prompt_input;
  std::string tokens_output;
  friend bool operator==(const PromptPrefix&, const PromptPrefix&) = default;
};
using SessionContinuation = std::variant<PromptPrefix>;

// Exclusive is the default policy of SessionLeaseContract.
enum class SessionMutationPolicy { Exclusive, CopyOnWrite };

// ttl_seconds and continuation are optional; optimistic_metadata_version defaults to false.
struct SessionLeaseContract {
  SessionMutationPolicy policy = SessionMutationPolicy::Exclusive;
  std::optional<std::uint64_t> ttl_seconds;
  bool optimistic_metadata_version = false;
  std::optional<SessionContinuation> continuation;
  friend bool operator==(const SessionLeaseContract&, const SessionLeaseContract&) = default;
};

// Semantic is the default class of a state cell.
enum class WorkflowStateClass { Semantic, Advisory };
// Invocation is the default scope.
enum class WorkflowStateScope { Invocation, Session };
// Workflow is the default management.
enum class StateManagement { Workflow, Runtime, External };
// release_boundary is optional, so a cell may name none of these.
enum class StateReleaseBoundary { Invocation, Session, Row };

// initializer is required text and recurrence defaults to invariant; release_boundary,
// service_group and session are optional.
struct WorkflowStateCell {
  TensorContract contract;
  WorkflowStateClass state_class = WorkflowStateClass::Semantic;  // key `class`
  WorkflowStateScope scope = WorkflowStateScope::Invocation;
  std::string initializer;
  ShapeRecurrence recurrence;
  StateManagement management = StateManagement::Workflow;
  std::optional<StateReleaseBoundary> release_boundary;
  std::optional<std::string> service_group;
  std::optional<SessionLeaseContract> session;
  friend bool operator==(const WorkflowStateCell&, const WorkflowStateCell&) = default;
};

// ---- Components ----------------------------------------------------------------------------------

struct OnnxImplementation {
  // artifact is the only member; as the first alternative of ComponentImplementation, this is what
  // a default component holds, with an empty artifact.
  std::string artifact;
  friend bool operator==(const OnnxImplementation&, const OnnxImplementation&) = default;
};
// abi and version are required; artifact is optional.
struct AdapterImplementation {
  std::string abi;
  std::string version;
  std::optional<std::string> artifact;
  friend bool operator==(const AdapterImplementation&, const AdapterImplementation&) = default;
};
// No fields.
struct BindingImplementation {
  friend bool operator==(const BindingImplementation&, const BindingImplementation&) = default;
};
using ComponentImplementation = std::variant<OnnxImplementation, AdapterImplementation, BindingImplementation>;

// Roles are attached per port name through ComponentPorts::roles.
enum class PortRole {
  TokenIds, InputsEmbeds, AttentionMask, PositionIds, Logits, HiddenStates, EncoderHiddenStates, AudioFeatures,
};

// Each map is keyed and sorted by port name, and inputs and outputs are separate, so one name can
// appear in both; check_protocol_role_ports looks in inputs first and, for direction "either",
// falls back to outputs.
struct ComponentPorts {
  std::map<std::string, TensorContract> inputs;
  std::map<std::string, TensorContract> outputs;
  std::map<std::string, PortRole> roles;
  friend bool operator==(const ComponentPorts&, const ComponentPorts&) = default;
};

// Semantic, the last enumerator, is the explicit default of ComponentContract::equivalence.
enum class EquivalenceClass { Bitwise, DistributionPreserving, Semantic };

// id and version are required; bindings and parameters are keyed and sorted by name, and parameter
// values use the untagged ScalarValue reader declared at the end of this header.
struct ComponentContract {
  std::string id;
  std::string version;
  EquivalenceClass equivalence = EquivalenceClass::Semantic;
  StringMap bindings;
  std::map<std::string, ScalarValue> parameters;
  friend bool operator==(const ComponentContract&, const ComponentContract&) = default;
};
// axis defaults to 0 and stateful to false.
struct ComponentRowScope {
  std::uint64_t axis = 0;
  bool stateful = false;
  friend bool operator==(const ComponentRowScope&, const ComponentRowScope&) = default;
};
// dimensions keeps document order; max_total defaults to 0.
struct CapacityBudget {
  std::vector<std::string> dimensions;
  std::uint64_t max_total = 0;
  friend bool operator==(const CapacityBudget&, const CapacityBudget&) = default;
};
// Both lists keep document order.
struct ComponentBatchCapacity {
  std::vector<std::string> uniform_dimensions;
  std::vector<CapacityBudget> budgets;
  friend bool operator==(const ComponentBatchCapacity&, const ComponentBatchCapacity&) = default;
};

// effects lists effect names in document order; cache_affects_state is a sorted set of names;
// contract, row_scope and batch_capacity are optional.
struct WorkflowComponent {
  ComponentImplementation implementation;
  ComponentPorts ports;
  std::optional<ComponentContract> contract;
  bool application_overridable = false;
  std::vector<std::string> effects;
  std::optional<ComponentRowScope> row_scope;
  std::set<std::string> cache_affects_state;
  std::optional<ComponentBatchCapacity> batch_capacity;
  friend bool operator==(const WorkflowComponent&, const WorkflowComponent&) = default;
};

// ---- State groups and serving ----------------------------------------------------------------------

enum class StateKind {
  // FullAttention, the first enumerator, is the default kind of StateGroupContract.
  FullAttention, SlidingAttention, MultiLatentAttention, CompressedAttention, Recurrent, CrossAttention, Encoder,
};
// Forbidden, the last enumerator, is the explicit default aliasing of StateGroupContract.
enum class StateAliasing { Permitted, Required, Forbidden };
// ReadWrite is the default access of StatePortAlias.
enum class StatePortAccess { ReadWrite, ReadOnly };
// role is optional in StatePortAlias.
enum class StatePortRole { Key, Value, Combined, CompressedKv, CompressionCarry, IndexKey, IndexCarry };
// Ratio4 is the default ratio of CompressedAttentionProperties.
enum class CompressionRatio { Ratio4, Ratio128 };
// F32 is the default record format.
enum class CompressedRecordFormat { F32, Fp8E4m3Block64, Fp4E2m1Block32 };
// Standard is the default recurrence.
enum class CompressionRecurrence { Standard, MultiTokenPrediction };

// All three members have defaults, so a default-constructed value is Ratio4, F32 and Standard;
// this record is the only alternative of StateGroupProperties.
struct CompressedAttentionProperties {
  CompressionRatio ratio = CompressionRatio::Ratio4;
  CompressedRecordFormat record_format = CompressedRecordFormat::F32;
  CompressionRecurrence recurrence = CompressionRecurrence::Standard;
  friend bool operator==(const CompressedAttentionProperties&, const CompressedAttentionProperties&) = default;
};
using StateGroupProperties = std::variant<CompressedAttentionProperties>;

// The first alternative of StateUpdateWire, but StateGroupContract::update is optional, so an
// absent update stays distinct from an append.
struct AppendUpdate {
  friend bool operator==(const AppendUpdate&, const AppendUpdate&) = default;
};
// No fields.
struct ReplaceUpdate {
  friend bool operator==(const ReplaceUpdate&, const ReplaceUpdate&) = default;
};
// write_indices and capacity are held as text; the two port maps are keyed and sorted.
struct IndexedScatterUpdate {
  std::string write_indices;
  std::string capacity;
  StringMap write_indices_ports;
  StringMap kv_length_ports;
  friend bool operator==(const IndexedScatterUpdate&, const IndexedScatterUpdate&) = default;
};
using StateUpdateWire = std::variant<AppendUpdate, ReplaceUpdate, IndexedScatterUpdate>;

// Both flags default to false.
struct StateReuse {
  bool prefix_reusable = false;
  bool evictable_prefix = false;
  friend bool operator==(const StateReuse&, const StateReuse&) = default;
};
// rollback_positions is optional, snapshot and fork default to false, and cascade is a sorted set
// of names.
struct StateGroupCapabilities {
  std::optional<std::uint64_t> rollback_positions;
  bool snapshot = false;
  bool fork = false;
  std::set<std::string> cascade;
  friend bool operator==(const StateGroupCapabilities&, const StateGroupCapabilities&) = default;
};
// input is required and output optional; access defaults to ReadWrite, while role and layer are
// optional.
struct StatePortAlias {
  std::string input;
  std::optional<std::string> output;
  StatePortAccess access = StatePortAccess::ReadWrite;
  std::optional<StatePortRole> role;
  std::optional<std::uint64_t> layer;
  friend bool operator==(const StatePortAlias&, const StatePortAlias&) = default;
};
// adapter and version are required text.
struct StateCheckpointContract {
  std::string adapter;
  std::string version;
  friend bool operator==(const StateCheckpointContract&, const StateCheckpointContract&) = default;
};
// ports is a two-level map, both levels keyed and sorted by name; layout is required text while
// sequence_axis, logical_lengths, update, total_length and checkpoint are optional.
struct StateGroupContract {
  StateKind kind = StateKind::FullAttention;
  std::optional<StateGroupProperties> properties;
  std::optional<std::uint64_t> sequence_axis;
  std::string layout;
  std::optional<std::string> logical_lengths;
  StateAliasing aliasing = StateAliasing::Forbidden;
  std::optional<StateUpdateWire> update;
  std::optional<std::string> total_length;
  StateReuse reuse;
  StateGroupCapabilities capabilities;
  std::optional<StateCheckpointContract> checkpoint;
  std::map<std::string, std::map<std::string, StatePortAlias>> ports;
  friend bool operator==(const StateGroupContract&, const StateGroupContract&) = default;
};
// groups is keyed and sorted by name.
struct StateServiceContract {
  std::map<std::string, StateGroupContract> groups;
  friend bool operator==(const StateServiceContract&, const StateServiceContract&) = default;
};
// active and done are required names and accepted_len optional; check_serving_controls compares
// these against the values the step walk defined.
struct ServingServiceContract {
  std::string active;
  std::string done;
  std::optional<std::string> accepted_len;
  StateServiceContract state_service;
  friend bool operator==(const ServingServiceContract&, const ServingServiceContract&) = default;
};

// ---- Effects ----------------------------------------------------------------------------------------

enum class EffectRetryClass { Pure, Idempotent, Transactional, NonRetryable };

// The first alternative of SpeculationSafety, and so the default of EffectContract.
struct NoSpeculation {
  friend bool operator==(const NoSpeculation&, const NoSpeculation&) = default;
};
// No fields.
struct ClonableEffect {
  friend bool operator==(const ClonableEffect&, const ClonableEffect&) = default;
};
// max_depth defaults to 0.
struct RewindableEffect {
  std::uint64_t max_depth = 0;
  friend bool operator==(const RewindableEffect&, const RewindableEffect&) = default;
};
using SpeculationSafety = std::variant<NoSpeculation, ClonableEffect, RewindableEffect>;

// retry defaults to Pure.
struct EffectContract {
  EffectRetryClass retry = EffectRetryClass::Pure;
  SpeculationSafety speculation_safety;
  friend bool operator==(const EffectContract&, const EffectContract&) = default;
};

// ---- Workflow steps --------------------------------------------------------------------------------

struct WorkflowStep;

// Predicate is the default termination; loops marked GenerationEos are the ones
// validate_generation_eos_loops inspects.
enum class WorkflowLoopTermination { Predicate, GenerationEos };
// Replace is the default mode of EmitStep.
enum class WorkflowEmitMode { Replace, Append, Event, Retract, Finalize };

// cell and next are required names and initial is optional; collect_defined_names counts each
// carry's next as defined.
struct WorkflowCarry {
  std::string cell;
  std::optional<std::string> initial;
  std::string next;
  friend bool operator==(const WorkflowCarry&, const WorkflowCarry&) = default;
};
// collect_defined_names counts value as defined; contract is the contract given for it.
struct WorkflowLoopIteration {
  std::string value;
  TensorContract contract;
  friend bool operator==(const WorkflowLoopIteration&, const WorkflowLoopIteration&) = default;
};
// cases maps labels to value names, sorted by label; default_value is optional.
struct WorkflowBranchOutput {
  StringMap cases;
  std::optional<std::string> default_value;  // key `default`
  friend bool operator==(const WorkflowBranchOutput&, const WorkflowBranchOutput&) = default;
};

// Equality is only declared here and defined after WorkflowStep, where the element type of steps
// is complete.
struct SequenceStep {
  std::vector<WorkflowStep> steps;
  friend bool operator==(const SequenceStep&, const SequenceStep&);
};
// inputs and outputs map port names to value names; the step_queries lookups find a port by name
// in these maps.
struct InvokeStep {
  std::string component;
  StringMap inputs;
  StringMap outputs;
  friend bool operator==(const InvokeStep&, const InvokeStep&) = default;
};
// setup and steps are separate lists, visited setup first by step_queries; continue_when and
// max_iterations are names, iteration is optional and carried keeps document order. Equality is
// hand-written below.
struct LoopStep {
  std::vector<WorkflowStep> setup;
  std::vector<WorkflowStep> steps;
  std::string continue_when;
  std::string max_iterations;
  WorkflowLoopTermination termination = WorkflowLoopTermination::Predicate;
  std::optional<WorkflowLoopIteration> iteration;
  std::vector<WorkflowCarry> carried;
  friend bool operator==(const LoopStep&, const LoopStep&);
};
// cases is keyed by label, so visits follow label order whatever the document order; the default
// step sits in an optional Box, so a branch without one holds no heap object.
struct BranchStep {
  std::string predicate;
  std::map<std::string, WorkflowStep> cases;
  std::optional<Box<WorkflowStep>> default_step;  // key `default`
  std::map<std::string, WorkflowBranchOutput> outputs;
  friend bool operator==(const BranchStep&, const BranchStep&);
};
// value and output are required; when, valid_length, stream and axis are optional and mode
// defaults to Replace. check_prefix_emission_compatibility serves emits that publish a
// valid-length prefix.
struct EmitStep {
  std::string value;
  std::optional<std::string> when;
  std::optional<std::string> valid_length;
  std::string output;
  std::optional<std::string> stream;
  WorkflowEmitMode mode = WorkflowEmitMode::Replace;
  std::optional<std::uint64_t> axis;
  friend bool operator==(const EmitStep&, const EmitStep&) = default;
};

// A node of the step tree.
struct WorkflowStep : std::variant<SequenceStep, InvokeStep, LoopStep, BranchStep, EmitStep> {
  using variant::variant;
  // Casts both sides to the variant base before comparing, since comparing them as WorkflowStep
  // would select this same function again and never return; the variant comparison checks the
  // alternative index first, then the alternatives' own equality.
  friend bool operator==(const WorkflowStep& a, const WorkflowStep& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

// Compares the child lists element by element through WorkflowStep's equality, so whole subtrees
// are compared.
inline bool operator==(const SequenceStep& a, const SequenceStep& b) { return a.steps == b.steps; }
// Hand-written rather than defaulted, so it must name every member: all seven are listed, and a
// member added to LoopStep is ignored by equality until it is added here.
inline bool operator==(const LoopStep& a, const LoopStep& b) {
  return a.setup == b.setup && a.steps == b.steps && a.continue_when == b.continue_when &&
         a.max_iterations == b.max_iterations && a.termination == b.termination && a.iteration == b.iteration &&
         a.carried == b.carried;
}
// Likewise names all four members; default_step compares as an optional of Box, so two absent
// defaults are equal and two present ones compare their steps by value.
inline bool operator==(const BranchStep& a, const BranchStep& b) {
  return a.predicate == b.predicate && a.cases == b.cases && a.default_step == b.default_step &&
         a.outputs == b.outputs;
}

// CommitOnly is the default publication mode.
enum class WorkflowPublicationMode { CommitOnly, ProvisionalRevisions };

// adapter_abis is keyed and sorted by name.
struct WorkflowManifest {
  StringMap adapter_abis;
  friend bool operator==(const WorkflowManifest&, const WorkflowManifest&) = default;
};

// publication_mode_written separates a written CommitOnly from a missing key, as family_written
// does for outputs. The maps are keyed and sorted by name; steps is the root list that the step
// queries and the walk start from.
struct WorkflowSpecWire {
  WorkflowManifest manifest;
  std::map<std::string, WorkflowInput> inputs;
  std::map<std::string, WorkflowOutputWire> outputs;
  WorkflowPublicationMode publication_mode = WorkflowPublicationMode::CommitOnly;
  bool publication_mode_written = false;  // whether the document wrote `publication_mode`
  std::map<std::string, WorkflowComponent> components;
  std::map<std::string, WorkflowStateCell> state;
  std::map<std::string, EffectContract> effects;
  std::optional<ServingServiceContract> serving;
  std::vector<WorkflowStep> steps;
  friend bool operator==(const WorkflowSpecWire&, const WorkflowSpecWire&) = default;
};

// workflow is the only member.
struct PipelineSpec {
  WorkflowSpecWire workflow;
  friend bool operator==(const PipelineSpec&, const PipelineSpec&) = default;
};

// ---- Package facts -----------------------------------------------------------------------------------

struct TokenizerArtifact {
  // location is the only member.
  std::string location;
  friend bool operator==(const TokenizerArtifact&, const TokenizerArtifact&) = default;
};
// eos_token_id is a list, possibly empty, while every other id is an optional single value.
struct TokenFacts {
  std::optional<TokenId> pad_token_id;
  std::optional<TokenId> bos_token_id;
  std::vector<TokenId> eos_token_id;
  std::optional<TokenId> sep_token_id;
  std::optional<TokenId> decoder_start_token_id;
  std::optional<TokenId> image_token_id;
  std::optional<TokenId> video_token_id;
  std::optional<TokenId> audio_token_id;
  std::optional<TokenId> vision_start_token_id;
  friend bool operator==(const TokenFacts&, const TokenFacts&) = default;
};
// byte_level defaults to false; artifacts keeps document order; algorithm, vocab_size and
// special_tokens are optional.
struct TokenizerFacts {
  std::optional<std::string> algorithm;
  std::optional<std::uint64_t> vocab_size;
  bool byte_level = false;
  std::vector<TokenizerArtifact> artifacts;
  std::optional<TokenFacts> special_tokens;
  friend bool operator==(const TokenizerFacts&, const TokenizerFacts&) = default;
};
// tool_protocol::resolve admits this identity and version pair through the extension registry.
struct ToolProtocolDeclaration {
  std::string identity;
  std::string version;
  friend bool operator==(const ToolProtocolDeclaration&, const ToolProtocolDeclaration&) = default;
};
// All three members are required text.
struct ConstraintLanguageFacts {
  std::string dialect;
  std::string version;
  std::string component;
  friend bool operator==(const ConstraintLanguageFacts&, const ConstraintLanguageFacts&) = default;
};
// constraint_languages keeps document order; tokenizer and tool_protocol are optional.
struct PackageFacts {
  std::optional<TokenizerFacts> tokenizer;
  std::vector<ConstraintLanguageFacts> constraint_languages;
  std::optional<ToolProtocolDeclaration> tool_protocol;
  friend bool operator==(const PackageFacts&, const PackageFacts&) = default;
};

// ---- Generation contract and task profiles -----------------------------------------------------------

struct GenerationOverrideConstraint {
  // Each bound is an optional double, so either side can be open.
  std::optional<double> minimum;
  std::optional<double> maximum;
  friend bool operator==(const GenerationOverrideConstraint&, const GenerationOverrideConstraint&) = default;
};
// input is required; constraint is optional.
struct GenerationOverride {
  std::string input;
  std::optional<GenerationOverrideConstraint> constraint;
  friend bool operator==(const GenerationOverride&, const GenerationOverride&) = default;
};
// overrides is keyed and sorted by name; defaults is optional.
struct GenerationContract {
  std::optional<GenerationDefaults> defaults;
  std::map<std::string, GenerationOverride> overrides;
  friend bool operator==(const GenerationContract&, const GenerationContract&) = default;
};

// Required is the default requirement of a task profile.
enum class ProfileRequirement { Required, Ignorable };
// Mean is the default kind of PoolingSpec.
enum class PoolingKind { Mean, Max, Cls, LastToken };

// axis defaults to 0 and normalize to false.
struct PoolingSpec {
  PoolingKind kind = PoolingKind::Mean;
  std::uint64_t axis = 0;
  bool normalize = false;
  friend bool operator==(const PoolingSpec&, const PoolingSpec&) = default;
};
// source is required; ignored_tokens and tokens keep document order.
struct DecodingVocabulary {
  std::string source;
  std::optional<std::uint64_t> size;
  std::optional<std::string> word_delimiter;
  std::vector<std::string> ignored_tokens;
  std::vector<std::string> tokens;
  friend bool operator==(const DecodingVocabulary&, const DecodingVocabulary&) = default;
};
// kind is required text, blank_id an optional 32-bit value, collapse_repeats false and both axes 0
// by default; lengths and vocabulary are optional.
struct SequenceDecodingSpec {
  std::string kind;
  std::optional<std::uint32_t> blank_id;
  bool collapse_repeats = false;
  std::uint64_t time_axis = 0;
  std::uint64_t class_axis = 0;
  std::optional<std::string> lengths;
  std::optional<DecodingVocabulary> vocabulary;
  friend bool operator==(const SequenceDecodingSpec&, const SequenceDecodingSpec&) = default;
};
// kind and version are required; outputs is keyed by name; pooling and decoding are optional and
// generation_affecting defaults to false.
struct TaskProfile {
  std::string kind;
  std::string version;
  ProfileRequirement requirement = ProfileRequirement::Required;
  StringMap outputs;
  std::optional<PoolingSpec> pooling;
  std::optional<SequenceDecodingSpec> decoding;
  bool generation_affecting = false;
  friend bool operator==(const TaskProfile&, const TaskProfile&) = default;
};

// ---- Preprocessing programs ---------------------------------------------------------------------------

struct VisionTransform {
  // op is required and every parameter optional; the type itself lets any parameter appear with
  // any op. size is one size or a width and a height; mean and std are float lists, scale a
  // double.
  std::string op;
  std::optional<std::vector<std::string>> inputs;
  std::optional<std::vector<std::string>> outputs;
  std::optional<VisionSizeSpec> size;
  std::optional<std::string> mode;
  std::optional<std::string> interpolation;
  std::optional<std::uint64_t> min_pixels;
  std::optional<std::uint64_t> max_pixels;
  std::optional<std::uint64_t> size_multiple;
  std::optional<std::uint64_t> max_patches;
  std::optional<std::uint64_t> pooling_kernel_size;
  std::optional<double> scale;
  std::optional<std::vector<float>> mean;
  std::optional<std::vector<float>> std;
  std::optional<std::uint64_t> tile_size;
  std::optional<std::uint64_t> max_tiles;
  std::optional<bool> include_thumbnail;
  std::optional<std::string> thumbnail_order;
  std::optional<std::string> thumbnail_interpolation;
  std::optional<double> canvas_pad_value;
  std::optional<std::uint64_t> mask_patch_size;
  std::optional<std::uint64_t> patch_size;
  std::optional<std::uint64_t> temporal_patch_size;
  std::optional<std::uint64_t> merge_size;
  std::optional<std::string> channel_order;
  std::optional<std::string> temporal_order;
  std::optional<std::string> patch_order;
  std::optional<std::string> coordinate_order;
  std::optional<bool> flatten;
  std::optional<double> pad_value;
  std::optional<std::uint64_t> target_length;
  std::optional<double> fps;
  std::optional<std::uint64_t> num_frames;
  std::optional<std::uint64_t> frame_stride;
  friend bool operator==(const VisionTransform&, const VisionTransform&) = default;
};
// source, name, content and dtype are required; contract, pad_value and optional are optional.
struct VisionOutputBinding {
  std::string source;
  std::string name;
  std::string content;
  std::string dtype;
  std::optional<TensorContract> contract;
  std::optional<double> pad_value;
  std::optional<bool> optional;
  friend bool operator==(const VisionOutputBinding&, const VisionOutputBinding&) = default;
};
// transforms keeps document order; PreprocessingSpec uses this record for both image and video.
struct VisionPreprocessingProgram {
  std::vector<VisionTransform> transforms;
  std::vector<VisionOutputBinding> outputs;
  friend bool operator==(const VisionPreprocessingProgram&, const VisionPreprocessingProgram&) = default;
};
// op is required; sample_rate is a 32-bit value and every parameter is optional.
struct AudioTransform {
  std::string op;
  std::optional<std::vector<std::string>> inputs;
  std::optional<std::vector<std::string>> outputs;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint64_t> channels;
  std::optional<double> epsilon;
  std::optional<double> scale;
  std::optional<std::string> mode;
  std::optional<double> pad_value;
  std::optional<std::uint64_t> target_length;
  std::optional<std::uint64_t> num_mel_bins;
  std::optional<std::uint64_t> n_fft;
  std::optional<std::uint64_t> hop_length;
  std::optional<std::uint64_t> win_length;
  std::optional<std::string> window;
  std::optional<std::string> mel_scale;
  friend bool operator==(const AudioTransform&, const AudioTransform&) = default;
};
// name is declared before source, the reverse of VisionOutputBinding, and canonical JSON writes
// keys in declaration order, so the two bindings write these keys in opposite orders.
struct AudioOutputBinding {
  std::string name;
  std::string source;
  std::string content;
  std::string dtype;
  std::optional<TensorContract> contract;
  std::optional<double> pad_value;
  std::optional<bool> optional;
  friend bool operator==(const AudioOutputBinding&, const AudioOutputBinding&) = default;
};
// transforms keeps document order.
struct AudioPreprocessingProgram {
  std::vector<AudioTransform> transforms;
  std::vector<AudioOutputBinding> outputs;
  friend bool operator==(const AudioPreprocessingProgram&, const AudioPreprocessingProgram&) = default;
};
// Each of the three programs is optional.
struct PreprocessingSpec {
  std::optional<VisionPreprocessingProgram> image;
  std::optional<VisionPreprocessingProgram> video;
  std::optional<AudioPreprocessingProgram> audio;
  friend bool operator==(const PreprocessingSpec&, const PreprocessingSpec&) = default;
};

// ---- Speculative contract ------------------------------------------------------------------------------

struct SpeculativeValueRef {
  // component and output are both required.
  std::string component;
  std::string output;
  friend bool operator==(const SpeculativeValueRef&, const SpeculativeValueRef&) = default;
};
struct SpeculativeInitializerRef {
  std::string component;
  std::string initializer;
  friend bool operator==(const SpeculativeInitializerRef&, const SpeculativeInitializerRef&) = default;
  // Defaulted ordering compares component first and then initializer, which lets the type be an
  // element of SpeculativeContract::shared_weights; for example {"draft", "emb"} sorts before
  // {"target", "a"} because "draft" < "target".
  friend auto operator<=>(const SpeculativeInitializerRef&, const SpeculativeInitializerRef&) = default;
};
// state, input and output are required names.
struct SpeculativeRecurrenceBinding {
  std::string state;
  std::string input;
  std::string output;
  friend bool operator==(const SpeculativeRecurrenceBinding&, const SpeculativeRecurrenceBinding&) = default;
};
// scale is an optional float.
struct TokenEmbeddingSource {
  std::string component;
  std::string table;
  std::optional<float> scale;
  friend bool operator==(const TokenEmbeddingSource&, const TokenEmbeddingSource&) = default;
};
// Both references are required.
struct MtpSharedWeights {
  SpeculativeInitializerRef embedding;
  SpeculativeInitializerRef lm_head;
  friend bool operator==(const MtpSharedWeights&, const MtpSharedWeights&) = default;
};

// axis defaults to 0; this is the only alternative of DFlashFeatureCombination.
struct ConcatenateFeatures {
  std::uint64_t axis = 0;
  friend bool operator==(const ConcatenateFeatures&, const ConcatenateFeatures&) = default;
};
using DFlashFeatureCombination = std::variant<ConcatenateFeatures>;

// HiddenVocabulary is the default layout of DFlashOutputProjection.
enum class DFlashProjectionLayout { HiddenVocabulary, VocabularyHidden };
// Bsh is the default hidden_layout of MtpProposal.
enum class MtpHiddenLayout { Bsh, Bshc };

// sources keeps document order.
struct DFlashConditioning {
  std::vector<SpeculativeValueRef> sources;
  std::string proposer_input;
  DFlashFeatureCombination combination;
  friend bool operator==(const DFlashConditioning&, const DFlashConditioning&) = default;
};
// The four input names are required text; the two positions and mask_token_id default to 0.
struct DFlashBlockLayout {
  std::string noise_embeddings_input;
  std::string masked_positions_input;
  std::string position_ids_input;
  std::string attention_mask_input;
  std::uint64_t anchor_position = 0;
  std::uint64_t first_candidate_position = 0;
  TokenId mask_token_id = 0;
  friend bool operator==(const DFlashBlockLayout&, const DFlashBlockLayout&) = default;
};
// proposal_probabilities is optional.
struct DFlashOutputs {
  std::string candidate_tokens;
  std::optional<std::string> proposal_probabilities;
  SpeculativeValueRef verifier_logits;
  friend bool operator==(const DFlashOutputs&, const DFlashOutputs&) = default;
};
// layout defaults to HiddenVocabulary.
struct DFlashOutputProjection {
  std::string component;
  std::string initializer;
  std::string proposer_input;
  DFlashProjectionLayout layout = DFlashProjectionLayout::HiddenVocabulary;
  friend bool operator==(const DFlashOutputProjection&, const DFlashOutputProjection&) = default;
};
// Both members are required.
struct DFlashSharedWeights {
  TokenEmbeddingSource input_embedding;
  DFlashOutputProjection output_projection;
  friend bool operator==(const DFlashSharedWeights&, const DFlashSharedWeights&) = default;
};
// conditional_probabilities_output is optional; top_k and rank default to 0.
struct DFlashSelectorContract {
  std::string selected_tokens_output;
  std::string candidate_ids_output;
  std::optional<std::string> conditional_probabilities_output;
  std::uint64_t top_k = 0;
  std::uint64_t rank = 0;
  friend bool operator==(const DFlashSelectorContract&, const DFlashSelectorContract&) = default;
};
// kernel_size and group_size default to 0 and first_position_reads_anchor to false.
struct DFlashConvolutionContract {
  std::uint64_t kernel_size = 0;
  std::uint64_t group_size = 0;
  bool first_position_reads_anchor = false;
  friend bool operator==(const DFlashConvolutionContract&, const DFlashConvolutionContract&) = default;
};

// The first alternative of DFlashStateCommit.
struct SequenceCommit {
  SpeculativeValueRef source;
  friend bool operator==(const SequenceCommit&, const SequenceCommit&) = default;
};
// axis defaults to 0.
struct PrefixSnapshotsCommit {
  SpeculativeValueRef source;
  std::uint64_t axis = 0;
  friend bool operator==(const PrefixSnapshotsCommit&, const PrefixSnapshotsCommit&) = default;
};
using DFlashStateCommit = std::variant<SequenceCommit, PrefixSnapshotsCommit>;

// The first alternative of DFlashStructure, and so the default structure of a flat block proposal.
struct BaseStructure {
  friend bool operator==(const BaseStructure&, const BaseStructure&) = default;
};
// Both nested contracts are required.
struct SelectorConvolutionV1 {
  DFlashSelectorContract selector;
  DFlashConvolutionContract convolution;
  friend bool operator==(const SelectorConvolutionV1&, const SelectorConvolutionV1&) = default;
};
using DFlashStructure = std::variant<BaseStructure, SelectorConvolutionV1>;

// The first alternative of MtpProposalState, and so the default state of MtpProposal.
struct ProposalLocalState {
  friend bool operator==(const ProposalLocalState&, const ProposalLocalState&) = default;
};
// recurrent keeps document order.
struct AcceptedPrefixState {
  std::vector<SpeculativeRecurrenceBinding> recurrent;
  friend bool operator==(const AcceptedPrefixState&, const AcceptedPrefixState&) = default;
};
using MtpProposalState = std::variant<ProposalLocalState, AcceptedPrefixState>;

// The first alternative of CandidateTreeTopology.
struct ParentIndicesTopology {
  std::string output;
  friend bool operator==(const ParentIndicesTopology&, const ParentIndicesTopology&) = default;
};
// output is the only member.
struct AncestorMaskTopology {
  std::string output;
  friend bool operator==(const AncestorMaskTopology&, const AncestorMaskTopology&) = default;
};
using CandidateTreeTopology = std::variant<ParentIndicesTopology, AncestorMaskTopology>;

// The first alternative of SpeculativeProposalExecution, so a default contract uses it.
struct BlockProposal {
  friend bool operator==(const BlockProposal&, const BlockProposal&) = default;
};
// The four nested records sit in Box, so copying the proposal deep-copies each and equality
// compares their contents; accepted_prefix_state is keyed and sorted by name and structure
// defaults to BaseStructure.
struct DflashFlatBlockProposal {
  std::string version;
  Box<DFlashConditioning> conditioning;
  Box<DFlashBlockLayout> block;
  Box<DFlashOutputs> outputs;
  Box<DFlashSharedWeights> shared_weights;
  std::set<std::string> draft_private_state;
  std::map<std::string, DFlashStateCommit> accepted_prefix_state;
  DFlashStructure structure;
  friend bool operator==(const DflashFlatBlockProposal&, const DflashFlatBlockProposal&) = default;
};
// token_embedding_input and logits_output are required; folded_carry_output, folded_carry_seed and
// token_embedding are optional.
struct ChainedProposal {
  std::string token_embedding_input;
  std::string logits_output;
  std::vector<SpeculativeRecurrenceBinding> recurrent;
  std::optional<std::string> folded_carry_output;
  std::optional<SpeculativeValueRef> folded_carry_seed;
  std::optional<TokenEmbeddingSource> token_embedding;
  friend bool operator==(const ChainedProposal&, const ChainedProposal&) = default;
};
// hc_mult defaults to 1, not 0, unlike hidden_size; state_output is optional and state defaults to
// ProposalLocalState.
struct MtpProposal {
  SpeculativeValueRef target_hidden;
  std::string target_hidden_input;
  std::string token_embedding_input;
  std::string hidden_output;
  MtpHiddenLayout hidden_layout = MtpHiddenLayout::Bsh;
  std::uint64_t hidden_size = 0;
  std::uint64_t hc_mult = 1;
  std::optional<std::string> state_output;
  MtpSharedWeights weights;
  MtpProposalState state;
  friend bool operator==(const MtpProposal&, const MtpProposal&) = default;
};
// Both members are required.
struct CandidateTreeProposal {
  std::string candidate_tokens;
  CandidateTreeTopology topology;
  friend bool operator==(const CandidateTreeProposal&, const CandidateTreeProposal&) = default;
};
using SpeculativeProposalExecution =
    std::variant<BlockProposal, DflashFlatBlockProposal, ChainedProposal, MtpProposal, CandidateTreeProposal>;

// binding is the only member.
struct RuntimeAcceptedPath {
  std::string binding;
  friend bool operator==(const RuntimeAcceptedPath&, const RuntimeAcceptedPath&) = default;
};
// value is the only member.
struct ComponentAcceptedPath {
  SpeculativeValueRef value;
  friend bool operator==(const ComponentAcceptedPath&, const ComponentAcceptedPath&) = default;
};
using SpeculativeAcceptedPath = std::variant<RuntimeAcceptedPath, ComponentAcceptedPath>;

// The first alternative of SpeculativeVocabulary.
struct IdenticalVocabulary {
  friend bool operator==(const IdenticalVocabulary&, const IdenticalVocabulary&) = default;
};
// proposer_vocab_size defaults to 0.
struct SubsetVocabulary {
  std::uint64_t proposer_vocab_size = 0;
  friend bool operator==(const SubsetVocabulary&, const SubsetVocabulary&) = default;
};
// artifact is the only member.
struct MappedVocabulary {
  std::string artifact;
  friend bool operator==(const MappedVocabulary&, const MappedVocabulary&) = default;
};
using SpeculativeVocabulary = std::variant<IdenticalVocabulary, SubsetVocabulary, MappedVocabulary>;

// Both references are required.
struct SpeculativeProbabilityOutputs {
  SpeculativeValueRef proposal;
  SpeculativeValueRef target;
  friend bool operator==(const SpeculativeProbabilityOutputs&, const SpeculativeProbabilityOutputs&) = default;
};
// probabilities is optional.
struct SpeculativeVerification {
  SpeculativeValueRef target_output;
  SpeculativeAcceptedPath accepted_path;
  std::optional<SpeculativeProbabilityOutputs> probabilities;
  friend bool operator==(const SpeculativeVerification&, const SpeculativeVerification&) = default;
};
// shared_state and rollback_state are sorted sets of names and shared_weights a set ordered by
// SpeculativeInitializerRef's comparison; max_proposal_width defaults to 0 and
// distribution_preserving to false.
struct SpeculativeContract {
  std::string identity;
  std::string version;
  std::string proposer;
  std::string target;
  SpeculativeProposalExecution proposal_execution;
  StringMap port_bindings;
  StringMap target_port_bindings;
  std::set<std::string> shared_state;
  std::set<SpeculativeInitializerRef> shared_weights;
  SpeculativeVocabulary vocabulary;
  std::uint64_t max_proposal_width = 0;
  bool distribution_preserving = false;
  SpeculativeVerification verification;
  std::set<std::string> rollback_state;
  friend bool operator==(const SpeculativeContract&, const SpeculativeContract&) = default;
};

// ---- KV layout descriptors ---------------------------------------------------------------------------

enum class KvNamedLayout { HeadMajorBnsh, SeqMajorBsnh };
// Values of this enum fill the per-axis lists of KvAxisStrides.
enum class KvStrideDim { KvHeads, SeqCapacity, HeadDim };

// Each axis has its own ordered list of KvStrideDim values.
struct KvAxisStrides {
  std::vector<KvStrideDim> batch;
  std::vector<KvStrideDim> head;
  std::vector<KvStrideDim> seq;
  std::vector<KvStrideDim> head_dim;
  friend bool operator==(const KvAxisStrides&, const KvAxisStrides&) = default;
};
// reservation_offset_elements defaults to 0; reservation_seq_slots is optional.
struct KvStrideDescriptor {
  KvAxisStrides strides;
  std::uint64_t reservation_offset_elements = 0;
  std::optional<std::uint64_t> reservation_seq_slots;
  friend bool operator==(const KvStrideDescriptor&, const KvStrideDescriptor&) = default;
};

// ---- The document root ---------------------------------------------------------------------------------

struct InferenceMetadata {
  // Every top-level section except profiles is optional, and profiles is a map that can be empty;
  // decoder_state takes part in the defaulted equality like any other member.
  std::optional<std::string> schema_version;
  std::optional<ModelCapabilities> model;
  std::optional<QuantizationIntent> quantization;
  std::optional<PipelineSpec> pipeline;
  std::optional<AdapterServiceContract> adapters;
  std::optional<HardwareRequirements> hardware_requirements;
  std::optional<PreprocessingSpec> preprocessing;
  std::optional<PackageFacts> package;
  std::optional<GenerationContract> generation;
  std::map<std::string, TaskProfile> profiles;
  std::optional<SpeculativeContract> speculative;
  // Set by no key: the decoder state contract, derived once on request (decoder_state.hpp).
  DecoderStateSlot decoder_state;
  friend bool operator==(const InferenceMetadata&, const InferenceMetadata&) = default;
};

// Returns the decoder state contract cached in doc.decoder_state, asking the slot to fill it from
// derive when empty. The slot keeps an untyped pointer that the final static_cast trusts, so every
// call on one document must use the same Contract type. A document without a pipeline, or one for
// which derive yields nothing, gives null.
template <class Contract>
const Contract* resolved_decoder_state_contract(const InferenceMetadata& doc,
                                                const std::function<std::optional<Contract>(const InferenceMetadata&)>& derive) {
  // The filler captures doc and derive by reference and returns a shared_ptr<const void>, which
  // the slot can hold whatever Contract is.
  auto v = doc.decoder_state.get_or_fill([&]() -> std::shared_ptr<const void> {
    // Without a pipeline section derive is not called.
    if (!doc.pipeline) return nullptr;
    auto c = derive(doc);
    // derive yielding nothing also gives null.
    if (!c) return nullptr;
    // The derived contract is moved into a shared const object; converting to shared_ptr<const
    // void> keeps the deleter for Contract, so the object is destroyed as a Contract.
    return std::make_shared<const Contract>(std::move(*c));
  });
  // Turns the untyped pointer back into a const Contract pointer; null stays null.
  return static_cast<const Contract*>(v.get());
}

// ---- Descriptions (found by the record reader and the writer) -----------------------------------------

#define VANTRO_METADATA_RECORD(T) const document::RecordSchema<T>& document_description(std::type_identity<T>);
// Each macro declares a document_description overload taking a std::type_identity tag, so the
// record reader and writer find a type's description by overload resolution on the tag alone,
// without an instance; records, string enums and tagged variants get RecordSchema, EnumSchema and
// TaggedSchema respectively.
#define VANTRO_METADATA_ENUM(T) const document::EnumSchema<T>& document_description(std::type_identity<T>);
// The tagged form is for the std::variant types whose alternative is chosen by the `kind` key.
#define VANTRO_METADATA_TAGGED(T) const document::TaggedSchema<T>& document_description(std::type_identity<T>);

// A record has a description the reader and writer can find only when it is declared in this list,
// so a new record needs a line here as well as its description.
VANTRO_METADATA_RECORD(VisionDimensions)
VANTRO_METADATA_RECORD(OwnershipLevel)
VANTRO_METADATA_RECORD(PaddedDimension)
VANTRO_METADATA_RECORD(TensorContract)
VANTRO_METADATA_RECORD(GenerationDefaults)
VANTRO_METADATA_RECORD(KeySequenceLengthsSpec)
VANTRO_METADATA_RECORD(AttentionConfig)
VANTRO_METADATA_RECORD(ChunkedPrefillConfig)
VANTRO_METADATA_RECORD(RuntimeConfigurable)
VANTRO_METADATA_RECORD(MoERouterSpec)
VANTRO_METADATA_RECORD(MixtureOfExpertsSpec)
VANTRO_METADATA_RECORD(TensorShardFacts)
VANTRO_METADATA_RECORD(PipelineStageFacts)
VANTRO_METADATA_RECORD(ExpertShardFacts)
VANTRO_METADATA_RECORD(ShardingContract)
VANTRO_METADATA_RECORD(ModelCapabilities)
VANTRO_METADATA_RECORD(QuantizationOverride)
VANTRO_METADATA_RECORD(QuantizationIntent)
VANTRO_METADATA_RECORD(HardwareRequirements)
VANTRO_METADATA_RECORD(LoraTargetSlice)
VANTRO_METADATA_RECORD(LoraGraphInputBinding)
VANTRO_METADATA_RECORD(LoraTargetDescriptor)
VANTRO_METADATA_RECORD(LoraTargetManifest)
VANTRO_METADATA_RECORD(AdapterTargetBinding)
VANTRO_METADATA_RECORD(AdapterProvenance)
VANTRO_METADATA_RECORD(AdapterWeightArtifact)
VANTRO_METADATA_RECORD(AdapterArtifact)
VANTRO_METADATA_RECORD(AdapterSelectionContract)
VANTRO_METADATA_RECORD(AdapterCacheContract)
VANTRO_METADATA_RECORD(AdapterPlanningContract)
VANTRO_METADATA_RECORD(AdapterServiceContract)
VANTRO_METADATA_RECORD(WorkflowInput)
VANTRO_METADATA_RECORD(MediaOutputContract)
VANTRO_METADATA_RECORD(WorkflowOutputWire)
VANTRO_METADATA_RECORD(SessionLeaseContract)
VANTRO_METADATA_RECORD(WorkflowStateCell)
VANTRO_METADATA_RECORD(ComponentPorts)
VANTRO_METADATA_RECORD(ComponentContract)
VANTRO_METADATA_RECORD(ComponentRowScope)
VANTRO_METADATA_RECORD(CapacityBudget)
VANTRO_METADATA_RECORD(ComponentBatchCapacity)
VANTRO_METADATA_RECORD(WorkflowComponent)
VANTRO_METADATA_RECORD(StateReuse)
VANTRO_METADATA_RECORD(StateGroupCapabilities)
VANTRO_METADATA_RECORD(StatePortAlias)
VANTRO_METADATA_RECORD(StateCheckpointContract)
VANTRO_METADATA_RECORD(StateGroupContract)
VANTRO_METADATA_RECORD(StateServiceContract)
VANTRO_METADATA_RECORD(ServingServiceContract)
VANTRO_METADATA_RECORD(EffectContract)
VANTRO_METADATA_RECORD(WorkflowCarry)
VANTRO_METADATA_RECORD(WorkflowLoopIteration)
VANTRO_METADATA_RECORD(WorkflowBranchOutput)
VANTRO_METADATA_RECORD(WorkflowManifest)
VANTRO_METADATA_RECORD(WorkflowSpecWire)
VANTRO_METADATA_RECORD(PipelineSpec)
VANTRO_METADATA_RECORD(TokenizerArtifact)
VANTRO_METADATA_RECORD(TokenFacts)
VANTRO_METADATA_RECORD(TokenizerFacts)
VANTRO_METADATA_RECORD(ToolProtocolDeclaration)
VANTRO_METADATA_RECORD(ConstraintLanguageFacts)
VANTRO_METADATA_RECORD(PackageFacts)
VANTRO_METADATA_RECORD(GenerationOverrideConstraint)
VANTRO_METADATA_RECORD(GenerationOverride)
VANTRO_METADATA_RECORD(GenerationContract)
VANTRO_METADATA_RECORD(PoolingSpec)
VANTRO_METADATA_RECORD(DecodingVocabulary)
VANTRO_METADATA_RECORD(SequenceDecodingSpec)
VANTRO_METADATA_RECORD(TaskProfile)
VANTRO_METADATA_RECORD(VisionTransform)
VANTRO_METADATA_RECORD(VisionOutputBinding)
VANTRO_METADATA_RECORD(VisionPreprocessingProgram)
VANTRO_METADATA_RECORD(AudioTransform)
VANTRO_METADATA_RECORD(AudioOutputBinding)
VANTRO_METADATA_RECORD(AudioPreprocessingProgram)
VANTRO_METADATA_RECORD(PreprocessingSpec)
VANTRO_METADATA_RECORD(SpeculativeValueRef)
VANTRO_METADATA_RECORD(SpeculativeInitializerRef)
VANTRO_METADATA_RECORD(SpeculativeRecurrenceBinding)
VANTRO_METADATA_RECORD(TokenEmbeddingSource)
VANTRO_METADATA_RECORD(MtpSharedWeights)
VANTRO_METADATA_RECORD(DFlashConditioning)
VANTRO_METADATA_RECORD(DFlashBlockLayout)
VANTRO_METADATA_RECORD(DFlashOutputs)
VANTRO_METADATA_RECORD(DFlashOutputProjection)
VANTRO_METADATA_RECORD(DFlashSharedWeights)
VANTRO_METADATA_RECORD(DFlashSelectorContract)
VANTRO_METADATA_RECORD(DFlashConvolutionContract)
VANTRO_METADATA_RECORD(SpeculativeProbabilityOutputs)
VANTRO_METADATA_RECORD(SpeculativeVerification)
VANTRO_METADATA_RECORD(SpeculativeContract)
VANTRO_METADATA_RECORD(KvAxisStrides)
VANTRO_METADATA_RECORD(KvStrideDescriptor)
VANTRO_METADATA_RECORD(InferenceMetadata)

VANTRO_METADATA_ENUM(OwnershipExtent)
VANTRO_METADATA_ENUM(SequenceLengthScalarBroadcast)
VANTRO_METADATA_ENUM(AdapterScaleEncoding)
VANTRO_METADATA_ENUM(AdapterWeightFormat)
VANTRO_METADATA_ENUM(AdapterDiscoveryFallback)
VANTRO_METADATA_ENUM(AdapterEvictionPolicy)
VANTRO_METADATA_ENUM(RuntimeInputRole)
VANTRO_METADATA_ENUM(WorkflowOutputRole)
VANTRO_METADATA_ENUM(PixelValueRange)
VANTRO_METADATA_ENUM(OutputStage)
VANTRO_METADATA_ENUM(MediaContainer)
VANTRO_METADATA_ENUM(MediaEncoding)
VANTRO_METADATA_ENUM(MediaDelivery)
VANTRO_METADATA_ENUM(SessionMutationPolicy)
VANTRO_METADATA_ENUM(WorkflowStateClass)
VANTRO_METADATA_ENUM(WorkflowStateScope)
VANTRO_METADATA_ENUM(StateManagement)
VANTRO_METADATA_ENUM(StateReleaseBoundary)
VANTRO_METADATA_ENUM(PortRole)
VANTRO_METADATA_ENUM(EquivalenceClass)
VANTRO_METADATA_ENUM(StateKind)
VANTRO_METADATA_ENUM(StateAliasing)
VANTRO_METADATA_ENUM(StatePortAccess)
VANTRO_METADATA_ENUM(StatePortRole)
VANTRO_METADATA_ENUM(CompressionRatio)
VANTRO_METADATA_ENUM(CompressedRecordFormat)
VANTRO_METADATA_ENUM(CompressionRecurrence)
VANTRO_METADATA_ENUM(EffectRetryClass)
VANTRO_METADATA_ENUM(WorkflowLoopTermination)
VANTRO_METADATA_ENUM(WorkflowEmitMode)
VANTRO_METADATA_ENUM(WorkflowPublicationMode)
VANTRO_METADATA_ENUM(ProfileRequirement)
VANTRO_METADATA_ENUM(PoolingKind)
VANTRO_METADATA_ENUM(DFlashProjectionLayout)
VANTRO_METADATA_ENUM(MtpHiddenLayout)
VANTRO_METADATA_ENUM(KvNamedLayout)
VANTRO_METADATA_ENUM(KvStrideDim)

VANTRO_METADATA_TAGGED(BatchLayout)
VANTRO_METADATA_TAGGED(SemanticInputRole)
VANTRO_METADATA_TAGGED(WorkflowInputSource)
VANTRO_METADATA_TAGGED(WorkflowOutputFamily)
VANTRO_METADATA_TAGGED(ShapeRecurrence)
VANTRO_METADATA_TAGGED(SessionContinuation)
VANTRO_METADATA_TAGGED(ComponentImplementation)
VANTRO_METADATA_TAGGED(StateGroupProperties)
VANTRO_METADATA_TAGGED(StateUpdateWire)
VANTRO_METADATA_TAGGED(SpeculationSafety)
VANTRO_METADATA_TAGGED(WorkflowStep)
VANTRO_METADATA_TAGGED(DFlashFeatureCombination)
VANTRO_METADATA_TAGGED(DFlashStateCommit)
VANTRO_METADATA_TAGGED(DFlashStructure)
VANTRO_METADATA_TAGGED(MtpProposalState)
VANTRO_METADATA_TAGGED(CandidateTreeTopology)
VANTRO_METADATA_TAGGED(SpeculativeProposalExecution)
VANTRO_METADATA_TAGGED(SpeculativeAcceptedPath)
VANTRO_METADATA_TAGGED(SpeculativeVocabulary)

#undef VANTRO_METADATA_RECORD
#undef VANTRO_METADATA_ENUM
#undef VANTRO_METADATA_TAGGED

}  // namespace vantro::metadata

// ---- Untagged values and boxes: their own readers and writers ----------------------------------------

namespace vantro::document {

// TensorDimension, ScalarValue, LiteralValue and VisionSizeSpec have no `kind` tag, so each gets
// its own Reader and Writer specialisation instead of a tagged description.
template <>
struct Reader<metadata::TensorDimension> {
  // The FieldOptions parameter is unnamed in the declaration.
  static std::expected<metadata::TensorDimension, ReadError> read(Ctx& c, const FieldOptions&);
};
template <>
struct Writer<metadata::TensorDimension> {
  static void write(JsonWriter& w, const metadata::TensorDimension& v);
};
// The alternatives are a bool, a signed 64-bit integer, a double and a text.
template <>
struct Reader<metadata::ScalarValue> {
  static std::expected<metadata::ScalarValue, ReadError> read(Ctx& c, const FieldOptions&);
};
template <>
struct Writer<metadata::ScalarValue> {
  static void write(JsonWriter& w, const metadata::ScalarValue& v);
};
// The alternatives are one scalar or a list of scalars.
template <>
struct Reader<metadata::LiteralValue> {
  static std::expected<metadata::LiteralValue, ReadError> read(Ctx& c, const FieldOptions&);
};
template <>
struct Writer<metadata::LiteralValue> {
  static void write(JsonWriter& w, const metadata::LiteralValue& v);
};
// The alternatives are one 32-bit size or a width and height record.
template <>
struct Reader<metadata::VisionSizeSpec> {
  static std::expected<metadata::VisionSizeSpec, ReadError> read(Ctx& c, const FieldOptions&);
};
template <>
struct Writer<metadata::VisionSizeSpec> {
  static void write(JsonWriter& w, const metadata::VisionSizeSpec& v);
};
template <class T>
struct Reader<metadata::Box<T>> {
  // Reads the boxed T with the same context and field options the Box itself was given.
  static std::expected<metadata::Box<T>, ReadError> read(Ctx& c, const FieldOptions& o) {
    auto v = Reader<T>::read(c, o);
    // A failed read returns its ReadError unchanged, so the error names the value's own position
    // with no extra layer for the Box.
    if (!v) return std::unexpected(std::move(v.error()));
    // The read value is moved into a new Box.
    return metadata::Box<T>(std::move(*v));
  }
};
// Writes the held value directly, so a Box leaves no trace in the document: a boxed record and the
// bare record write the same JSON.
template <class T>
struct Writer<metadata::Box<T>> {
  static void write(JsonWriter& w, const metadata::Box<T>& v) { write_value(w, *v); }
};

}  // namespace vantro::document
