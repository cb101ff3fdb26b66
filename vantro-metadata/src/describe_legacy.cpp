// Descriptions of the legacy `config.json` records and the decoder ABI declaration.
#include "vantro/metadata/legacy.hpp"

#include <fmt/format.h>

#include "describe.hpp"
#include "vantro/base/diagnostics.hpp"
#include "vantro/base/try.hpp"

namespace vantro::metadata {

using document::Ctx;
using document::JsonWriter;
using document::ReadError;

// Each VANTRO_ENUM pairs a spelling found in config.json with an enumerator. Matching is on these
// exact strings, so changing a spelling on the left changes which legacy files read. For example,
// "BSH" and "BSHC" are upper case, while every other spelling here is lower snake case.
VANTRO_ENUM(SequenceInputKind, {"token_ids", SequenceInputKind::TokenIds},
            {"inputs_embeds", SequenceInputKind::InputsEmbeds}) VANTRO_END
VANTRO_ENUM(KvOwnership, {"owned", KvOwnership::Owned}, {"shared", KvOwnership::Shared}) VANTRO_END
VANTRO_ENUM(AbsentInputKind, {"zeros", AbsentInputKind::Zeros}) VANTRO_END
VANTRO_ENUM(SpeculatorHiddenLayout, {"BSH", SpeculatorHiddenLayout::Bsh}, {"BSHC", SpeculatorHiddenLayout::Bshc})
    VANTRO_END
VANTRO_ENUM(SpeculatorKvMode, {"proposal_local", SpeculatorKvMode::ProposalLocal},
            {"accepted_prefix", SpeculatorKvMode::AcceptedPrefix}) VANTRO_END
VANTRO_ENUM(MtpTargetInitializerSource, {"target_initializer", MtpTargetInitializerSource::TargetInitializer})
    VANTRO_END

VANTRO_RECORD(StaticCacheIoSpec, "StaticCacheIoSpec")
    .required("write_indices_input", &R::write_indices_input)
    .required("kv_sequence_length_input", &R::kv_sequence_length_input)
    .required("key_cache_inputs", &R::key_cache_inputs)
    .required("value_cache_inputs", &R::value_cache_inputs)
    .required("key_cache_outputs", &R::key_cache_outputs)
    .required("value_cache_outputs", &R::value_cache_outputs)
    .skip_unknown() VANTRO_END

VANTRO_RECORD(AbsentInputSpec, "AbsentInputSpec")
    .required("kind", &R::kind)
    .required("shape", &R::shape)
    .skip_unknown() VANTRO_END

namespace {
// A presence key is refused the moment it is read when empty.
std::expected<void, ReadError> read_presence(Ctx& c, OptionalInputSpec& r) {
  // A value that is not a string fails inside read_string with the "a string" expectation, and
  // VANTRO_TRY_ASSIGN returns that error before the emptiness check is reached.
  VANTRO_TRY_ASSIGN(auto v, c.src.read_string("a string"));
  // Only the zero-length string is refused. A key made of whitespace, such as " ", passes and is
  // stored exactly as written.
  if (v.empty()) {
    ReadError e = c.src.error("presence keys must not be empty");
    // locate_last is applied to the error before it is returned, so the reported position is tied
    // to the string that was just read rather than to the enclosing record.
    c.src.locate_last(e);
    return std::unexpected(std::move(e));
  }
  // The value is stored only after the check passes, so a refused key leaves r.presence at
  // whatever it held before.
  r.presence = std::move(v);
  return {};
}
}  // namespace

// "presence" is read through read_presence instead of a plain .required, which lets emptiness be
// rejected while reading. The writer lambda emits r.presence as a bare string, so a key that was
// read is written back unchanged.
VANTRO_RECORD(OptionalInputSpec, "OptionalInputSpec")
    .custom("presence", Presence::Required, read_presence, {},
            [](JsonWriter& w, const OptionalInputSpec& r) { w.string(r.presence); })
    .required("absent", &R::absent)
    .skip_unknown() VANTRO_END

VANTRO_RECORD(LoopStatePair, "LoopStatePair")
    .required("input", &R::input)
    .required("output", &R::output)
    .optional("init", &R::init)
    .optional("update", &R::update)
    .skip_unknown() VANTRO_END

VANTRO_RECORD(DecoderAbi, "DecoderAbi")
    .optional("sequence_source", &R::sequence_source)
    .optional("kv_ownership", &R::kv_ownership)
    .optional("kv_layout", &R::kv_layout)
    .optional("token_input", &R::token_input)
    .optional("inputs_embeds_input", &R::inputs_embeds_input)
    .optional("attention_mask_input", &R::attention_mask_input)
    .optional("position_ids_input", &R::position_ids_input)
    .optional("logits_output", &R::logits_output)
    .optional("hidden_output", &R::hidden_output)
    .optional("kv_inputs", &R::kv_inputs)
    .optional("kv_outputs", &R::kv_outputs)
    .optional("aliasing", &R::aliasing)
    .optional("encoder_hidden_states_input", &R::encoder_hidden_states_input)
    .optional("audio_features_input", &R::audio_features_input)
    .optional("cross_kv_inputs", &R::cross_kv_inputs)
    .optional("cross_kv_outputs", &R::cross_kv_outputs)
    .optional("state_pairs", &R::state_pairs)
    .defaulted("optional_inputs", &R::optional_inputs, std::map<std::string, OptionalInputSpec>{})
    .optional("static_cache", &R::static_cache) VANTRO_END

VANTRO_RECORD(SpeculatorVerifier, "SpeculatorVerifier")
    .optional("name_or_path", &R::name_or_path).needs_position()
    .defaulted("architectures", &R::architectures, std::vector<std::string>{})
    .skip_unknown() VANTRO_END

VANTRO_RECORD(MtpTargetInitializer, "MtpTargetInitializer")
    .required("source", &R::source)
    .required("name", &R::name)
    .skip_unknown() VANTRO_END

VANTRO_RECORD(SharedKvGroup, "SharedKvGroup")
    .required("name", &R::name)
    .defaulted("target_layers", &R::target_layers, std::vector<std::uint64_t>{})
    .optional("key_input", &R::key_input)
    .optional("value_input", &R::value_input)
    .optional("target_key_input", &R::target_key_input)
    .optional("target_value_input", &R::target_value_input)
    .skip_unknown() VANTRO_END

VANTRO_RECORD(SpeculatorConfig, "SpeculatorConfig")
    .required("proposal_type", &R::proposal_type)
    .defaulted("num_speculative_tokens", &R::num_speculative_tokens, std::uint64_t{4})
    .optional("verifier", &R::verifier)
    .optional("model", &R::model)
    .optional("io", &R::io)
    .optional("backbone_hidden_size", &R::backbone_hidden_size)
    .optional("vocab_size", &R::vocab_size)
    .optional("projected_state_output", &R::projected_state_output)
    .optional("logits_output", &R::logits_output)
    .optional("input_embedding", &R::input_embedding)
    .defaulted("shared_kv", &R::shared_kv, std::vector<SharedKvGroup>{})
    .optional("target_hidden_output", &R::target_hidden_output)
    .optional("target_hidden_layout", &R::target_hidden_layout)
    .optional("target_hidden_size", &R::target_hidden_size)
    .optional("hc_mult", &R::hc_mult)
    .optional("mtp_hidden_output", &R::mtp_hidden_output)
    .optional("mtp_state_output", &R::mtp_state_output)
    .optional("kv_mode", &R::kv_mode)
    .optional("embedding", &R::embedding)
    .optional("lm_head", &R::lm_head)
    .skip_unknown() VANTRO_END

VANTRO_RECORD(BrightfoldModelConfig, "BrightfoldModelConfig")
    .optional("speculator_config", &R::speculator_config)
    .skip_unknown() VANTRO_END

std::expected<BrightfoldModelConfig, ReadError> read_legacy_config(std::string_view json_text) {
  // c is an expected that holds either the parsed BrightfoldModelConfig or the ReadError from the
  // first failure.
  auto c = document::read_json<BrightfoldModelConfig>(json_text);
  // The legacy file's failures carry the reader's message and position, no key path.
  if (!c) {
    c.error().key_path.clear();
    // The error goes back to the caller without any warning, because the proposal check below only
    // runs on a successful parse.
    return c;
  }
  // A warning is raised only when speculator_config is present and its proposal_type fell through
  // to Kind::Unknown. The read still succeeds. For example, "eagel" reaches the caller as Unknown,
  // with its text kept.
  if ( c->speculator_config && c->speculator_config->proposal_type.kind == SpeculatorProposalType::Kind::Unknown) {
    // text is the spelling as it appeared in the file, with its case kept. The proposal reader
    // stores the original string, not the lowercased copy, in the Unknown case.
    const std::string& text = c->speculator_config->proposal_type.text;
    // An unrecognised proposal type is reported as a warning, not an error. The raw spelling is
    // also attached as a structured "proposal_type" field next to the formatted message.
    diag::warn("vantro_metadata::legacy",
               fmt::format("legacy speculator proposal_type '{}' names no known proposal method (eagle3, peagle, mtp, "
                           "dflash, shared_kv); check its spelling",
                           text),
               {{"proposal_type", text}});
  }
  // On success the same expected is returned whether or not the warning fired.
  return c;
}

}  // namespace vantro::metadata

namespace vantro::document {

using metadata::KvCacheLayout;
using metadata::KvNamedLayout;
using metadata::KvStrideDescriptor;
using metadata::SpeculatorProposalType;

// The lambda passed to read_untagged inspects the raw value. It returns a layout when the value is
// one of the accepted forms, and std::nullopt when it is none of them.
std::expected<KvCacheLayout, ReadError> Reader<KvCacheLayout>::read(Ctx& c, const FieldOptions&) {
  return read_untagged<KvCacheLayout>(
      c, "KvCacheLayout", [](const Value& v, Syntax syntax) -> std::expected<std::optional<KvCacheLayout>, ReadError> {
        // Named: the word, or an object whose one member is the word with the value null.
        std::string_view word;
        // A bare string such as "seq_major_bsnh" supplies the word directly.
        if (v.is_string()) {
          word = v.text();
        } else if (v.kind() == Value::Kind::Map && v.entries().size() == 1 && v.entries()[0].key.is_string() &&
                   v.entries()[0].value.is_null()) {
          // A map with exactly one string key whose value is null, such as {head_major_bnsh:
          // null}, supplies that key as the word. Any other map leaves word empty and goes on to
          // the stride parse.
          word = v.entries()[0].key.text();
        }
        // The word must match exactly, including case. An unknown string fails the kind check
        // below and yields nullopt, because a string is neither a Map nor a Seq.
        if (word == "head_major_bnsh") return KvCacheLayout(KvNamedLayout::HeadMajorBnsh);
        if (word == "seq_major_bsnh") return KvCacheLayout(KvNamedLayout::SeqMajorBsnh);
        // Only maps and sequences are tried as stride descriptors. Scalars that did not name a
        // layout stop here.
        if (v.kind() != Value::Kind::Map && v.kind() != Value::Kind::Seq) return std::nullopt;
        // The same value is parsed again as a KvStrideDescriptor. A one-member null map with an
        // unrecognised key also reaches this attempt.
        auto strides = read_from_value<KvStrideDescriptor>(v, syntax);
        // A failed stride parse becomes nullopt and its ReadError is dropped, so the stride
        // reader's own message never reaches the caller.
        if (!strides) return std::nullopt;
        return KvCacheLayout(std::move(*strides));
      });
}

// The named form is written when the variant holds a KvNamedLayout. Every other value is written
// as the stride descriptor that std::get extracts below.
void Writer<KvCacheLayout>::write(JsonWriter& w, const KvCacheLayout& v) {
  if (auto* n = std::get_if<KvNamedLayout>(&v)) return write_value(w, *n);
  write_value(w, std::get<KvStrideDescriptor>(v));
}

namespace {
// Links one accepted spelling to the proposal kind it selects.
struct ProposalWord {
  std::string_view text;
  SpeculatorProposalType::Kind kind;
};
// Several spellings can select one kind; for example "eagle", "eagle3" and "eagle-3" all give
// Eagle3. Input is lowercased before comparison, so an entry containing an upper-case letter could
// never match.
constexpr ProposalWord kProposalWords[] = {
    {"eagle", SpeculatorProposalType::Kind::Eagle3},   {"eagle3", SpeculatorProposalType::Kind::Eagle3},
    {"eagle-3", SpeculatorProposalType::Kind::Eagle3}, {"peagle", SpeculatorProposalType::Kind::PEagle},
    {"p-eagle", SpeculatorProposalType::Kind::PEagle}, {"mtp", SpeculatorProposalType::Kind::Mtp},
    {"dflash", SpeculatorProposalType::Kind::DFlash},  {"d-flash", SpeculatorProposalType::Kind::DFlash},
    {"shared_kv", SpeculatorProposalType::Kind::SharedKv}, {"shared-kv", SpeculatorProposalType::Kind::SharedKv},
};
}  // namespace

std::expected<SpeculatorProposalType, ReadError> Reader<SpeculatorProposalType>::read(Ctx& c, const FieldOptions&) {
  VANTRO_TRY_ASSIGN(auto text, c.src.read_string("a string"));
  // A copy is lowercased and text is left untouched, so the Unknown case can still return the
  // spelling as written.
  std::string lower = text;
  // Only ASCII 'A' to 'Z' are folded. For example, "EAGLE-3" becomes "eagle-3" and matches, while
  // bytes outside that range pass through unchanged.
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  // The table is scanned in order, and the first entry whose text equals the lowered string
  // decides the kind.
  for (const auto& w : kProposalWords)
    if (lower == w.text) return SpeculatorProposalType{w.kind, {}};
  // An unrecognised string is not a read error here. It becomes Kind::Unknown carrying the
  // original text, which read_legacy_config then warns about.
  return SpeculatorProposalType{SpeculatorProposalType::Kind::Unknown, std::move(text)};
}

// Each known kind is written in one canonical spelling, so reading "EAGLE-3" and writing it back
// gives "eagle3". The Unknown kind writes its stored text back verbatim.
void Writer<SpeculatorProposalType>::write(JsonWriter& w, const SpeculatorProposalType& v) {
  switch (v.kind) {
    case SpeculatorProposalType::Kind::Eagle3: return w.string("eagle3");
    case SpeculatorProposalType::Kind::PEagle: return w.string("peagle");
    case SpeculatorProposalType::Kind::Mtp: return w.string("mtp");
    case SpeculatorProposalType::Kind::DFlash: return w.string("dflash");
    case SpeculatorProposalType::Kind::SharedKv: return w.string("shared_kv");
    case SpeculatorProposalType::Kind::Unknown: return w.string(v.text);
  }
}

}  // namespace vantro::document
