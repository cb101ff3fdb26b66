/*
 * Classifies every key path of the raw genai_config.json tree into one of three groups. Paths that
 * match a kSupported pattern are carried by native metadata. Paths that match a kIgnored pattern
 * are left to the runtime with a stated reason. All other paths are unknown. Patterns are dotted
 * segments where "*" matches any one segment, and a pattern also covers every path below it.
 * collect_dropped_genai_config_keys walks the tree, reports the ignored and unknown paths, and
 * sorts and deduplicates them. describe_dropped_genai_config_key adds the ignore reason for error
 * text.
 */
#include "keys.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "vantro/genai_config/import.hpp"

namespace vantro::genai_config {
namespace {

// Patterns match as prefixes, so the elements of a supported array are covered too. For example,
// path model.eos_token_id.0 matches "model.eos_token_id". The "*.*" pipeline entries stand for an
// array index followed by a stage name.
constexpr std::array<std::string_view, 81> kSupported = {
    "model.type", "model.context_length", "model.vocab_size", "model.pad_token_id", "model.bos_token_id",
    "model.eos_token_id", "model.sep_token_id", "model.decoder_start_token_id", "model.image_token_id",
    "model.video_token_id", "model.vision_start_token_id", "model.decoder.filename", "model.decoder.head_size",
    "model.decoder.num_attention_heads", "model.decoder.num_key_value_heads", "model.decoder.num_hidden_layers",
    "model.decoder.inputs.input_ids", "model.decoder.inputs.inputs_embeds", "model.decoder.inputs.attention_mask",
    "model.decoder.inputs.position_ids", "model.decoder.inputs.past_key_names",
    "model.decoder.inputs.past_value_names", "model.decoder.inputs.past_names",
    "model.decoder.inputs.cross_past_key_names", "model.decoder.inputs.cross_past_value_names",
    "model.decoder.inputs.encoder_hidden_states", "model.decoder.inputs.targets",
    "model.decoder.inputs.lstm_hidden_state", "model.decoder.inputs.lstm_cell_state", "model.decoder.outputs.logits",
    "model.decoder.outputs.present_key_names", "model.decoder.outputs.present_value_names",
    "model.decoder.outputs.present_names", "model.decoder.pipeline.*.*.filename", "model.decoder.pipeline.*.*.inputs",
    "model.decoder.pipeline.*.*.outputs", "model.encoder.filename", "model.encoder.num_attention_heads",
    "model.encoder.num_hidden_layers", "model.encoder.inputs.input_ids", "model.encoder.inputs.audio_features",
    "model.encoder.inputs.attention_mask", "model.encoder.outputs.encoder_hidden_states",
    "model.encoder.outputs.cross_present_key_names", "model.encoder.outputs.cross_present_value_names",
    "model.embedding.filename", "model.embedding.inputs.input_ids", "model.embedding.inputs.image_features",
    "model.embedding.inputs.audio_features", "model.embedding.outputs.inputs_embeds", "model.vision.filename",
    "model.vision.config_filename", "model.vision.spatial_merge_size", "model.vision.patch_size",
    "model.vision.inputs.pixel_values", "model.vision.inputs.image_sizes", "model.vision.inputs.image_grid_thw",
    "model.vision.outputs.image_features", "model.speech.filename", "model.speech.inputs.audio_embeds",
    "model.speech.inputs.attention_mask", "model.speech.outputs.audio_features", "model.joiner.filename",
    "model.joiner.inputs.encoder_outputs", "model.joiner.inputs.decoder_outputs", "model.joiner.outputs.logits",
    "model.vad.filename", "search.past_present_share_buffer", "search.max_length", "search.min_length",
    "search.do_sample", "search.temperature", "search.top_k", "search.top_p", "search.repetition_penalty",
    "search.num_beams", "search.num_return_sequences", "search.length_penalty", "search.no_repeat_ngram_size",
    "search.diversity_penalty", "search.early_stopping",
};

constexpr std::string_view kSessionPolicy = "execution provider, device, and session tuning are runtime deployment policy";
constexpr std::string_view kConformer = "Conformer NeMo streaming caches have no declared state kind in this contract yet";
constexpr std::string_view kHiddenWidth =
    "hidden width is a graph-visible tensor dimension; the contract declares attention shape and reads widths from "
    "the model's own ONNX ABI";
constexpr std::string_view kEncoderShape =
    "encoder self-attention shape stays inside the encoder graph; the contract declares only the attention shape "
    "that sizes the KV state a decoder carries";

// A pattern in the same dotted syntax as kSupported, with the text that explains why its key is
// left to the runtime.
struct Ignored {
  std::string_view pattern;
  std::string_view reason;
};
// Searched in order and the first match wins. The walk checks kSupported first, so a path that
// matched both tables would count as supported.
constexpr std::array<Ignored, 19> kIgnored = {{
    {"model.decoder.session_options", kSessionPolicy},
    {"model.encoder.session_options", kSessionPolicy},
    {"model.embedding.session_options", kSessionPolicy},
    {"model.vision.session_options", kSessionPolicy},
    {"model.speech.session_options", kSessionPolicy},
    {"model.decoder.run_options", "per-run execution tuning is runtime deployment policy"},
    {"model.kv_cache",
     "KV allocator, paging, and storage mode are runtime deployment policy; graph-visible state representation is "
     "inferred from the graph ABI instead"},
    {"model.decoder.inputs.block_table", "paged-attention block tables are a kernel/runtime varlen ABI, not package metadata"},
    {"model.decoder.inputs.slot_mapping", "paged-attention slot mapping is a kernel/runtime varlen ABI, not package metadata"},
    {"model.decoder.inputs.cache_indirection",
     "beam cache indirection is a runtime-minted row selection, never serialized metadata"},
    {"model.decoder.outputs.output_cross_qk_names", "cross-attention QK export is a diagnostic surface the runtime owns"},
    {"model.decoder.inputs.cache_last_channel", kConformer},
    {"model.decoder.inputs.cache_last_time", kConformer},
    {"model.decoder.inputs.rnn_states", "RNN decoder state has no declared state kind in this contract yet"},
    {"model.decoder.hidden_size", kHiddenWidth},
    {"model.encoder.hidden_size", kHiddenWidth},
    {"model.encoder.head_size", kEncoderShape},
    {"model.encoder.num_key_value_heads", kEncoderShape},
    {"model.vision.tokens_per_second", "video temporal sampling rate has no declared field in this contract yet"},
}};

// Always yields at least one segment. "a.b" gives [a, b], "a..b" gives [a, "", b], and the empty
// string gives [""].
std::vector<std::string> split_dots(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    out.emplace_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// The inverse of split_dots. Array indices are already decimal segments, so ["model",
// "eos_token_id", "1"] becomes "model.eos_token_id.1".
std::string dotted(const std::vector<std::string>& path) {
  std::string s;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) s.push_back('.');
    s += path[i];
  }
  return s;
}

// Returns the reason of the first kIgnored pattern that matches, or none.
std::optional<std::string_view> ignored_reason(const std::vector<std::string>& path) {
  for (const auto& i : kIgnored)
    if (genai_key_path_matches(i.pattern, path)) return i.reason;
  return std::nullopt;
}

// Iterative walk: each frame is one container being visited at `path`.
void walk(const document::Value& root, std::vector<std::string>& out) {
  // One container being visited. container points into the root tree, which is not modified during
  // the walk, and next is the index of the next child to visit.
  struct Frame {
    const document::Value* container;
    std::size_t next = 0;
  };
  // The key segments from the root down to the container being visited. Below the root there is
  // one segment for each frame except the root's.
  std::vector<std::string> path;
  std::vector<Frame> stack;
  // Returns true only when it pushed a frame for v; then the caller keeps v's path segment until
  // that frame is popped. A supported path accepts its whole subtree unseen. An ignored path is
  // reported once at that node, with no descent, so model.kv_cache with children yields just
  // "model.kv_cache". An unknown path descends into a non-empty container and is otherwise
  // reported as a leaf. For example, {"foo":{"a":1,"b":[]}} yields "foo.a" and "foo.b".
  auto visit = [&](const document::Value& v) {
    if (!path.empty()) {
      for (auto p : kSupported)
        if (genai_key_path_matches(p, path)) return false;
      if (ignored_reason(path)) {
        out.push_back(dotted(path));
        return false;
      }
    }
    // Only a non-empty container is descended. An empty map or sequence is reported like a scalar,
    // so an unknown empty object still shows up.
    bool nonempty = (v.kind() == document::Value::Kind::Map && !v.entries().empty()) ||
                    (v.kind() == document::Value::Kind::Seq && !v.items().empty());
    if (nonempty) {
      stack.push_back(Frame{&v});
      return true;
    }
    // The root has an empty path and is never reported itself. A root that is a scalar or an empty
    // container gives no dropped keys.
    if (!path.empty()) out.push_back(dotted(path));
    return false;
  };
  visit(root);
  while (!stack.empty()) {
    // f is used only before visit, because visit may push onto the stack and move its frames. c
    // refers to the tree node, not the frame, so it stays valid.
    Frame& f = stack.back();
    const document::Value& c = *f.container;
    bool is_map = c.kind() == document::Value::Kind::Map;
    std::size_t n = is_map ? c.entries().size() : c.items().size();
    // All children are done. Popping a non-root frame also drops its segment; popping the root
    // leaves the path empty and ends the loop.
    if (f.next == n) {
      stack.pop_back();
      if (!path.empty() && !stack.empty()) path.pop_back();
      continue;
    }
    std::size_t i = f.next++;
    const document::Value* child;
    if (is_map) {
      path.emplace_back(c.entries()[i].key.text());
      child = &c.entries()[i].value;
    } else {
      // Sequence elements take their decimal index as the segment, which "*" in a pattern matches.
      path.push_back(std::to_string(i));
      child = &c.items()[i];
    }
    // The child pushed no frame, so its segment is no longer needed.
    if (!visit(*child)) path.pop_back();
  }
}

}  // namespace

// Prefix match by segments. "model.decoder.pipeline.*.*.filename" matches [model, decoder,
// pipeline, 0, embed, filename] and anything deeper, but not the shorter path [model, decoder],
// because a longer pattern never matches. The pattern is split again on each call.
bool genai_key_path_matches(std::string_view pattern, const std::vector<std::string>& path) {
  auto segments = split_dots(pattern);
  if (segments.size() > path.size()) return false;
  for (std::size_t i = 0; i < segments.size(); ++i)
    if (segments[i] != "*" && segments[i] != path[i]) return false;
  return true;
}

// Consults only kIgnored, so both supported and unknown keys give none.
std::optional<std::string_view> classify_genai_config_key(std::string_view dotted_path) {
  return ignored_reason(split_dots(dotted_path));
}

std::string describe_dropped_genai_config_key(std::string_view dotted_path) {
  auto reason = classify_genai_config_key(dotted_path);
  if (!reason) return std::string(dotted_path);
  return std::string(dotted_path) + " (" + std::string(*reason) + ")";
}

// Sorting by bytes and removing repeats makes the list deterministic and lists each path once.
std::vector<std::string> collect_dropped_genai_config_keys(const document::Value& root) {
  std::vector<std::string> out;
  walk(root, out);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace vantro::genai_config
