// The typed records of `genai_config.json`. They hold what the document says: optional keys absent
// or null read as none, nothing is judged for range here. Read with `read_genai_config` (import.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vantro::genai_config {

// `model.eos_token_id`: one id or a list of ids (document order, repetitions kept).
using EosTokenId = std::variant<std::int64_t, std::vector<std::int64_t>>;

// One stage of a decoder pipeline. Unlike `filename`, the two name lists are plain vectors, so an
// empty list and a missing one look the same here.
struct PipelineStageModel {
  std::optional<std::string> filename;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

struct DecoderInputs {
  std::optional<std::string> input_ids;
  std::optional<std::string> inputs_embeds;
  std::optional<std::string> attention_mask;
  std::optional<std::string> position_ids;
  std::optional<std::string> past_key_names;
  std::optional<std::string> past_value_names;
  std::optional<std::string> past_names;
  std::optional<std::string> cross_past_key_names;
  std::optional<std::string> cross_past_value_names;
  std::optional<std::string> encoder_hidden_states;
  std::optional<std::string> targets;
  std::optional<std::string> lstm_hidden_state;
  std::optional<std::string> lstm_cell_state;
};

struct DecoderOutputs {
  std::optional<std::string> logits;
  std::optional<std::string> present_key_names;
  std::optional<std::string> present_value_names;
  std::optional<std::string> present_names;
  std::optional<std::string> output_cross_qk_names;
};

// The decoder component of `model`. Its four counts are unsigned and its `inputs` and `outputs`
// records are held by value, so their fields can be read without first checking that the record
// exists.
struct GenAiDecoder {
  std::optional<std::string> filename;
  std::optional<std::uint64_t> head_size;
  std::optional<std::uint64_t> num_attention_heads;
  std::optional<std::uint64_t> num_key_value_heads;
  std::optional<std::uint64_t> num_hidden_layers;
  DecoderInputs inputs;
  DecoderOutputs outputs;
  // Each list element is a map from a stage name to its stage. The list keeps its document order,
  // but `std::map` orders each element's names by string comparison rather than as written. An
  // element can hold several stages.
  std::vector<std::map<std::string, PipelineStageModel>> pipeline;
};

struct EncoderInputs {
  std::optional<std::string> input_ids;
  std::optional<std::string> audio_features;
  std::optional<std::string> attention_mask;
};
struct EncoderOutputs {
  std::optional<std::string> encoder_hidden_states;
  std::optional<std::string> cross_present_key_names;
  std::optional<std::string> cross_present_value_names;
};
struct GenAiEncoder {
  std::optional<std::string> filename;
  std::optional<std::uint64_t> num_attention_heads;
  std::optional<std::uint64_t> num_hidden_layers;
  EncoderInputs inputs;
  EncoderOutputs outputs;
};

struct JoinerInputs {
  std::optional<std::string> encoder_outputs;
  std::optional<std::string> decoder_outputs;
};
struct JoinerOutputs {
  std::optional<std::string> logits;
};
struct GenAiJoiner {
  std::optional<std::string> filename;
  JoinerInputs inputs;
  JoinerOutputs outputs;
};

struct GenAiVad {
  std::optional<std::string> filename;
};

struct EmbeddingInputs {
  std::optional<std::string> input_ids;
  std::optional<std::string> image_features;
  std::optional<std::string> audio_features;
};
struct EmbeddingOutputs {
  std::optional<std::string> inputs_embeds;
};
struct GenAiEmbedding {
  std::optional<std::string> filename;
  EmbeddingInputs inputs;
  EmbeddingOutputs outputs;
};

struct VisionInputs {
  std::optional<std::string> pixel_values;
  std::optional<std::string> image_sizes;
  std::optional<std::string> image_grid_thw;
};
struct VisionOutputs {
  std::optional<std::string> image_features;
};
struct GenAiVision {
  std::optional<std::string> filename;
  std::optional<std::string> config_filename;
  std::optional<std::uint64_t> spatial_merge_size;
  std::optional<std::uint64_t> patch_size;
  VisionInputs inputs;
  VisionOutputs outputs;
};

struct SpeechInputs {
  std::optional<std::string> audio_embeds;
  std::optional<std::string> attention_mask;
};
struct SpeechOutputs {
  std::optional<std::string> audio_features;
};
struct GenAiSpeech {
  std::optional<std::string> filename;
  SpeechInputs inputs;
  SpeechOutputs outputs;
};

// Unlike the other components, `decoder` is held by value, so every `GenAiModel` has a decoder
// record even when all of its fields are none. The other six components are optional as whole
// records.
struct GenAiModel {
  std::optional<std::string> type;
  std::optional<std::uint64_t> context_length;
  std::optional<std::uint64_t> vocab_size;
  // Token ids are signed 64-bit and sizes are unsigned, so a negative id can be stored while a
  // negative size cannot be.
  std::optional<std::int64_t> pad_token_id;
  std::optional<std::int64_t> bos_token_id;
  // There are three states: none, a single id, or a list. A list may be empty, and an empty list
  // is still distinct from none.
  std::optional<EosTokenId> eos_token_id;
  std::optional<std::int64_t> sep_token_id;
  std::optional<std::int64_t> decoder_start_token_id;
  std::optional<std::int64_t> image_token_id;
  std::optional<std::int64_t> video_token_id;
  std::optional<std::int64_t> vision_start_token_id;
  GenAiDecoder decoder;
  std::optional<GenAiEncoder> encoder;
  std::optional<GenAiEmbedding> embedding;
  std::optional<GenAiVision> vision;
  std::optional<GenAiSpeech> speech;
  std::optional<GenAiJoiner> joiner;
  std::optional<GenAiVad> vad;
};

// Each search setting is separately optional, so there is no default value stored here. For
// example, an absent `temperature` stays `std::nullopt` rather than holding a number.
struct GenAiSearch {
  std::optional<bool> past_present_share_buffer;
  std::optional<std::uint64_t> max_length;
  std::optional<bool> do_sample;
  std::optional<float> temperature;
  std::optional<std::uint64_t> top_k;
  std::optional<float> top_p;
  std::optional<float> repetition_penalty;
  std::optional<std::uint64_t> num_beams;
  std::optional<std::uint64_t> num_return_sequences;
  std::optional<std::uint64_t> min_length;
  std::optional<float> length_penalty;
  std::optional<std::uint64_t> no_repeat_ngram_size;
  std::optional<float> diversity_penalty;
  std::optional<bool> early_stopping;
};

// Both sections are held by value, so a config always has a `model` and a `search` record, even if
// every field in them is none.
struct GenAiConfig {
  GenAiModel model;
  GenAiSearch search;
};

}  // namespace vantro::genai_config
