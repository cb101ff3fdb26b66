// Descriptions of the root, model, quantization, tensor-contract and adapter records.
#include "describe.hpp"

namespace vantro::metadata {

using document::kYamlTagExpected;

// ---- Tensor contracts ---------------------------------------------------------------------------

VANTRO_ENUM(OwnershipExtent, {"preserved", OwnershipExtent::Preserved}, {"produced", OwnershipExtent::Produced}) VANTRO_END

VANTRO_RECORD(OwnershipLevel, "OwnershipLevel")
    .required("offsets", &R::offsets)
    .required("owner", &R::owner)
    .optional("extent", &R::extent) VANTRO_END

VANTRO_TAGGED(BatchLayout, "BatchLayout")
    .unit<SharedLayout>("shared")
    .body<RequestAligned>("request_aligned", "RequestAligned",
                          [](RecordSchema<RequestAligned>& b) { b.required("axis", &RequestAligned::axis); })
    .body<RequestExpanded>("request_expanded", "RequestExpanded",
                           [](RecordSchema<RequestExpanded>& b) {
                             // The request_expanded body needs both axis and factor, while
                             // request_aligned needs only axis. The shared and
                             // runtime_sequence_state variants are units with no fields.
                             // TensorContract falls back to a value-initialised BatchLayout{} when
                             // its batch_layout key is absent.
                             b.required("axis", &RequestExpanded::axis).required("factor", &RequestExpanded::factor);
                           })
    .body<TokenPacked>("token_packed", "TokenPacked",
                       [](RecordSchema<TokenPacked>& b) {
                         // The token_packed body needs both axis and levels. None of the
                         // BatchLayout bodies call skip_unknown, whereas that call appears on
                         // several of the records in the model and quantization sections of this
                         // file.
                         b.required("axis", &TokenPacked::axis).required("levels", &TokenPacked::levels);
                       })
    .unit<RuntimeSequenceState>("runtime_sequence_state") VANTRO_END

VANTRO_RECORD(PaddedDimension, "PaddedDimension")
    .required("dimension", &R::dimension)
    .required("valid_lengths", &R::valid_lengths) VANTRO_END

VANTRO_RECORD(TensorContract, "TensorContract")
    .required("dtype", &R::dtype)
    .required("shape", &R::shape)
    .defaulted("optional", &R::optional, false)
    .defaulted("batch_layout", &R::batch_layout, BatchLayout{})
    .defaulted("padding", &R::padding, std::vector<PaddedDimension>{}) VANTRO_END

// ---- Model capabilities and generation defaults ---------------------------------------------------

VANTRO_RECORD(GenerationDefaults, "GenerationDefaults")
    .optional("do_sample", &R::do_sample)
    .optional("temperature", &R::temperature)
    .optional("top_k", &R::top_k)
    .optional("top_p", &R::top_p)
    .optional("repetition_penalty", &R::repetition_penalty)
    .optional("num_beams", &R::num_beams)
    .optional("num_return_sequences", &R::num_return_sequences)
    .optional("min_length", &R::min_length)
    .optional("max_length", &R::max_length)
    .optional("length_penalty", &R::length_penalty)
    .optional("no_repeat_ngram_size", &R::no_repeat_ngram_size)
    .optional("diversity_penalty", &R::diversity_penalty)
    .optional("early_stopping", &R::early_stopping)
    .skip_unknown() VANTRO_END

VANTRO_ENUM(SequenceLengthScalarBroadcast, {"unit_batch", SequenceLengthScalarBroadcast::UnitBatch})
    .yaml_collection_expected(kYamlTagExpected) VANTRO_END

VANTRO_RECORD(KeySequenceLengthsSpec, "KeySequenceLengthsSpec")
    .optional("scalar_broadcast", &R::scalar_broadcast)
    .skip_unknown() VANTRO_END

VANTRO_RECORD(AttentionConfig, "AttentionConfig")
    .required("type", &R::type)
    .optional("num_kv_heads", &R::num_kv_heads).needs_position()
    .optional("num_attention_heads", &R::num_attention_heads).needs_position()
    .optional("head_dim", &R::head_dim).needs_position()
    .optional("sliding_window", &R::sliding_window).needs_position()
    .optional("sink_tokens", &R::sink_tokens).needs_position()
    .optional("key_sequence_lengths", &R::key_sequence_lengths)
    .optional("fallback_behavior", &R::fallback_behavior).needs_position()
    .skip_unknown() VANTRO_END

VANTRO_RECORD(ChunkedPrefillConfig, "ChunkedPrefillConfig")
    .optional("chunk_size", &R::chunk_size).needs_position()
    .skip_unknown() VANTRO_END

VANTRO_RECORD(RuntimeConfigurable, "RuntimeConfigurable")
    .optional("prefix_cache", &R::prefix_cache).needs_position()
    .optional("chunked_prefill", &R::chunked_prefill).needs_position() VANTRO_END

VANTRO_RECORD(MoERouterSpec, "MoERouterSpec")
    .required("score_function", &R::score_function)
    .required("selection_method", &R::selection_method)
    .required("normalize_weights", &R::normalize_weights)
    .required("scaling_factor", &R::scaling_factor)
    .optional("group_count", &R::group_count)
    .optional("groups_per_token", &R::groups_per_token)
    .optional("group_score", &R::group_score)
    .skip_unknown() VANTRO_END

VANTRO_RECORD(MixtureOfExpertsSpec, "MixtureOfExpertsSpec")
    .required("representation", &R::representation)
    .required("routed_expert_count", &R::routed_expert_count)
    .required("shared_expert_count", &R::shared_expert_count)
    .required("experts_per_token", &R::experts_per_token)
    .required("expert_intermediate_size", &R::expert_intermediate_size)
    .required("shared_expert_intermediate_size", &R::shared_expert_intermediate_size)
    .required("activation", &R::activation)
    .required("router", &R::router)
    .skip_unknown() VANTRO_END

VANTRO_RECORD(TensorShardFacts, "TensorShardFacts")
    .required("shard_axis", &R::shard_axis)
    .required("max_shards", &R::max_shards)
    .defaulted("replicated", &R::replicated, std::set<std::string>{}) VANTRO_END

VANTRO_RECORD(PipelineStageFacts, "PipelineStageFacts")
    .required("components", &R::components)
    .defaulted("outputs", &R::outputs, std::vector<std::string>{})
    .defaulted("state_groups", &R::state_groups, std::set<std::string>{}) VANTRO_END

VANTRO_RECORD(ExpertShardFacts, "ExpertShardFacts")
    .required("expert_count", &R::expert_count)
    .defaulted("contiguous_groups_only", &R::contiguous_groups_only, false)
    .defaulted("replicated", &R::replicated, std::set<std::string>{}) VANTRO_END

VANTRO_RECORD(ShardingContract, "ShardingContract")
    .defaulted("tensor_parallel", &R::tensor_parallel, std::map<std::string, TensorShardFacts>{})
    .defaulted("pipeline_parallel", &R::pipeline_parallel, std::vector<PipelineStageFacts>{})
    .optional("expert_parallel", &R::expert_parallel) VANTRO_END

VANTRO_RECORD(ModelCapabilities, "ModelCapabilities")
    .optional("attention", &R::attention).needs_position()
    .optional("max_sequence_length", &R::max_sequence_length).needs_position()
    .optional("vocab_size", &R::vocab_size)
    .optional("runtime_configurable", &R::runtime_configurable).needs_position()
    .optional("mixture_of_experts", &R::mixture_of_experts)
    .optional("sharding", &R::sharding)
    .skip_unknown() VANTRO_END

VANTRO_RECORD(QuantizationOverride, "QuantizationOverride")
    .optional("layers", &R::layers).needs_position()
    .optional("component", &R::component).needs_position()
    .required("precision", &R::precision)
    .skip_unknown() VANTRO_END

VANTRO_RECORD(QuantizationIntent, "QuantizationIntent")
    .optional("default", &R::default_precision).needs_position()
    .optional("overrides", &R::overrides).needs_position()
    .skip_unknown() VANTRO_END

VANTRO_RECORD(HardwareRequirements, "HardwareRequirements")
    .optional("min_memory_gb", &R::min_memory_gb).needs_position()
    .optional("required_dtypes", &R::required_dtypes).needs_position()
    .optional("beneficial_dtypes", &R::beneficial_dtypes).needs_position()
    .optional("kv_cache_memory_per_1k_tokens_mb", &R::kv_cache_memory_per_1k_tokens_mb).needs_position()
    .optional("supports_tensor_parallel", &R::supports_tensor_parallel).needs_position()
    .optional("min_tp_degree", &R::min_tp_degree).needs_position()
    .skip_unknown() VANTRO_END

// ---- Adapters -----------------------------------------------------------------------------------

VANTRO_RECORD(LoraTargetSlice, "LoraTargetSlice")
    .required("role", &R::role)
    .required("offset", &R::offset)
    .required("width", &R::width)
    .optional("rank", &R::rank)
    .optional("alpha", &R::alpha) VANTRO_END

VANTRO_RECORD(LoraGraphInputBinding, "LoraGraphInputBinding")
    .required("a", &R::a)
    .required("b", &R::b)
    .optional("scale", &R::scale) VANTRO_END

VANTRO_RECORD(LoraTargetDescriptor, "LoraTargetDescriptor")
    .required("id", &R::id)
    .required("component", &R::component)
    .required("initializer", &R::initializer)
    .optional("layer_index", &R::layer_index)
    .required("node_name", &R::node_name)
    .required("output_name", &R::output_name)
    .required("activation_dtype", &R::activation_dtype)
    .required("input_features", &R::input_features)
    .required("output_features", &R::output_features)
    .optional("rank", &R::rank)
    .optional("alpha", &R::alpha)
    .optional("output_slice", &R::output_slice)
    .optional("graph_inputs", &R::graph_inputs) VANTRO_END

VANTRO_RECORD(LoraTargetManifest, "LoraTargetManifest").required("targets", &R::targets) VANTRO_END

VANTRO_RECORD(AdapterTargetBinding, "AdapterTargetBinding")
    .required("target", &R::target)
    .required("weight_key", &R::weight_key)
    .optional("rank", &R::rank)
    .optional("alpha", &R::alpha) VANTRO_END

VANTRO_RECORD(AdapterProvenance, "AdapterProvenance")
    .required("producer", &R::producer)
    .optional("source", &R::source)
    .optional("revision", &R::revision) VANTRO_END

VANTRO_ENUM(AdapterScaleEncoding, {"alpha_over_rank", AdapterScaleEncoding::AlphaOverRank},
            {"baked", AdapterScaleEncoding::Baked})
    .yaml_collection_expected(kYamlTagExpected) VANTRO_END

VANTRO_ENUM(AdapterWeightFormat, {"json", AdapterWeightFormat::Json}, {"ort_genai", AdapterWeightFormat::OrtGenai},
            {"bq_peft", AdapterWeightFormat::BqPeft}, {"safetensors", AdapterWeightFormat::Safetensors}) VANTRO_END

VANTRO_ENUM(AdapterDiscoveryFallback, {"disabled", AdapterDiscoveryFallback::Disabled},
            {"tooling_only", AdapterDiscoveryFallback::ToolingOnly})
    .yaml_collection_expected(kYamlTagExpected) VANTRO_END

VANTRO_ENUM(AdapterEvictionPolicy, {"lru", AdapterEvictionPolicy::Lru}).yaml_collection_expected(kYamlTagExpected)
    VANTRO_END

VANTRO_RECORD(AdapterWeightArtifact, "AdapterWeightArtifact")
    .required("location", &R::location)
    .required("loader_capability", &R::loader_capability)
    .optional("config_location", &R::config_location)
    .required("scale_encoding", &R::scale_encoding)
    .defaulted("format", &R::format, AdapterWeightFormat::Json) VANTRO_END

VANTRO_RECORD(AdapterArtifact, "AdapterArtifact")
    .required("index", &R::index)
    .required("identity", &R::identity)
    .required("version", &R::version)
    .required("rank", &R::rank)
    .required("alpha", &R::alpha)
    .required("dtype", &R::dtype)
    .defaulted("weights", &R::weights, std::vector<AdapterWeightArtifact>{})
    .defaulted("bindings", &R::bindings, std::vector<AdapterTargetBinding>{})
    .optional("provenance", &R::provenance) VANTRO_END

VANTRO_RECORD(AdapterSelectionContract, "AdapterSelectionContract")
    .required("segments", &R::segments)
    .required("adapter_counts", &R::adapter_counts)
    .required("scales", &R::scales)
    .optional("active", &R::active)
    .required("max_adapters", &R::max_adapters) VANTRO_END

VANTRO_RECORD(AdapterCacheContract, "AdapterCacheContract")
    .defaulted("max_entries", &R::max_entries, std::uint64_t{16})
    .defaulted("eviction", &R::eviction, AdapterEvictionPolicy::Lru) VANTRO_END

VANTRO_RECORD(AdapterPlanningContract, "AdapterPlanningContract")
    .defaulted("bucket_by_adapter_set", &R::bucket_by_adapter_set, true)
    .defaulted("stable_buffers", &R::stable_buffers, true)
    .defaulted("invalidate_capture_on_eviction", &R::invalidate_capture_on_eviction, true) VANTRO_END

VANTRO_RECORD(AdapterServiceContract, "AdapterServiceContract")
    .required("target_manifest", &R::target_manifest)
    .defaulted("discovery_fallback", &R::discovery_fallback, AdapterDiscoveryFallback::Disabled)
    .required("selection", &R::selection)
    .required("application_capability", &R::application_capability)
    .defaulted("portable_fallback", &R::portable_fallback, false)
    .defaulted("artifacts", &R::artifacts, std::map<std::string, AdapterArtifact>{})
    .defaulted("cache", &R::cache, AdapterCacheContract{})
    .defaulted("planning", &R::planning, AdapterPlanningContract{}) VANTRO_END

// ---- The root -------------------------------------------------------------------------------------

VANTRO_RECORD(InferenceMetadata, "InferenceMetadata")
    .optional("schema_version", &R::schema_version)
    .optional("model", &R::model)
    .optional("quantization", &R::quantization)
    .optional("pipeline", &R::pipeline)
    .optional("adapters", &R::adapters)
    .optional("hardware_requirements", &R::hardware_requirements)
    .optional("preprocessing", &R::preprocessing)
    .optional("package", &R::package)
    .optional("generation", &R::generation)
    .defaulted("profiles", &R::profiles, std::map<std::string, TaskProfile>{})
    .optional("speculative", &R::speculative) VANTRO_END

}  // namespace vantro::metadata
