// Descriptions of the genai_config.json records: every record skips unknown keys, optional keys
// read null as absent, nested inputs/outputs records default to all-absent and refuse null.
#include <utility>

#include "vantro/document/record.hpp"
#include "vantro/genai_config/config.hpp"
#include "vantro/genai_config/import.hpp"

namespace vantro::genai_config {
namespace {
using document::FieldOptions;
using document::NumberType;
using document::RecordDesc;

// Field options attached to numeric keys choose the number type the reader reads the value as:
// counts and sizes use Usize, token ids use I64 and sampling reals use F32.
const FieldOptions kUsize{NumberType::Usize};
const FieldOptions kI64{NumberType::I64};
const FieldOptions kF32{NumberType::F32};
}  // namespace

// Built once, on the first call, as a function-local static, so every read shares one description.
// A missing "inputs" or "outputs" key gives an empty list, and "filename" may be absent.
const RecordDesc<PipelineStageModel>& document_description(std::type_identity<PipelineStageModel>) {
  static const auto d = RecordDesc<PipelineStageModel>("PipelineStageModel")
                            .optional("filename", &PipelineStageModel::filename)
                            .defaulted("inputs", &PipelineStageModel::inputs, std::vector<std::string>{})
                            .defaulted("outputs", &PipelineStageModel::outputs, std::vector<std::string>{})
                            .skip_unknown();
  return d;
}

// Each key is optional. The synthesis step treats past_names as one combined pattern and
// past_key_names/past_value_names as split key and value patterns. lstm_hidden_state or
// lstm_cell_state with no past-name key at all marks the config as composite there.
const RecordDesc<DecoderInputs>& document_description(std::type_identity<DecoderInputs>) {
  using R = DecoderInputs;
  static const auto d = RecordDesc<R>("DecoderInputs")
                            .optional("input_ids", &R::input_ids)
                            .optional("inputs_embeds", &R::inputs_embeds)
                            .optional("attention_mask", &R::attention_mask)
                            .optional("position_ids", &R::position_ids)
                            .optional("past_key_names", &R::past_key_names)
                            .optional("past_value_names", &R::past_value_names)
                            .optional("past_names", &R::past_names)
                            .optional("cross_past_key_names", &R::cross_past_key_names)
                            .optional("cross_past_value_names", &R::cross_past_value_names)
                            .optional("encoder_hidden_states", &R::encoder_hidden_states)
                            .optional("targets", &R::targets)
                            .optional("lstm_hidden_state", &R::lstm_hidden_state)
                            .optional("lstm_cell_state", &R::lstm_cell_state)
                            .skip_unknown();
  return d;
}

// present_* mirror the past_* patterns of DecoderInputs. When logits is absent, the synthesised
// ABI falls back to the port name "logits".
const RecordDesc<DecoderOutputs>& document_description(std::type_identity<DecoderOutputs>) {
  using R = DecoderOutputs;
  static const auto d = RecordDesc<R>("DecoderOutputs")
                            .optional("logits", &R::logits)
                            .optional("present_key_names", &R::present_key_names)
                            .optional("present_value_names", &R::present_value_names)
                            .optional("present_names", &R::present_names)
                            .optional("output_cross_qk_names", &R::output_cross_qk_names)
                            .skip_unknown();
  return d;
}

// num_hidden_layers is the layer count the name patterns expand over. Missing inputs/outputs keys
// give the all-absent records. A non-empty pipeline makes synthesis refuse the config as
// composite.
const RecordDesc<GenAiDecoder>& document_description(std::type_identity<GenAiDecoder>) {
  using R = GenAiDecoder;
  static const auto d = RecordDesc<R>("GenAiDecoder")
                            .optional("filename", &R::filename)
                            .optional("head_size", &R::head_size, kUsize)
                            .optional("num_attention_heads", &R::num_attention_heads, kUsize)
                            .optional("num_key_value_heads", &R::num_key_value_heads, kUsize)
                            .optional("num_hidden_layers", &R::num_hidden_layers, kUsize)
                            .defaulted("inputs", &R::inputs, DecoderInputs{})
                            .defaulted("outputs", &R::outputs, DecoderOutputs{})
                            .defaulted("pipeline", &R::pipeline, decltype(R::pipeline){})
                            .skip_unknown();
  return d;
}

// Audio or token inputs for an encoder stage; each name is optional.
const RecordDesc<EncoderInputs>& document_description(std::type_identity<EncoderInputs>) {
  using R = EncoderInputs;
  static const auto d = RecordDesc<R>("EncoderInputs")
                            .optional("input_ids", &R::input_ids)
                            .optional("audio_features", &R::audio_features)
                            .optional("attention_mask", &R::attention_mask)
                            .skip_unknown();
  return d;
}
// Cross-attention present names are read but not expanded here; the presence of the enclosing
// encoder record alone decides how synthesis treats the config.
const RecordDesc<EncoderOutputs>& document_description(std::type_identity<EncoderOutputs>) {
  using R = EncoderOutputs;
  static const auto d = RecordDesc<R>("EncoderOutputs")
                            .optional("encoder_hidden_states", &R::encoder_hidden_states)
                            .optional("cross_present_key_names", &R::cross_present_key_names)
                            .optional("cross_present_value_names", &R::cross_present_value_names)
                            .skip_unknown();
  return d;
}
// A model carrying this record is refused by synthesis as composite, whatever fields it holds.
const RecordDesc<GenAiEncoder>& document_description(std::type_identity<GenAiEncoder>) {
  using R = GenAiEncoder;
  static const auto d = RecordDesc<R>("GenAiEncoder")
                            .optional("filename", &R::filename)
                            .optional("num_attention_heads", &R::num_attention_heads, kUsize)
                            .optional("num_hidden_layers", &R::num_hidden_layers, kUsize)
                            .defaulted("inputs", &R::inputs, EncoderInputs{})
                            .defaulted("outputs", &R::outputs, EncoderOutputs{})
                            .skip_unknown();
  return d;
}

// Joiner input names; both optional.
const RecordDesc<JoinerInputs>& document_description(std::type_identity<JoinerInputs>) {
  using R = JoinerInputs;
  static const auto d = RecordDesc<R>("JoinerInputs")
                            .optional("encoder_outputs", &R::encoder_outputs)
                            .optional("decoder_outputs", &R::decoder_outputs)
                            .skip_unknown();
  return d;
}
// Single optional logits name; unknown keys are skipped like every other record.
const RecordDesc<JoinerOutputs>& document_description(std::type_identity<JoinerOutputs>) {
  static const auto d = RecordDesc<JoinerOutputs>("JoinerOutputs").optional("logits", &JoinerOutputs::logits).skip_unknown();
  return d;
}
// A present joiner record also makes synthesis refuse the config as composite.
const RecordDesc<GenAiJoiner>& document_description(std::type_identity<GenAiJoiner>) {
  using R = GenAiJoiner;
  static const auto d = RecordDesc<R>("GenAiJoiner")
                            .optional("filename", &R::filename)
                            .defaulted("inputs", &R::inputs, JoinerInputs{})
                            .defaulted("outputs", &R::outputs, JoinerOutputs{})
                            .skip_unknown();
  return d;
}
// Only a filename is read; other keys are skipped.
const RecordDesc<GenAiVad>& document_description(std::type_identity<GenAiVad>) {
  static const auto d = RecordDesc<GenAiVad>("GenAiVad").optional("filename", &GenAiVad::filename).skip_unknown();
  return d;
}

// Any subset of the three input names may be given.
const RecordDesc<EmbeddingInputs>& document_description(std::type_identity<EmbeddingInputs>) {
  using R = EmbeddingInputs;
  static const auto d = RecordDesc<R>("EmbeddingInputs")
                            .optional("input_ids", &R::input_ids)
                            .optional("image_features", &R::image_features)
                            .optional("audio_features", &R::audio_features)
                            .skip_unknown();
  return d;
}
// The one output name of the embedding stage.
const RecordDesc<EmbeddingOutputs>& document_description(std::type_identity<EmbeddingOutputs>) {
  static const auto d =
      RecordDesc<EmbeddingOutputs>("EmbeddingOutputs").optional("inputs_embeds", &EmbeddingOutputs::inputs_embeds).skip_unknown();
  return d;
}
// A present embedding record makes synthesis refuse the config as composite.
const RecordDesc<GenAiEmbedding>& document_description(std::type_identity<GenAiEmbedding>) {
  using R = GenAiEmbedding;
  static const auto d = RecordDesc<R>("GenAiEmbedding")
                            .optional("filename", &R::filename)
                            .defaulted("inputs", &R::inputs, EmbeddingInputs{})
                            .defaulted("outputs", &R::outputs, EmbeddingOutputs{})
                            .skip_unknown();
  return d;
}

// Image inputs; image_sizes and image_grid_thw are independent optional names.
const RecordDesc<VisionInputs>& document_description(std::type_identity<VisionInputs>) {
  using R = VisionInputs;
  static const auto d = RecordDesc<R>("VisionInputs")
                            .optional("pixel_values", &R::pixel_values)
                            .optional("image_sizes", &R::image_sizes)
                            .optional("image_grid_thw", &R::image_grid_thw)
                            .skip_unknown();
  return d;
}
// The one output name of the vision stage.
const RecordDesc<VisionOutputs>& document_description(std::type_identity<VisionOutputs>) {
  static const auto d =
      RecordDesc<VisionOutputs>("VisionOutputs").optional("image_features", &VisionOutputs::image_features).skip_unknown();
  return d;
}
// spatial_merge_size and patch_size are read as Usize, so a negative or fractional value fails
// here rather than later.
const RecordDesc<GenAiVision>& document_description(std::type_identity<GenAiVision>) {
  using R = GenAiVision;
  static const auto d = RecordDesc<R>("GenAiVision")
                            .optional("filename", &R::filename)
                            .optional("config_filename", &R::config_filename)
                            .optional("spatial_merge_size", &R::spatial_merge_size, kUsize)
                            .optional("patch_size", &R::patch_size, kUsize)
                            .defaulted("inputs", &R::inputs, VisionInputs{})
                            .defaulted("outputs", &R::outputs, VisionOutputs{})
                            .skip_unknown();
  return d;
}

// Speech inputs, both optional.
const RecordDesc<SpeechInputs>& document_description(std::type_identity<SpeechInputs>) {
  using R = SpeechInputs;
  static const auto d = RecordDesc<R>("SpeechInputs")
                            .optional("audio_embeds", &R::audio_embeds)
                            .optional("attention_mask", &R::attention_mask)
                            .skip_unknown();
  return d;
}
// The one output name of the speech stage.
const RecordDesc<SpeechOutputs>& document_description(std::type_identity<SpeechOutputs>) {
  static const auto d =
      RecordDesc<SpeechOutputs>("SpeechOutputs").optional("audio_features", &SpeechOutputs::audio_features).skip_unknown();
  return d;
}
// A present speech record makes synthesis refuse the config as composite.
const RecordDesc<GenAiSpeech>& document_description(std::type_identity<GenAiSpeech>) {
  using R = GenAiSpeech;
  static const auto d = RecordDesc<R>("GenAiSpeech")
                            .optional("filename", &R::filename)
                            .defaulted("inputs", &R::inputs, SpeechInputs{})
                            .defaulted("outputs", &R::outputs, SpeechOutputs{})
                            .skip_unknown();
  return d;
}

}  // namespace vantro::genai_config

namespace vantro::document {
// `model.eos_token_id`: one i64, else a list of i64; nothing else.
template <>
struct Reader<genai_config::EosTokenId> {
  // The closure tries the two accepted shapes in turn; returning nullopt means the value matched
  // neither shape.
  static std::expected<genai_config::EosTokenId, ReadError> read(Ctx& c, const FieldOptions&) {
    return read_untagged<genai_config::EosTokenId>(
        c, "EosTokenId", [](const Value& v, Syntax) -> std::expected<std::optional<genai_config::EosTokenId>, ReadError> {
          // Integers stored as unsigned are accepted only up to INT64_MAX. For example, U64 2
          // becomes 2, while U64 9223372036854775808 gives nullopt.
          auto as_id = [](const Value& x) -> std::optional<std::int64_t> {
            if (x.kind() == Value::Kind::I64) return x.as_i64();
            if (x.kind() == Value::Kind::U64 && x.as_u64() <= static_cast<std::uint64_t>(INT64_MAX))
              return static_cast<std::int64_t>(x.as_u64());
            return std::nullopt;
          };
          // A lone integer is taken before the list case is tried.
          if (auto id = as_id(v)) return genai_config::EosTokenId(*id);
          // Strings, reals, objects and booleans match no shape.
          if (v.kind() != Value::Kind::Seq) return std::nullopt;
          std::vector<std::int64_t> ids;
          for (const auto& e : v.items()) {
            auto id = as_id(e);
            // One bad element refuses the whole list, e.g. [2, "x"]. An empty list reads as an
            // empty vector, which write_package later refuses.
            if (!id) return std::nullopt;
            ids.push_back(*id);
          }
          return genai_config::EosTokenId(std::move(ids));
        });
  }
};
}  // namespace vantro::document

namespace vantro::genai_config {

// Only decoder is required. Token ids are read as I64, so negative ids parse here and are refused
// later by check_token_id. The encoder, embedding, vision, speech and joiner records are also
// read, but any one of them present stops synthesis.
const document::RecordDesc<GenAiModel>& document_description(std::type_identity<GenAiModel>) {
  using R = GenAiModel;
  static const auto d = RecordDesc<R>("GenAiModel")
                            .optional("type", &R::type)
                            .optional("context_length", &R::context_length, kUsize)
                            .optional("vocab_size", &R::vocab_size, kUsize)
                            .optional("pad_token_id", &R::pad_token_id, kI64)
                            .optional("bos_token_id", &R::bos_token_id, kI64)
                            .optional("eos_token_id", &R::eos_token_id)
                            .optional("sep_token_id", &R::sep_token_id, kI64)
                            .optional("decoder_start_token_id", &R::decoder_start_token_id, kI64)
                            .optional("image_token_id", &R::image_token_id, kI64)
                            .optional("video_token_id", &R::video_token_id, kI64)
                            .optional("vision_start_token_id", &R::vision_start_token_id, kI64)
                            .required("decoder", &R::decoder)
                            .optional("encoder", &R::encoder)
                            .optional("embedding", &R::embedding)
                            .optional("vision", &R::vision)
                            .optional("speech", &R::speech)
                            .optional("joiner", &R::joiner)
                            .optional("vad", &R::vad)
                            .skip_unknown();
  return d;
}

// Every generation setting is optional. Real values are read as F32, so a value too large for a
// float can arrive as an infinity, which write_generation refuses.
const RecordDesc<GenAiSearch>& document_description(std::type_identity<GenAiSearch>) {
  using R = GenAiSearch;
  static const auto d = RecordDesc<R>("GenAiSearch")
                            .optional("past_present_share_buffer", &R::past_present_share_buffer)
                            .optional("max_length", &R::max_length, kUsize)
                            .optional("do_sample", &R::do_sample)
                            .optional("temperature", &R::temperature, kF32)
                            .optional("top_k", &R::top_k, kUsize)
                            .optional("top_p", &R::top_p, kF32)
                            .optional("repetition_penalty", &R::repetition_penalty, kF32)
                            .optional("num_beams", &R::num_beams, kUsize)
                            .optional("num_return_sequences", &R::num_return_sequences, kUsize)
                            .optional("min_length", &R::min_length, kUsize)
                            .optional("length_penalty", &R::length_penalty, kF32)
                            .optional("no_repeat_ngram_size", &R::no_repeat_ngram_size, kUsize)
                            .optional("diversity_penalty", &R::diversity_penalty, kF32)
                            .optional("early_stopping", &R::early_stopping)
                            .skip_unknown();
  return d;
}

// A missing "search" key gives an all-absent GenAiSearch, which writes no generation section.
const RecordDesc<GenAiConfig>& document_description(std::type_identity<GenAiConfig>) {
  static const auto d = RecordDesc<GenAiConfig>("GenAiConfig")
                            .required("model", &GenAiConfig::model)
                            .defaulted("search", &GenAiConfig::search, GenAiSearch{})
                            .skip_unknown();
  return d;
}

// Parses the whole document through the descriptions above; failure is flattened to its message
// text.
std::expected<GenAiConfig, std::string> read_genai_config(std::string_view text) {
  auto r = document::read_json<GenAiConfig>(text);
  // The text names the key whose value failed.
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

}  // namespace vantro::genai_config
