// Descriptions of the package, generation, profile, preprocessing, speculative and KV-layout
// records.
#include <cfloat>
#include <cmath>

#include "describe.hpp"
#include "vantro/base/try.hpp"

namespace vantro::metadata {

using document::Ctx;
using document::JsonWriter;
using document::ReadError;

// ---- Package facts --------------------------------------------------------------------------------

VANTRO_RECORD(TokenizerArtifact, "TokenizerArtifact").required("location", &R::location) VANTRO_END

VANTRO_RECORD(TokenFacts, "TokenFacts")
    .optional("pad_token_id", &R::pad_token_id)
    .optional("bos_token_id", &R::bos_token_id)
    .defaulted("eos_token_id", &R::eos_token_id, std::vector<TokenId>{})
    .optional("sep_token_id", &R::sep_token_id)
    .optional("decoder_start_token_id", &R::decoder_start_token_id)
    .optional("image_token_id", &R::image_token_id)
    .optional("video_token_id", &R::video_token_id)
    .optional("audio_token_id", &R::audio_token_id)
    .optional("vision_start_token_id", &R::vision_start_token_id) VANTRO_END

VANTRO_RECORD(TokenizerFacts, "TokenizerFacts")
    .optional("algorithm", &R::algorithm)
    .optional("vocab_size", &R::vocab_size)
    .defaulted("byte_level", &R::byte_level, false)
    .defaulted("artifacts", &R::artifacts, std::vector<TokenizerArtifact>{})
    .optional("special_tokens", &R::special_tokens) VANTRO_END

VANTRO_RECORD(ToolProtocolDeclaration, "ToolProtocolDeclaration")
    .required("identity", &R::identity)
    .required("version", &R::version) VANTRO_END

VANTRO_RECORD(ConstraintLanguageFacts, "ConstraintLanguageFacts")
    .required("dialect", &R::dialect)
    .required("version", &R::version)
    .required("component", &R::component) VANTRO_END

VANTRO_RECORD(PackageFacts, "PackageFacts")
    .optional("tokenizer", &R::tokenizer)
    .defaulted("constraint_languages", &R::constraint_languages, std::vector<ConstraintLanguageFacts>{})
    .optional("tool_protocol", &R::tool_protocol) VANTRO_END

// ---- Generation contract and profiles -----------------------------------------------------------------

VANTRO_RECORD(GenerationOverrideConstraint, "GenerationOverrideConstraint")
    .optional("minimum", &R::minimum)
    .optional("maximum", &R::maximum) VANTRO_END

VANTRO_RECORD(GenerationOverride, "GenerationOverride")
    .required("input", &R::input)
    .optional("constraint", &R::constraint) VANTRO_END

VANTRO_RECORD(GenerationContract, "GenerationContract")
    .optional("defaults", &R::defaults)
    .defaulted("overrides", &R::overrides, std::map<std::string, GenerationOverride>{}) VANTRO_END

VANTRO_ENUM(ProfileRequirement, {"required", ProfileRequirement::Required}, {"ignorable", ProfileRequirement::Ignorable})
    VANTRO_END
VANTRO_ENUM(PoolingKind, {"mean", PoolingKind::Mean}, {"max", PoolingKind::Max}, {"cls", PoolingKind::Cls},
            {"last_token", PoolingKind::LastToken}) VANTRO_END

VANTRO_RECORD(PoolingSpec, "PoolingSpec")
    .required("kind", &R::kind)
    .required("axis", &R::axis)
    .defaulted("normalize", &R::normalize, false) VANTRO_END

VANTRO_RECORD(DecodingVocabulary, "DecodingVocabulary")
    .required("source", &R::source)
    .optional("size", &R::size)
    .optional("word_delimiter", &R::word_delimiter)
    .defaulted("ignored_tokens", &R::ignored_tokens, std::vector<std::string>{})
    .defaulted("tokens", &R::tokens, std::vector<std::string>{}) VANTRO_END

VANTRO_RECORD(SequenceDecodingSpec, "SequenceDecodingSpec")
    .required("kind", &R::kind)
    .optional("blank_id", &R::blank_id)
    .defaulted("collapse_repeats", &R::collapse_repeats, false)
    .required("time_axis", &R::time_axis)
    .required("class_axis", &R::class_axis)
    .optional("lengths", &R::lengths)
    .optional("vocabulary", &R::vocabulary) VANTRO_END

VANTRO_RECORD(TaskProfile, "TaskProfile")
    .required("kind", &R::kind)
    .required("version", &R::version)
    .defaulted("requirement", &R::requirement, ProfileRequirement::Required)
    .defaulted("outputs", &R::outputs, StringMap{})
    .optional("pooling", &R::pooling)
    .optional("decoding", &R::decoding)
    .defaulted("generation_affecting", &R::generation_affecting, false) VANTRO_END

// ---- Preprocessing programs ----------------------------------------------------------------------------

const RecordSchema<VisionDimensions>& document_description(std::type_identity<VisionDimensions>) {
  // VisionDimensions is written out by hand instead of through VANTRO_RECORD because its
  // description comes from variant_body. That call names it the "Dimensions" body of
  // "VisionSizeSpec" rather than a standalone record, which the macro's plain RecordSchema
  // constructor cannot express. Width and height are both required, and skip_unknown and
  // mapping_only are applied on top.
  static const auto d = RecordSchema<VisionDimensions>::variant_body("VisionSizeSpec", "Dimensions")
                            .required("width", &VisionDimensions::width)
                            .required("height", &VisionDimensions::height)
                            .skip_unknown()
                            .mapping_only();
  // Like the macro-built descriptions, this schema is a function-local static. It is built once on
  // the first call, with the thread-safe initialisation that C++ guarantees for such statics.
  // Every later call returns a reference to that same object.
  return d;
}

// One flat record serves every vision op. Only op is required, and each op-specific parameter is
// an optional key, so nothing in this description ties a parameter to a particular op or checks
// that an op carries the keys it needs. skip_unknown appears on the preprocessing and KV-layout
// records and on the dimensions body, but not on the package, profile or speculative records.
VANTRO_RECORD(VisionTransform, "VisionTransform")
    .required("op", &R::op)
    .optional("inputs", &R::inputs)
    .optional("outputs", &R::outputs)
    .optional("size", &R::size)
    .optional("mode", &R::mode)
    .optional("interpolation", &R::interpolation)
    .optional("min_pixels", &R::min_pixels)
    .optional("max_pixels", &R::max_pixels)
    .optional("size_multiple", &R::size_multiple)
    .optional("max_patches", &R::max_patches)
    .optional("pooling_kernel_size", &R::pooling_kernel_size)
    .optional("scale", &R::scale)
    .optional("mean", &R::mean)
    .optional("std", &R::std)
    .optional("tile_size", &R::tile_size)
    .optional("max_tiles", &R::max_tiles)
    .optional("include_thumbnail", &R::include_thumbnail)
    .optional("thumbnail_order", &R::thumbnail_order)
    .optional("thumbnail_interpolation", &R::thumbnail_interpolation)
    .optional("canvas_pad_value", &R::canvas_pad_value)
    .optional("mask_patch_size", &R::mask_patch_size)
    .optional("patch_size", &R::patch_size)
    .optional("temporal_patch_size", &R::temporal_patch_size)
    .optional("merge_size", &R::merge_size)
    .optional("channel_order", &R::channel_order)
    .optional("temporal_order", &R::temporal_order)
    .optional("patch_order", &R::patch_order)
    .optional("coordinate_order", &R::coordinate_order)
    .optional("flatten", &R::flatten)
    .optional("pad_value", &R::pad_value)
    .optional("target_length", &R::target_length)
    .optional("fps", &R::fps)
    .optional("num_frames", &R::num_frames)
    .optional("frame_stride", &R::frame_stride)
    .skip_unknown() VANTRO_END

VANTRO_RECORD(VisionOutputBinding, "VisionOutputBinding")
    .required("source", &R::source)
    .required("name", &R::name)
    .required("content", &R::content)
    .required("dtype", &R::dtype)
    .optional("contract", &R::contract)
    .optional("pad_value", &R::pad_value)
    .optional("optional", &R::optional)
    .skip_unknown() VANTRO_END

VANTRO_RECORD(VisionPreprocessingProgram, "VisionPreprocessingProgram")
    .defaulted("transforms", &R::transforms, std::vector<VisionTransform>{})
    .required("outputs", &R::outputs)
    .skip_unknown() VANTRO_END

VANTRO_RECORD(AudioTransform, "AudioTransform")
    .required("op", &R::op)
    .optional("inputs", &R::inputs)
    .optional("outputs", &R::outputs)
    .optional("sample_rate", &R::sample_rate)
    .optional("channels", &R::channels)
    .optional("epsilon", &R::epsilon)
    .optional("scale", &R::scale)
    .optional("mode", &R::mode)
    .optional("pad_value", &R::pad_value)
    .optional("target_length", &R::target_length)
    .optional("num_mel_bins", &R::num_mel_bins)
    .optional("n_fft", &R::n_fft)
    .optional("hop_length", &R::hop_length)
    .optional("win_length", &R::win_length)
    .optional("window", &R::window)
    .optional("mel_scale", &R::mel_scale)
    .skip_unknown() VANTRO_END

VANTRO_RECORD(AudioOutputBinding, "AudioOutputBinding")
    .required("name", &R::name)
    .required("source", &R::source)
    .required("content", &R::content)
    .required("dtype", &R::dtype)
    .optional("contract", &R::contract)
    .optional("pad_value", &R::pad_value)
    .optional("optional", &R::optional)
    .skip_unknown() VANTRO_END

VANTRO_RECORD(AudioPreprocessingProgram, "AudioPreprocessingProgram")
    .defaulted("transforms", &R::transforms, std::vector<AudioTransform>{})
    .required("outputs", &R::outputs)
    .skip_unknown() VANTRO_END

VANTRO_RECORD(PreprocessingSpec, "PreprocessingSpec")
    .optional("image", &R::image)
    .optional("video", &R::video)
    .optional("audio", &R::audio)
    .skip_unknown() VANTRO_END

// ---- Speculative records ----------------------------------------------------------------------------------

VANTRO_RECORD(SpeculativeValueRef, "SpeculativeValueRef")
    .required("component", &R::component)
    .required("output", &R::output) VANTRO_END

VANTRO_RECORD(SpeculativeInitializerRef, "SpeculativeInitializerRef")
    .required("component", &R::component)
    .required("initializer", &R::initializer) VANTRO_END

VANTRO_RECORD(SpeculativeRecurrenceBinding, "SpeculativeRecurrenceBinding")
    .required("state", &R::state)
    .required("input", &R::input)
    .required("output", &R::output) VANTRO_END

namespace {
// An f32 beyond the 32-bit range is refused rather than held as an infinity.
std::expected<void, ReadError> read_scale(Ctx& c, TokenEmbeddingSource& r) {
  // take_absent reports whether the scale key is missing. If that check itself fails, its error is
  // returned as is, before any value is read.
  auto absent = c.src.take_absent();
  if (!absent) return std::unexpected(std::move(absent.error()));
  // An absent key clears scale, so a record read over an earlier value keeps no stale scale.
  if (*absent) {
    r.scale.reset();
    return {};
  }
  // The value is read under the "f32" type name; a failed read leaves through VANTRO_TRY_ASSIGN
  // with its error.
  VANTRO_TRY_ASSIGN(auto v, document::read_float(c, "f32"));
  // Only finite values past FLT_MAX (about 3.4e38) are refused. For example, 1e39 fails here,
  // while 3e38 passes and narrows to the nearest float. A value that is already infinite or NaN is
  // not caught by this test and reaches the cast unchanged.
  if (std::isfinite(v) && std::fabs(v) > static_cast<double>(FLT_MAX)) {
    // The message gives the value as the source's syntax would spell it, together with the
    // expected "f32" type. locate_last is applied to the error before it is returned.
    ReadError e = c.src.error(
        document::msg::invalid_value(document::msg::describe_float(v, c.src.syntax()), "f32"));
    c.src.locate_last(e);
    return std::unexpected(std::move(e));
  }
  // The check above keeps a finite v within float range, so narrowing a finite input cannot
  // produce an infinity here.
  r.scale = static_cast<float>(v);
  return {};
}
}  // namespace

// component and table are required. scale uses a custom field instead of optional so that
// read_scale can apply its f32 range check. The four callbacks are, in order: the reader, a reset
// that clears scale, a writer, and a presence test. The writer dereferences scale, so it requires
// scale to hold a value, which is exactly what the presence test reports.
VANTRO_RECORD(TokenEmbeddingSource, "TokenEmbeddingSource")
    .required("component", &R::component)
    .required("table", &R::table)
    .custom(
        "scale", Presence::Optional, read_scale, [](TokenEmbeddingSource& r) { r.scale.reset(); },
        [](JsonWriter& w, const TokenEmbeddingSource& r) { document::write_value(w, *r.scale); },
        [](const TokenEmbeddingSource& r) { return r.scale.has_value(); }) VANTRO_END

VANTRO_RECORD(MtpSharedWeights, "MtpSharedWeights")
    .required("embedding", &R::embedding)
    .required("lm_head", &R::lm_head) VANTRO_END

VANTRO_TAGGED(DFlashFeatureCombination, "DFlashFeatureCombination")
    .body<ConcatenateFeatures>("concatenate", "Concatenate",
                               [](RecordSchema<ConcatenateFeatures>& b) {
                                 // A concatenate combination carries one required axis. Here and
                                 // in every body below, the snake_case string is the tag and the
                                 // CamelCase string is the body's name.
                                 b.required("axis", &ConcatenateFeatures::axis);
                               }) VANTRO_END

VANTRO_ENUM(DFlashProjectionLayout, {"hidden_vocabulary", DFlashProjectionLayout::HiddenVocabulary},
            {"vocabulary_hidden", DFlashProjectionLayout::VocabularyHidden}) VANTRO_END
VANTRO_ENUM(MtpHiddenLayout, {"bsh", MtpHiddenLayout::Bsh}, {"bshc", MtpHiddenLayout::Bshc}) VANTRO_END

VANTRO_RECORD(DFlashConditioning, "DFlashConditioning")
    .required("sources", &R::sources)
    .required("proposer_input", &R::proposer_input)
    .required("combination", &R::combination) VANTRO_END

VANTRO_RECORD(DFlashBlockLayout, "DFlashBlockLayout")
    .required("noise_embeddings_input", &R::noise_embeddings_input)
    .required("masked_positions_input", &R::masked_positions_input)
    .required("position_ids_input", &R::position_ids_input)
    .required("attention_mask_input", &R::attention_mask_input)
    .required("anchor_position", &R::anchor_position)
    .required("first_candidate_position", &R::first_candidate_position)
    .required("mask_token_id", &R::mask_token_id) VANTRO_END

VANTRO_RECORD(DFlashOutputs, "DFlashOutputs")
    .required("candidate_tokens", &R::candidate_tokens)
    .optional("proposal_probabilities", &R::proposal_probabilities)
    .required("verifier_logits", &R::verifier_logits) VANTRO_END

VANTRO_RECORD(DFlashOutputProjection, "DFlashOutputProjection")
    .required("component", &R::component)
    .required("initializer", &R::initializer)
    .required("proposer_input", &R::proposer_input)
    .required("layout", &R::layout) VANTRO_END

VANTRO_RECORD(DFlashSharedWeights, "DFlashSharedWeights")
    .required("input_embedding", &R::input_embedding)
    .required("output_projection", &R::output_projection) VANTRO_END

VANTRO_RECORD(DFlashSelectorContract, "DFlashSelectorContract")
    .required("selected_tokens_output", &R::selected_tokens_output)
    .required("candidate_ids_output", &R::candidate_ids_output)
    .optional("conditional_probabilities_output", &R::conditional_probabilities_output)
    .required("top_k", &R::top_k)
    .required("rank", &R::rank) VANTRO_END

VANTRO_RECORD(DFlashConvolutionContract, "DFlashConvolutionContract")
    .required("kernel_size", &R::kernel_size)
    .required("group_size", &R::group_size)
    .required("first_position_reads_anchor", &R::first_position_reads_anchor) VANTRO_END

VANTRO_TAGGED(DFlashStateCommit, "DFlashStateCommit")
    .body<SequenceCommit>("sequence", "Sequence",
                          [](RecordSchema<SequenceCommit>& b) { b.required("source", &SequenceCommit::source); })
    .body<PrefixSnapshotsCommit>("prefix_snapshots", "PrefixSnapshots",
                                 [](RecordSchema<PrefixSnapshotsCommit>& b) {
                                   // Sequence commits need only a source, while prefix-snapshot
                                   // commits require both a source and an axis. Neither form has a
                                   // defaulted key, so a document must give every listed field for
                                   // the tag it picks.
                                   b.required("source", &PrefixSnapshotsCommit::source)
                                       .required("axis", &PrefixSnapshotsCommit::axis);
                                 }) VANTRO_END

VANTRO_TAGGED(DFlashStructure, "DFlashStructure")
    .unit<BaseStructure>("base")
    .body<SelectorConvolutionV1>("selector_convolution_v1", "SelectorConvolutionV1",
                                 [](RecordSchema<SelectorConvolutionV1>& b) {
                                   // "base" is a unit tag with no fields of its own. Choosing
                                   // selector_convolution_v1 requires both the selector and the
                                   // convolution contracts, and neither has a default.
                                   b.required("selector", &SelectorConvolutionV1::selector)
                                       .required("convolution", &SelectorConvolutionV1::convolution);
                                 }) VANTRO_END

VANTRO_TAGGED(MtpProposalState, "MtpProposalState")
    .unit<ProposalLocalState>("proposal_local")
    .body<AcceptedPrefixState>("accepted_prefix", "AcceptedPrefix",
                               [](RecordSchema<AcceptedPrefixState>& b) {
                                 // A proposal_local state has no fields. An accepted_prefix state
                                 // may leave out recurrent, which then reads as an empty list of
                                 // recurrence bindings.
                                 b.defaulted("recurrent", &AcceptedPrefixState::recurrent,
                                             std::vector<SpeculativeRecurrenceBinding>{});
                               }) VANTRO_END

VANTRO_TAGGED(CandidateTreeTopology, "CandidateTreeTopology")
    .body<ParentIndicesTopology>("parent_indices", "ParentIndices",
                                 [](RecordSchema<ParentIndicesTopology>& b) {
                                   // Each topology carries just one required output name, so only
                                   // the tag tells the two forms apart.
                                   b.required("output", &ParentIndicesTopology::output);
                                 })
    .body<AncestorMaskTopology>("ancestor_mask", "AncestorMask",
                                [](RecordSchema<AncestorMaskTopology>& b) {
                                  // Same shape as parent_indices; a document picks exactly one of
                                  // the two tags.
                                  b.required("output", &AncestorMaskTopology::output);
                                }) VANTRO_END

VANTRO_TAGGED(SpeculativeProposalExecution, "SpeculativeProposalExecution")
    .unit<BlockProposal>("block")
    .body<DflashFlatBlockProposal>(
        "dflash_flat_block", "DflashFlatBlock",
        [](RecordSchema<DflashFlatBlockProposal>& b) {
          using P = DflashFlatBlockProposal;
          // Every DflashFlatBlock field except draft_private_state is required. That field falls
          // back to an empty set, so a block proposal with no draft-only state can leave the key
          // out. conditioning, block, outputs, shared_weights and structure are the DFlash records
          // and tagged forms described above.
          b.required("version", &P::version)
              .required("conditioning", &P::conditioning)
              .required("block", &P::block)
              .required("outputs", &P::outputs)
              .required("shared_weights", &P::shared_weights)
              .defaulted("draft_private_state", &P::draft_private_state, std::set<std::string>{})
              .required("accepted_prefix_state", &P::accepted_prefix_state)
              .required("structure", &P::structure);
        })
    .body<ChainedProposal>("chained", "Chained",
                           [](RecordSchema<ChainedProposal>& b) {
                             using P = ChainedProposal;
                             // A chained proposal needs only its token embedding input and logits
                             // output. recurrent falls back to no bindings. The folded-carry
                             // output, its seed and the token embedding may each be absent
                             // independently, since nothing here requires them to appear together.
                             b.required("token_embedding_input", &P::token_embedding_input)
                                 .required("logits_output", &P::logits_output)
                                 .defaulted("recurrent", &P::recurrent, std::vector<SpeculativeRecurrenceBinding>{})
                                 .optional("folded_carry_output", &P::folded_carry_output)
                                 .optional("folded_carry_seed", &P::folded_carry_seed)
                                 .optional("token_embedding", &P::token_embedding);
                           })
    .body<MtpProposal>("mtp", "Mtp",
                       [](RecordSchema<MtpProposal>& b) {
                         using P = MtpProposal;
                         // Six keys are required: target_hidden, the three port names, hidden_size
                         // and weights. hidden_layout falls back to Bsh (spelled "bsh"; the only
                         // other choice is "bshc"), hc_mult falls back to 1, and state falls back
                         // to a default-constructed MtpProposalState. state_output may be absent.
                         // So a document giving only the six required keys reads with layout Bsh
                         // and hc_mult 1.
                         b.required("target_hidden", &P::target_hidden)
                             .required("target_hidden_input", &P::target_hidden_input)
                             .required("token_embedding_input", &P::token_embedding_input)
                             .required("hidden_output", &P::hidden_output)
                             .defaulted("hidden_layout", &P::hidden_layout, MtpHiddenLayout::Bsh)
                             .required("hidden_size", &P::hidden_size)
                             .defaulted("hc_mult", &P::hc_mult, std::uint64_t{1})
                             .optional("state_output", &P::state_output)
                             .required("weights", &P::weights)
                             .defaulted("state", &P::state, MtpProposalState{});
                       })
    .body<CandidateTreeProposal>("candidate_tree", "CandidateTree",
                                 [](RecordSchema<CandidateTreeProposal>& b) {
                                   // A candidate tree requires both its candidate tokens and a
                                   // topology. The topology is one of the two tagged forms
                                   // described just above.
                                   b.required("candidate_tokens", &CandidateTreeProposal::candidate_tokens)
                                       .required("topology", &CandidateTreeProposal::topology);
                                 }) VANTRO_END

VANTRO_TAGGED(SpeculativeAcceptedPath, "SpeculativeAcceptedPath")
    .body<RuntimeAcceptedPath>("runtime", "Runtime",
                               [](RecordSchema<RuntimeAcceptedPath>& b) {
                                 // SpeculativeVerification requires accepted_path, so a document
                                 // must pick one of these two tags. runtime requires a binding,
                                 // and component requires a value.
                                 b.required("binding", &RuntimeAcceptedPath::binding);
                               })
    .body<ComponentAcceptedPath>("component", "Component",
                                 [](RecordSchema<ComponentAcceptedPath>& b) {
                                   b.required("value", &ComponentAcceptedPath::value);
                                 }) VANTRO_END

VANTRO_TAGGED(SpeculativeVocabulary, "SpeculativeVocabulary")
    .unit<IdenticalVocabulary>("identical")
    .body<SubsetVocabulary>("subset", "Subset",
                            [](RecordSchema<SubsetVocabulary>& b) {
                              // "identical" carries nothing. A subset vocabulary must state
                              // proposer_vocab_size, and a mapped one must name its artifact.
                              // SpeculativeContract requires vocabulary with no default, so one of
                              // these three tags must always be present.
                              b.required("proposer_vocab_size", &SubsetVocabulary::proposer_vocab_size);
                            })
    .body<MappedVocabulary>("mapped", "Mapped",
                            [](RecordSchema<MappedVocabulary>& b) {
                              b.required("artifact", &MappedVocabulary::artifact);
                            }) VANTRO_END

VANTRO_RECORD(SpeculativeProbabilityOutputs, "SpeculativeProbabilityOutputs")
    .required("proposal", &R::proposal)
    .required("target", &R::target) VANTRO_END

VANTRO_RECORD(SpeculativeVerification, "SpeculativeVerification")
    .required("target_output", &R::target_output)
    .required("accepted_path", &R::accepted_path)
    .optional("probabilities", &R::probabilities) VANTRO_END

VANTRO_RECORD(SpeculativeContract, "SpeculativeContract")
    .required("identity", &R::identity)
    .required("version", &R::version)
    .required("proposer", &R::proposer)
    .required("target", &R::target)
    .defaulted("proposal_execution", &R::proposal_execution, SpeculativeProposalExecution{})
    .defaulted("port_bindings", &R::port_bindings, StringMap{})
    .defaulted("target_port_bindings", &R::target_port_bindings, StringMap{})
    .defaulted("shared_state", &R::shared_state, std::set<std::string>{})
    .defaulted("shared_weights", &R::shared_weights, std::set<SpeculativeInitializerRef>{})
    .required("vocabulary", &R::vocabulary)
    .required("max_proposal_width", &R::max_proposal_width)
    .defaulted("distribution_preserving", &R::distribution_preserving, false)
    .required("verification", &R::verification)
    .defaulted("rollback_state", &R::rollback_state, std::set<std::string>{}) VANTRO_END

// ---- KV layout descriptors ------------------------------------------------------------------------------

VANTRO_ENUM(KvNamedLayout, {"head_major_bnsh", KvNamedLayout::HeadMajorBnsh},
            {"seq_major_bsnh", KvNamedLayout::SeqMajorBsnh}) VANTRO_END
VANTRO_ENUM(KvStrideDim, {"kv_heads", KvStrideDim::KvHeads}, {"seq_capacity", KvStrideDim::SeqCapacity},
            {"head_dim", KvStrideDim::HeadDim}) VANTRO_END

VANTRO_RECORD(KvAxisStrides, "KvAxisStrides")
    .defaulted("batch", &R::batch, std::vector<KvStrideDim>{})
    .defaulted("head", &R::head, std::vector<KvStrideDim>{})
    .defaulted("seq", &R::seq, std::vector<KvStrideDim>{})
    .defaulted("head_dim", &R::head_dim, std::vector<KvStrideDim>{})
    .skip_unknown() VANTRO_END

VANTRO_RECORD(KvStrideDescriptor, "KvStrideDescriptor")
    .required("strides", &R::strides)
    .defaulted("reservation_offset_elements", &R::reservation_offset_elements, std::uint64_t{0})
    .optional("reservation_seq_slots", &R::reservation_seq_slots)
    .skip_unknown() VANTRO_END

}  // namespace vantro::metadata
