// Every description against a table transcribed from the schema's key lists: a wrong key order
// silently changes the positional form and the messages.
//
// Presence: r required, o optional, p optional that the positional form must still hold,
// d defaulted.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "vantro/metadata/metadata.hpp"

namespace {

// Each entry is the exact string expected from description_summaries for one type. For a record,
// the entry gives its name, then its keys in braces in the order the description holds them, each
// with a presence letter, then a trailing word that is compared verbatim. For a string enum, the
// values appear in brackets. For an internally tagged enum, the tags appear in brackets, followed
// by each body written like a record. Entries are matched by name, so their order in this array is
// free, but the order inside each entry is not.
const char* const kExpected[] = {
    // Root, model and quantization records.
    "InferenceMetadata {schema_version o, model o, quantization o, pipeline o, adapters o, hardware_requirements o, "
    "preprocessing o, package o, generation o, profiles d, speculative o} refuses",
    "GenerationDefaults {do_sample o, temperature o, top_k o, top_p o, repetition_penalty o, num_beams o, "
    "num_return_sequences o, min_length o, max_length o, length_penalty o, no_repeat_ngram_size o, "
    "diversity_penalty o, early_stopping o} skips",
    "ModelCapabilities {attention p, max_sequence_length p, vocab_size o, runtime_configurable p, "
    "mixture_of_experts o, sharding o} skips",
    "AttentionConfig {type r, num_kv_heads p, num_attention_heads p, head_dim p, sliding_window p, sink_tokens p, "
    "key_sequence_lengths o, fallback_behavior p} skips",
    "KeySequenceLengthsSpec {scalar_broadcast o} skips",
    "RuntimeConfigurable {prefix_cache p, chunked_prefill p} refuses",
    "ChunkedPrefillConfig {chunk_size p} skips",
    "QuantizationIntent {default p, overrides p} skips",
    "QuantizationOverride {layers p, component p, precision r} skips",
    "HardwareRequirements {min_memory_gb p, required_dtypes p, beneficial_dtypes p, "
    "kv_cache_memory_per_1k_tokens_mb p, supports_tensor_parallel p, min_tp_degree p} skips",
    "MixtureOfExpertsSpec {representation r, routed_expert_count r, shared_expert_count r, experts_per_token r, "
    "expert_intermediate_size r, shared_expert_intermediate_size r, activation r, router r} skips",
    "MoERouterSpec {score_function r, selection_method r, normalize_weights r, scaling_factor r, group_count o, "
    "groups_per_token o, group_score o} skips",
    "ShardingContract {tensor_parallel d, pipeline_parallel d, expert_parallel o} refuses",
    "TensorShardFacts {shard_axis r, max_shards r, replicated d} refuses",
    "PipelineStageFacts {components r, outputs d, state_groups d} refuses",
    "ExpertShardFacts {expert_count r, contiguous_groups_only d, replicated d} refuses",
    // Tensor contracts.
    "TensorContract {dtype r, shape r, optional d, batch_layout d, padding d} refuses",
    "PaddedDimension {dimension r, valid_lengths r} refuses",
    "OwnershipLevel {offsets r, owner r, extent o} refuses",
    // Adapters.
    "AdapterServiceContract {target_manifest r, discovery_fallback d, selection r, application_capability r, "
    "portable_fallback d, artifacts d, cache d, planning d} refuses",
    "AdapterSelectionContract {segments r, adapter_counts r, scales r, active o, max_adapters r} refuses",
    "AdapterArtifact {index r, identity r, version r, rank r, alpha r, dtype r, weights d, bindings d, "
    "provenance o} refuses",
    "AdapterWeightArtifact {location r, loader_capability r, config_location o, scale_encoding r, format d} refuses",
    "AdapterTargetBinding {target r, weight_key r, rank o, alpha o} refuses",
    "AdapterProvenance {producer r, source o, revision o} refuses",
    "AdapterCacheContract {max_entries d, eviction d} refuses",
    "AdapterPlanningContract {bucket_by_adapter_set d, stable_buffers d, invalidate_capture_on_eviction d} refuses",
    "LoraTargetManifest {targets r} refuses",
    "LoraTargetDescriptor {id r, component r, initializer r, layer_index o, node_name r, output_name r, "
    "activation_dtype r, input_features r, output_features r, rank o, alpha o, output_slice o, graph_inputs o} "
    "refuses",
    "LoraTargetSlice {role r, offset r, width r, rank o, alpha o} refuses",
    "LoraGraphInputBinding {a r, b r, scale o} refuses",
    // Workflow.
    "PipelineSpec {workflow r} refuses",
    "WorkflowSpecWire {manifest r, inputs d, outputs d, publication_mode d, components r, state d, effects d, "
    "serving o, steps r} refuses",
    "WorkflowManifest {adapter_abis d} refuses",
    "WorkflowInput {contract r, role r, source r, required d, default o, present_as o, externally_suppliable d} "
    "refuses",
    "WorkflowOutputWire {contract r, role r, family d, value_range o, stage r, media o} refuses",
    "MediaOutputContract {container r, encoding r, sample_rate_hz o, source_sample_rate_hz o, channels o, "
    "delivery d} refuses",
    "WorkflowStateCell {contract r, class d, scope r, initializer r, recurrence r, management d, "
    "release_boundary o, service_group o, session o} refuses",
    "WorkflowComponent {implementation r, ports d, contract o, application_overridable d, effects d, row_scope o, "
    "cache_affects_state d, batch_capacity o} refuses",
    "ComponentPorts {inputs d, outputs d, roles d} refuses",
    "ComponentContract {id r, version r, equivalence d, bindings d, parameters d} refuses",
    "ComponentRowScope {axis r, stateful d} refuses",
    "ComponentBatchCapacity {uniform_dimensions d, budgets d} refuses",
    "CapacityBudget {dimensions r, max_total r} refuses",
    "EffectContract {retry r, speculation_safety d} refuses",
    "ServingServiceContract {active r, done r, accepted_len o, state_service r} refuses",
    "StateServiceContract {groups d} refuses",
    "SessionLeaseContract {policy d, ttl_seconds o, optimistic_metadata_version d, continuation o} refuses",
    "StateGroupContract {kind r, properties o, sequence_axis o, layout r, logical_lengths o, aliasing d, update o, "
    "total_length o, reuse d, capabilities d, checkpoint o, ports d} refuses",
    "StateReuse {prefix_reusable d, evictable_prefix d} refuses",
    "StateGroupCapabilities {rollback_positions o, snapshot d, fork d, cascade d} refuses",
    "StatePortAlias {input r, output o, access d, role o, layer o} refuses",
    "StateCheckpointContract {adapter r, version r} refuses",
    "WorkflowCarry {cell r, initial o, next r} refuses",
    "WorkflowLoopIteration {value r, contract r} refuses",
    "WorkflowBranchOutput {cases r, default o} refuses",
    // Package, generation and profiles.
    "PackageFacts {tokenizer o, constraint_languages d, tool_protocol o} refuses",
    "TokenizerFacts {algorithm o, vocab_size o, byte_level d, artifacts d, special_tokens o} refuses",
    "TokenizerArtifact {location r} refuses",
    "TokenFacts {pad_token_id o, bos_token_id o, eos_token_id d, sep_token_id o, decoder_start_token_id o, "
    "image_token_id o, video_token_id o, audio_token_id o, vision_start_token_id o} refuses",
    "ToolProtocolDeclaration {identity r, version r} refuses",
    "ConstraintLanguageFacts {dialect r, version r, component r} refuses",
    "GenerationContract {defaults o, overrides d} refuses",
    "GenerationOverride {input r, constraint o} refuses",
    "GenerationOverrideConstraint {minimum o, maximum o} refuses",
    "TaskProfile {kind r, version r, requirement d, outputs d, pooling o, decoding o, generation_affecting d} refuses",
    "PoolingSpec {kind r, axis r, normalize d} refuses",
    "SequenceDecodingSpec {kind r, blank_id o, collapse_repeats d, time_axis r, class_axis r, lengths o, "
    "vocabulary o} refuses",
    "DecodingVocabulary {source r, size o, word_delimiter o, ignored_tokens d, tokens d} refuses",
    // Preprocessing.
    "PreprocessingSpec {image o, video o, audio o} skips",
    "VisionPreprocessingProgram {transforms d, outputs r} skips",
    "VisionOutputBinding {source r, name r, content r, dtype r, contract o, pad_value o, optional o} skips",
    "VisionTransform {op r, inputs o, outputs o, size o, mode o, interpolation o, min_pixels o, max_pixels o, "
    "size_multiple o, max_patches o, pooling_kernel_size o, scale o, mean o, std o, tile_size o, max_tiles o, "
    "include_thumbnail o, thumbnail_order o, thumbnail_interpolation o, canvas_pad_value o, mask_patch_size o, "
    "patch_size o, temporal_patch_size o, merge_size o, channel_order o, temporal_order o, patch_order o, "
    "coordinate_order o, flatten o, pad_value o, target_length o, fps o, num_frames o, frame_stride o} skips",
    "AudioPreprocessingProgram {transforms d, outputs r} skips",
    "AudioTransform {op r, inputs o, outputs o, sample_rate o, channels o, epsilon o, scale o, mode o, pad_value o, "
    "target_length o, num_mel_bins o, n_fft o, hop_length o, win_length o, window o, mel_scale o} skips",
    "AudioOutputBinding {name r, source r, content r, dtype r, contract o, pad_value o, optional o} skips",
    "VisionSizeSpec::Dimensions {width r, height r} skips, mapping only",
    // KV layouts.
    "KvStrideDescriptor {strides r, reservation_offset_elements d, reservation_seq_slots o} skips",
    "KvAxisStrides {batch d, head d, seq d, head_dim d} skips",
    // Speculative records.
    "SpeculativeContract {identity r, version r, proposer r, target r, proposal_execution d, port_bindings d, "
    "target_port_bindings d, shared_state d, shared_weights d, vocabulary r, max_proposal_width r, "
    "distribution_preserving d, verification r, rollback_state d} refuses",
    "SpeculativeVerification {target_output r, accepted_path r, probabilities o} refuses",
    "SpeculativeProbabilityOutputs {proposal r, target r} refuses",
    "SpeculativeValueRef {component r, output r} refuses",
    "SpeculativeInitializerRef {component r, initializer r} refuses",
    "SpeculativeRecurrenceBinding {state r, input r, output r} refuses",
    "TokenEmbeddingSource {component r, table r, scale o} refuses",
    "MtpSharedWeights {embedding r, lm_head r} refuses",
    "DFlashConditioning {sources r, proposer_input r, combination r} refuses",
    "DFlashBlockLayout {noise_embeddings_input r, masked_positions_input r, position_ids_input r, "
    "attention_mask_input r, anchor_position r, first_candidate_position r, mask_token_id r} refuses",
    "DFlashOutputs {candidate_tokens r, proposal_probabilities o, verifier_logits r} refuses",
    "DFlashSharedWeights {input_embedding r, output_projection r} refuses",
    "DFlashOutputProjection {component r, initializer r, proposer_input r, layout r} refuses",
    "DFlashSelectorContract {selected_tokens_output r, candidate_ids_output r, conditional_probabilities_output o, "
    "top_k r, rank r} refuses",
    "DFlashConvolutionContract {kernel_size r, group_size r, first_position_reads_anchor r} refuses",
    // Tagged enums: tags in order, then each body.
    "internally tagged enum BatchLayout [shared, request_aligned, request_expanded, token_packed, "
    "runtime_sequence_state]; BatchLayout::RequestAligned {axis r} refuses; BatchLayout::RequestExpanded {axis r, "
    "factor r} refuses; BatchLayout::TokenPacked {axis r, levels r} refuses",
    "internally tagged enum SemanticInputRole [runtime, opaque]; SemanticInputRole::Runtime {version r, role r} "
    "refuses",
    "internally tagged enum WorkflowInputSource [request, application, literal, artifact]; "
    "WorkflowInputSource::Application {name r} refuses; WorkflowInputSource::Artifact {path r} refuses",
    "internally tagged enum WorkflowOutputFamily [materialized, events, revisions]; WorkflowOutputFamily::Revisions "
    "{version r} refuses",
    "internally tagged enum ComponentImplementation [onnx, adapter, binding]; ComponentImplementation::Onnx "
    "{artifact r} refuses; ComponentImplementation::Adapter {abi r, version r, artifact o} refuses",
    "internally tagged enum ShapeRecurrence [invariant, growing, bounded]; ShapeRecurrence::Growing {axis r, "
    "increment r, max r} refuses; ShapeRecurrence::Bounded {axis r, max r} refuses",
    "internally tagged enum StateUpdateWire [append, replace, indexed_scatter]; StateUpdateWire::Append {} refuses; "
    "StateUpdateWire::Replace {} refuses; StateUpdateWire::IndexedScatter {write_indices r, capacity r, "
    "write_indices_ports d, kv_length_ports d} refuses",
    "internally tagged enum SessionContinuation [prompt_prefix]; SessionContinuation::PromptPrefix {prompt_input r, "
    "tokens_output r} refuses",
    "internally tagged enum StateGroupProperties [compressed_attention]; StateGroupProperties::CompressedAttention "
    "{ratio r, record_format r, recurrence d} refuses",
    "internally tagged enum SpeculationSafety [none, clonable, rewindable]; SpeculationSafety::Rewindable "
    "{max_depth r} refuses",
    "internally tagged enum WorkflowStep [sequence, invoke, loop, branch, emit]; WorkflowStep::Sequence {steps r} "
    "refuses; WorkflowStep::Invoke {component r, inputs d, outputs d} refuses; WorkflowStep::Loop {setup d, steps r, "
    "continue_when r, max_iterations r, termination d, iteration o, carried d} refuses; WorkflowStep::Branch "
    "{predicate r, cases r, default o, outputs d} refuses; WorkflowStep::Emit {value d, when o, valid_length o, "
    "output r, stream o, mode r, axis o} refuses",
    "internally tagged enum SpeculativeProposalExecution [block, dflash_flat_block, chained, mtp, candidate_tree]; "
    "SpeculativeProposalExecution::DflashFlatBlock {version r, conditioning r, block r, outputs r, shared_weights r, "
    "draft_private_state d, accepted_prefix_state r, structure r} refuses; SpeculativeProposalExecution::Chained "
    "{token_embedding_input r, logits_output r, recurrent d, folded_carry_output o, folded_carry_seed o, "
    "token_embedding o} refuses; SpeculativeProposalExecution::Mtp {target_hidden r, target_hidden_input r, "
    "token_embedding_input r, hidden_output r, hidden_layout d, hidden_size r, hc_mult d, state_output o, weights r, "
    "state d} refuses; SpeculativeProposalExecution::CandidateTree {candidate_tokens r, topology r} refuses",
    "internally tagged enum DFlashStateCommit [sequence, prefix_snapshots]; DFlashStateCommit::Sequence {source r} "
    "refuses; DFlashStateCommit::PrefixSnapshots {source r, axis r} refuses",
    "internally tagged enum DFlashStructure [base, selector_convolution_v1]; DFlashStructure::SelectorConvolutionV1 "
    "{selector r, convolution r} refuses",
    "internally tagged enum MtpProposalState [proposal_local, accepted_prefix]; MtpProposalState::AcceptedPrefix "
    "{recurrent d} refuses",
    "internally tagged enum CandidateTreeTopology [parent_indices, ancestor_mask]; CandidateTreeTopology::ParentIndices "
    "{output r} refuses; CandidateTreeTopology::AncestorMask {output r} refuses",
    "internally tagged enum DFlashFeatureCombination [concatenate]; DFlashFeatureCombination::Concatenate {axis r} "
    "refuses",
    "internally tagged enum SpeculativeAcceptedPath [runtime, component]; SpeculativeAcceptedPath::Runtime "
    "{binding r} refuses; SpeculativeAcceptedPath::Component {value r} refuses",
    "internally tagged enum SpeculativeVocabulary [identical, subset, mapped]; SpeculativeVocabulary::Subset "
    "{proposer_vocab_size r} refuses; SpeculativeVocabulary::Mapped {artifact r} refuses",
    // String enums.
    "SequenceLengthScalarBroadcast [unit_batch]",
    "AdapterScaleEncoding [alpha_over_rank, baked]",
    "AdapterWeightFormat [json, ort_genai, bq_peft, safetensors]",
    "AdapterDiscoveryFallback [disabled, tooling_only]",
    "AdapterEvictionPolicy [lru]",
    "RuntimeInputRole [prompt_text, prompt_tokens, negative_prompt_text, negative_prompt_tokens, media, "
    "max_iterations, max_output_tokens, eos_token_ids, eos_token_lengths, seed, guidance_scale, width, height, "
    "denoising_strength, sampling_temperature, sampling_top_k, sampling_top_p, sampling_min_p, constraint, "
    "session_id, row_selection, adapter_segments, adapter_counts, adapter_scales, adapter_active]",
    "WorkflowOutputRole [tokens, text, image, video, audio, tensor, event]",
    "PixelValueRange [zero_to_one, negative_one_to_one, zero_to_255]",
    "OutputStage [pre_adapter, post_adapter]",
    "MediaContainer [raw, wav]",
    "MediaEncoding [pcm_s16_le, pcm_f32_le]",
    "MediaDelivery [buffered, streaming]",
    "SessionMutationPolicy [exclusive, copy_on_write]",
    "WorkflowStateClass [semantic, advisory]",
    "WorkflowStateScope [invocation, session]",
    "StateManagement [workflow, runtime, external]",
    "StateReleaseBoundary [invocation, session, row]",
    "PortRole [token_ids, inputs_embeds, attention_mask, position_ids, logits, hidden_states, encoder_hidden_states, "
    "audio_features]",
    "EquivalenceClass [bitwise, distribution_preserving, semantic]",
    "StateKind [full_attention, sliding_attention, multi_latent_attention, compressed_attention, recurrent, "
    "cross_attention, encoder]",
    "StateAliasing [permitted, required, forbidden]",
    "StatePortAccess [read_write, read_only]",
    "StatePortRole [key, value, combined, compressed_kv, compression_carry, index_key, index_carry]",
    "CompressionRatio [ratio4, ratio128]",
    "CompressedRecordFormat [f32, fp8_e4m3_block64, fp4_e2m1_block32]",
    "CompressionRecurrence [standard, multi_token_prediction]",
    "EffectRetryClass [pure, idempotent, transactional, non_retryable]",
    "WorkflowLoopTermination [predicate, generation_eos]",
    "WorkflowEmitMode [replace, append, event, retract, finalize]",
    "WorkflowPublicationMode [commit_only, provisional_revisions]",
    "ProfileRequirement [required, ignorable]",
    "PoolingKind [mean, max, cls, last_token]",
    "DFlashProjectionLayout [hidden_vocabulary, vocabulary_hidden]",
    "MtpHiddenLayout [bsh, bshc]",
    "KvNamedLayout [head_major_bnsh, seq_major_bsnh]",
    "KvStrideDim [kv_heads, seq_capacity, head_dim]",
    "OwnershipExtent [preserved, produced]",
    // The legacy configuration and the decoder ABI declaration (JSON only).
    "BrightfoldModelConfig {speculator_config o} skips",
    "SpeculatorConfig {proposal_type r, num_speculative_tokens d, verifier o, model o, io o, backbone_hidden_size o, "
    "vocab_size o, projected_state_output o, logits_output o, input_embedding o, shared_kv d, target_hidden_output o, "
    "target_hidden_layout o, target_hidden_size o, hc_mult o, mtp_hidden_output o, mtp_state_output o, kv_mode o, "
    "embedding o, lm_head o} skips",
    "SpeculatorVerifier {name_or_path p, architectures d} skips",
    "MtpTargetInitializer {source r, name r} skips",
    "SharedKvGroup {name r, target_layers d, key_input o, value_input o, target_key_input o, target_value_input o} "
    "skips",
    "DecoderAbi {sequence_source o, kv_ownership o, kv_layout o, token_input o, inputs_embeds_input o, "
    "attention_mask_input o, position_ids_input o, logits_output o, hidden_output o, kv_inputs o, kv_outputs o, "
    "aliasing o, encoder_hidden_states_input o, audio_features_input o, cross_kv_inputs o, cross_kv_outputs o, "
    "state_pairs o, optional_inputs d, static_cache o} refuses",
    "StaticCacheIoSpec {write_indices_input r, kv_sequence_length_input r, key_cache_inputs r, value_cache_inputs r, "
    "key_cache_outputs r, value_cache_outputs r} skips",
    "OptionalInputSpec {presence r, absent r} skips",
    "AbsentInputSpec {kind r, shape r} skips",
    "LoopStatePair {input r, output r, init o, update o} skips",
    "SequenceInputKind [token_ids, inputs_embeds]",
    "KvOwnership [owned, shared]",
    "AbsentInputKind [zeros]",
    "SpeculatorHiddenLayout [BSH, BSHC]",
    "SpeculatorKvMode [proposal_local, accepted_prefix]",
    "MtpTargetInitializerSource [target_initializer]",
};

// The name a line describes: the text before " {", " [" (or after "internally tagged enum ").
std::string name_of(std::string line) {
  // rfind starting at position 0 matches only at the very start, so a tagged-enum entry is keyed
  // by the enum name alone. Records, string enums and tagged enums therefore share one key space,
  // and two of them with the same name trip the duplicate checks in the test.
  const std::string tagged = "internally tagged enum ";
  // line is taken by value, so dropping the prefix changes only the local copy. For example,
  // "internally tagged enum BatchLayout [shared, ...]" becomes "BatchLayout [shared, ...]".
  if (line.rfind(tagged, 0) == 0) line = line.substr(tagged.size());
  // The key ends at the first space, not at a brace or bracket. "AdapterScaleEncoding
  // [alpha_over_rank, baked]" gives AdapterScaleEncoding, and the Dimensions entry keeps its
  // qualified name VisionSizeSpec::Dimensions. A line with no space is returned whole, because
  // find_first_of yields npos and substr then takes everything.
  return line.substr(0, line.find_first_of(" "));
}

}  // namespace

// The table and the built descriptions are both indexed by name and then compared in both
// directions. Every table entry needs a description with an identical line, and every description
// needs a table entry. A type described but not listed here fails the test just as a listed type
// without a description does.
TEST(Conformance, EveryDescriptionMatchesTheKeyLists) {
  // std::map keeps names sorted, so the missing-description and mismatch failures below are
  // reported in alphabetical order of name, not in table order.
  std::map<std::string, std::string> expected;
  // emplace leaves the map unchanged and sets second to false when the name is already present.
  // ASSERT_TRUE then ends the test at once; otherwise the second line would be dropped silently
  // and only the first would be compared below.
  for (const char* e : kExpected) ASSERT_TRUE(expected.emplace(name_of(e), e).second) << "listed twice: " << e;
  // Keyed the same way as expected, through name_of, so a summary and a table entry meet only when
  // their leading names agree.
  std::map<std::string, std::string> built;
  // Each summary is handed to name_of, which takes a std::string, and is also stored as the map
  // value. The loop therefore needs only an iterable of values convertible to std::string.
  for (const auto& s : vantro::metadata::description_summaries()) {
    // A repeated summary name is fatal for the same reason as in the table. emplace keeps the
    // first line, and the message prints the rejected one.
    ASSERT_TRUE(built.emplace(name_of(s), s).second) << "described twice: " << s;
  }
  // Walks every table entry in name order and looks it up among the built summaries by that name.
  for (const auto& [name, line] : expected) {
    auto it = built.find(name);
    // A missing description is recorded as a non-fatal failure, so a single run reports every
    // absent type instead of stopping at the first.
    if (it == built.end()) {
      ADD_FAILURE() << "no description for " << name;
      // continue is required: without it, the comparison below would read it->second through the
      // end iterator.
      continue;
    }
    // Whole-line equality catches any drift in one comparison, and gtest prints both strings. A
    // reordered key, a changed presence letter, a renamed or reordered tag, an extra or dropped
    // key, or a different trailing word all show up as a mismatch.
    EXPECT_EQ(it->second, line);
  }
  // The reverse direction needs only a presence test, since every name found in both maps already
  // had its lines compared above. A summary whose name is missing from the table is reported with
  // its full line.
  for (const auto& [name, line] : built) EXPECT_TRUE(expected.count(name)) << "not in the table: " << line;
}
