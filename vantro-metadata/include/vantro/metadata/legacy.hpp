// The legacy model `config.json` (JSON only): its speculator configuration and the decoder ABI
// declaration with its KV cache layout. Every record skips unknown keys except `DecoderAbi`.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantro/metadata/types.hpp"

namespace vantro::metadata {

// ---- KV cache layout: a named layout or a stride descriptor (untagged) ---------------------------

using KvCacheLayout = std::variant<KvNamedLayout, KvStrideDescriptor>;

// ---- Decoder ABI ------------------------------------------------------------------------------------

enum class SequenceInputKind { TokenIds, InputsEmbeds };
// Records whether the decoder owns its KV tensors or shares them; read from `config.json` as a
// `DecoderAbi` field.
enum class KvOwnership { Owned, Shared };
enum class AbsentInputKind { Zeros };

// Port names of a static-cache decoder: the write-index and KV sequence-length inputs, then key
// and value caches as separate input and output lists; "static_cache" is the state class a
// `DecoderAuthoringError` names when these counts disagree.
struct StaticCacheIoSpec {
  std::string write_indices_input;
  std::string kv_sequence_length_input;
  std::vector<std::string> key_cache_inputs;
  std::vector<std::string> value_cache_inputs;
  std::vector<std::string> key_cache_outputs;
  std::vector<std::string> value_cache_outputs;
  friend bool operator==(const StaticCacheIoSpec&, const StaticCacheIoSpec&) = default;
};
// What to feed a declared optional input when it is not supplied; `Zeros` is the only kind, and
// `shape` may hold symbols or Any as well as fixed extents.
struct AbsentInputSpec {
  AbsentInputKind kind = AbsentInputKind::Zeros;
  std::vector<TensorDimension> shape;
  friend bool operator==(const AbsentInputSpec&, const AbsentInputSpec&) = default;
};
struct OptionalInputSpec {
  std::string presence;  // never empty
  AbsentInputSpec absent;
  friend bool operator==(const OptionalInputSpec&, const OptionalInputSpec&) = default;
};
// One loop-carried state tensor: the graph input that receives it and the output that yields the
// next value; `init` and `update` may each be left unset.
struct LoopStatePair {
  std::string input;
  std::string output;
  std::optional<std::string> init;
  std::optional<std::string> update;
  friend bool operator==(const LoopStatePair&, const LoopStatePair&) = default;
};

// Every port is optional, so a record can describe a token-driven or embeddings-driven decoder,
// with or without KV, cross-attention or static-cache state; defaulted equality compares all
// fields, including the `optional_inputs` table.
struct DecoderAbi {
  // `author_decoder_workflow` refuses a record without a sequence input (`NoSequenceInput`) or one
  // driven by embeddings (`InputsEmbedsDriven`).
  std::optional<SequenceInputKind> sequence_source;
  std::optional<KvOwnership> kv_ownership;
  std::optional<KvCacheLayout> kv_layout;
  std::optional<std::string> token_input;
  std::optional<std::string> inputs_embeds_input;
  std::optional<std::string> attention_mask_input;
  std::optional<std::string> position_ids_input;
  // Without it, workflow authoring stops with `NoLogitsOutput`.
  std::optional<std::string> logits_output;
  std::optional<std::string> hidden_output;
  // With `kv_outputs`, these are checked pair by pair; names that do not pair as interleaved
  // key/value ports give `KvPortsNotInterleaved`, carrying the pair index and both names.
  std::optional<std::vector<std::string>> kv_inputs;
  std::optional<std::vector<std::string>> kv_outputs;
  std::optional<StateAliasing> aliasing;
  std::optional<std::string> encoder_hidden_states_input;
  std::optional<std::string> audio_features_input;
  std::optional<std::vector<std::string>> cross_kv_inputs;
  std::optional<std::vector<std::string>> cross_kv_outputs;
  std::optional<std::vector<LoopStatePair>> state_pairs;
  // A plain map, not an optional: having no optional inputs and having an empty table are the same
  // value.
  std::map<std::string, OptionalInputSpec> optional_inputs;
  std::optional<StaticCacheIoSpec> static_cache;
  friend bool operator==(const DecoderAbi&, const DecoderAbi&) = default;
};

// ---- Speculator configuration -----------------------------------------------------------------------

// The proposal method, matched after ASCII lower-casing; any other text is Unknown, carrying the
// text as written.
struct SpeculatorProposalType {
  // `Unknown` covers any text that lower-cases to none of the other five; `text` then keeps the
  // spelling so it can be shown back.
  enum class Kind { Eagle3, PEagle, Mtp, DFlash, SharedKv, Unknown };
  Kind kind = Kind::Unknown;
  std::string text;  // Unknown: the text as written
  friend bool operator==(const SpeculatorProposalType&, const SpeculatorProposalType&) = default;
};

enum class SpeculatorHiddenLayout { Bsh, Bshc };
enum class SpeculatorKvMode { ProposalLocal, AcceptedPrefix };
enum class MtpTargetInitializerSource { TargetInitializer };

struct SpeculatorVerifier {
  std::optional<std::string> name_or_path;
  std::vector<std::string> architectures;
  friend bool operator==(const SpeculatorVerifier&, const SpeculatorVerifier&) = default;
};
struct MtpTargetInitializer {
  MtpTargetInitializerSource source = MtpTargetInitializerSource::TargetInitializer;
  std::string name;
  friend bool operator==(const MtpTargetInitializer&, const MtpTargetInitializer&) = default;
};
// One named group of KV inputs the speculator takes from the target model, listing the target
// layers it covers; each of the four port names may be left unset.
struct SharedKvGroup {
  std::string name;
  std::vector<std::uint64_t> target_layers;
  std::optional<std::string> key_input;
  std::optional<std::string> value_input;
  std::optional<std::string> target_key_input;
  std::optional<std::string> target_value_input;
  friend bool operator==(const SharedKvGroup&, const SharedKvGroup&) = default;
};
// Mostly optional fields, because each proposal method uses a different subset: `io` is a full
// decoder ABI, and the `mtp_*`, `kv_mode`, `embedding` and `lm_head` fields sit beside the
// hidden-state layout fields.
struct SpeculatorConfig {
  SpeculatorProposalType proposal_type;
  // A default-constructed config proposes 4 tokens per step.
  std::uint64_t num_speculative_tokens = 4;
  std::optional<SpeculatorVerifier> verifier;
  std::optional<std::string> model;
  std::optional<DecoderAbi> io;
  std::optional<std::uint64_t> backbone_hidden_size;
  std::optional<std::uint64_t> vocab_size;
  std::optional<std::string> projected_state_output;
  std::optional<std::string> logits_output;
  std::optional<std::string> input_embedding;
  std::vector<SharedKvGroup> shared_kv;
  std::optional<std::string> target_hidden_output;
  std::optional<SpeculatorHiddenLayout> target_hidden_layout;
  std::optional<std::uint64_t> target_hidden_size;
  std::optional<std::uint64_t> hc_mult;
  std::optional<std::string> mtp_hidden_output;
  std::optional<std::string> mtp_state_output;
  std::optional<SpeculatorKvMode> kv_mode;
  std::optional<MtpTargetInitializer> embedding;
  std::optional<MtpTargetInitializer> lm_head;
  friend bool operator==(const SpeculatorConfig&, const SpeculatorConfig&) = default;
};

// The model's `config.json`: only `speculator_config` is read.
struct BrightfoldModelConfig {
  std::optional<SpeculatorConfig> speculator_config;
  friend bool operator==(const BrightfoldModelConfig&, const BrightfoldModelConfig&) = default;
};

// Reads a legacy `config.json`. A proposal type that names no known method reads as Unknown and
// is reported as a warning event (target "vantro_metadata::legacy") so that a misspelling shows.
std::expected<BrightfoldModelConfig, document::ReadError> read_legacy_config(std::string_view json_text);

// Each macro declares the schema accessor for one type; the reader and writer find it by overload
// on the `std::type_identity<T>` tag, so every type gets its own overload. Both macros are
// undefined right after use so the names stay inside this header.
#define VANTRO_METADATA_RECORD(T) const document::RecordSchema<T>& document_description(std::type_identity<T>);
#define VANTRO_METADATA_ENUM(T) const document::EnumSchema<T>& document_description(std::type_identity<T>);
VANTRO_METADATA_RECORD(StaticCacheIoSpec)
VANTRO_METADATA_RECORD(AbsentInputSpec)
VANTRO_METADATA_RECORD(OptionalInputSpec)
VANTRO_METADATA_RECORD(LoopStatePair)
VANTRO_METADATA_RECORD(DecoderAbi)
VANTRO_METADATA_RECORD(SpeculatorVerifier)
VANTRO_METADATA_RECORD(MtpTargetInitializer)
VANTRO_METADATA_RECORD(SharedKvGroup)
VANTRO_METADATA_RECORD(SpeculatorConfig)
VANTRO_METADATA_RECORD(BrightfoldModelConfig)
VANTRO_METADATA_ENUM(SequenceInputKind)
VANTRO_METADATA_ENUM(KvOwnership)
VANTRO_METADATA_ENUM(AbsentInputKind)
VANTRO_METADATA_ENUM(SpeculatorHiddenLayout)
VANTRO_METADATA_ENUM(SpeculatorKvMode)
VANTRO_METADATA_ENUM(MtpTargetInitializerSource)
#undef VANTRO_METADATA_RECORD
#undef VANTRO_METADATA_ENUM

}  // namespace vantro::metadata

namespace vantro::document {

// `KvCacheLayout` is an untagged variant with no schema of its own, so it has its own reader and
// writer that pick the alternative from the value's shape.
template <>
struct Reader<metadata::KvCacheLayout> {
  static std::expected<metadata::KvCacheLayout, ReadError> read(Ctx& c, const FieldOptions&);
};
template <>
struct Writer<metadata::KvCacheLayout> {
  static void write(JsonWriter& w, const metadata::KvCacheLayout& v);
};
// A hand-written reader is needed because matching is case-insensitive and unmatched text becomes
// `Unknown` rather than a read error; `read_legacy_config` then reports it as a warning.
template <>
struct Reader<metadata::SpeculatorProposalType> {
  static std::expected<metadata::SpeculatorProposalType, ReadError> read(Ctx& c, const FieldOptions&);
};
template <>
struct Writer<metadata::SpeculatorProposalType> {
  static void write(JsonWriter& w, const metadata::SpeculatorProposalType& v);
};

}  // namespace vantro::document
