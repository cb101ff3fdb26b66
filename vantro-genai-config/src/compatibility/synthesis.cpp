// Native metadata for a single decoder: the document is written as JSON and read back through the
// metadata readers, so it passes the rules every native document passes.
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "kv_ports.hpp"
#include "vantro/base/diagnostics.hpp"
#include "vantro/base/try_context.hpp"
#include "vantro/document/json.hpp"
#include "vantro/document/record.hpp"
#include "vantro/document/writer.hpp"
#include "vantro/genai_config/import.hpp"

namespace vantro::genai_config {
namespace {

using document::JsonWriter;
using Error = GenAiConfigImportError;

// Target tag passed to diag::warn for the discovery fallback warning.
constexpr std::string_view kTarget = "vantro_genai_config::synthesis";
// Largest unsigned 32-bit value; token ids from 0 up to this inclusive are accepted.
constexpr std::uint64_t kMaxTokenId = 4294967295u;

// For example, lstm_hidden_state with no past names is composite, but the same input alongside
// past_key_names is not. The vad record is not consulted.
bool is_composite(const GenAiConfig& c) {
  const auto& m = c.model;
  const auto& in = m.decoder.inputs;
  bool lstm = in.lstm_hidden_state || in.lstm_cell_state;
  bool any_past = in.past_key_names || in.past_value_names || in.past_names || in.cross_past_key_names ||
                  in.cross_past_value_names;
  return m.encoder || m.vision || m.embedding || m.speech || m.joiner || !m.decoder.pipeline.empty() ||
         (lstm && !any_past);
}

// For example, 0 and 4294967295 pass, while -1 and 4294967296 return Error::missing naming the
// key.
ImportResult<void> check_token_id(std::string_view key, std::int64_t id) {
  if (id >= 0 && static_cast<std::uint64_t>(id) <= kMaxTokenId) return {};
  return std::unexpected(
      Error::missing(fmt::format("genai_config.json declares invalid negative or out-of-range {} {}", key, id)));
}

// Generation defaults in document order; a real value that narrowed to an infinity is refused.
ImportResult<bool> write_generation(JsonWriter& w, const GenAiSearch& s) {
  // Holds a reference into s; the braced list it lives in exists only for the loop.
  struct Real {
    std::string_view key;
    const std::optional<float>& v;
  };
  // Every real is checked before anything is written, so a refusal leaves the writer untouched.
  for (const Real& r : {Real{"temperature", s.temperature}, Real{"top_p", s.top_p},
                        Real{"repetition_penalty", s.repetition_penalty}, Real{"length_penalty", s.length_penalty},
                        Real{"diversity_penalty", s.diversity_penalty}})
    if (r.v && !std::isfinite(*r.v))
      return std::unexpected(Error::parse_failed(fmt::format(
          "search.{} is beyond the range of a 32-bit float; write a finite value no larger than 3.4028235e38",
          r.key)));
  // past_present_share_buffer is not counted here; it only affects the ABI "aliasing" key. With
  // none of these set, no "generation" key is written and the result is false.
  bool any = s.do_sample || s.temperature || s.top_k || s.top_p || s.repetition_penalty || s.num_beams ||
             s.num_return_sequences || s.min_length || s.max_length || s.length_penalty || s.no_repeat_ngram_size ||
             s.diversity_penalty || s.early_stopping;
  if (!any) return false;
  // Each helper writes key and value only when the value is set, so absent settings leave no key
  // rather than a null.
  auto b = [&](std::string_view k, const std::optional<bool>& v) {
    if (v) w.key(k), w.boolean(*v);
  };
  auto f = [&](std::string_view k, const std::optional<float>& v) {
    if (v) w.key(k), w.f32(*v);
  };
  auto u = [&](std::string_view k, const std::optional<std::uint64_t>& v) {
    if (v) w.key(k), w.u64(*v);
  };
  // Written as generation.defaults, holding only the set keys in the fixed order below.
  w.key("generation");
  w.begin_object();
  w.key("defaults");
  w.begin_object();
  b("do_sample", s.do_sample);
  f("temperature", s.temperature);
  u("top_k", s.top_k);
  f("top_p", s.top_p);
  f("repetition_penalty", s.repetition_penalty);
  u("num_beams", s.num_beams);
  u("num_return_sequences", s.num_return_sequences);
  u("min_length", s.min_length);
  u("max_length", s.max_length);
  f("length_penalty", s.length_penalty);
  u("no_repeat_ngram_size", s.no_repeat_ngram_size);
  f("diversity_penalty", s.diversity_penalty);
  b("early_stopping", s.early_stopping);
  w.end_object();
  w.end_object();
  return true;
}

// Checks every token id before writing, so a bad id leaves the writer without a partial "package"
// object.
ImportResult<void> write_package(JsonWriter& w, const GenAiModel& m) {
  std::vector<std::int64_t> eos;
  // A single id becomes a one-element list, so both shapes go through the same checks.
  if (m.eos_token_id) {
    if (auto* one = std::get_if<std::int64_t>(&*m.eos_token_id)) eos.push_back(*one);
    else eos = std::get<std::vector<std::int64_t>>(*m.eos_token_id);
  }
  // Range is checked before emptiness, so [-1] reports the bad id rather than a missing one.
  for (auto id : eos) VANTRO_TRY(check_token_id("eos_token_id", id));
  // Covers both an absent eos_token_id and an empty list.
  if (eos.empty())
    return std::unexpected(Error::missing(
        "an autoregressive package must declare at least one EOS token id in genai_config.json; inference metadata "
        "does not infer numeric token facts from tokenizer assets"));
  // Repeated ids are kept once, in their first place.
  std::vector<std::int64_t> unique_eos;
  // For example, [2, 32000, 2] becomes [2, 32000].
  std::set<std::int64_t> seen;
  for (auto id : eos)
    if (seen.insert(id).second) unique_eos.push_back(id);

  struct Special {
    std::string_view key;
    const std::optional<std::int64_t>& id;
  };
  // This array order is the order the keys take under special_tokens.
  const Special specials[] = {{"pad_token_id", m.pad_token_id},
                              {"bos_token_id", m.bos_token_id},
                              {"sep_token_id", m.sep_token_id},
                              {"decoder_start_token_id", m.decoder_start_token_id},
                              {"image_token_id", m.image_token_id},
                              {"video_token_id", m.video_token_id},
                              {"vision_start_token_id", m.vision_start_token_id}};
  for (const auto& s : specials)
    if (s.id) VANTRO_TRY(check_token_id(s.key, *s.id));

  w.key("package");
  w.begin_object();
  w.key("tokenizer");
  w.begin_object();
  w.key("vocab_size");
  // The vocab_size key is always written, and is null when absent.
  if (m.vocab_size) w.u64(*m.vocab_size);
  else w.null();
  w.key("special_tokens");
  w.begin_object();
  for (const auto& s : specials)
    if (s.id) w.key(s.key), w.u64(static_cast<std::uint64_t>(*s.id));
  w.key("eos_token_id");
  w.begin_array();
  for (auto id : unique_eos) w.u64(static_cast<std::uint64_t>(id));
  w.end_array();
  w.end_object();
  w.end_object();
  w.end_object();
  return {};
}

// Writes key followed by an array of strings in the given order.
void write_names(JsonWriter& w, std::string_view key, const std::vector<std::string>& names) {
  w.key(key);
  w.begin_array();
  for (const auto& n : names) w.string(n);
  w.end_array();
}

// The decoder ABI document; discovery failures fall back to the name patterns with a warning.
ImportResult<std::string> decoder_abi_json(const GenAiConfig& c, const GraphInterface* graph) {
  // Builds the ABI as JSON text for the caller to read back through the DecoderAbi reader.
  const auto& d = c.model.decoder;
  JsonWriter w;
  w.begin_object();
  // With neither name set, token_input is "input_ids". With only inputs_embeds set, no token_input
  // is written.
  if (d.inputs.input_ids || !d.inputs.inputs_embeds) w.key("token_input"), w.string(d.inputs.input_ids.value_or("input_ids"));
  if (d.inputs.inputs_embeds) w.key("inputs_embeds_input"), w.string(*d.inputs.inputs_embeds);
  if (d.inputs.attention_mask) w.key("attention_mask_input"), w.string(*d.inputs.attention_mask);
  if (d.inputs.position_ids) w.key("position_ids_input"), w.string(*d.inputs.position_ids);
  w.key("logits_output");
  w.string(d.outputs.logits.value_or("logits"));

  std::optional<KvStatePorts> found;
  // Discovery needs a graph and all four split patterns. A config using only
  // past_names/present_names goes straight to pattern expansion.
  if (graph && d.inputs.past_key_names && d.inputs.past_value_names && d.outputs.present_key_names &&
      d.outputs.present_value_names) {
    // The lambda collects the early returns of the four pattern checks and discovery into one
    // result.
    auto tried = [&]() -> ImportResult<KvStatePorts> {
      VANTRO_TRY_ASSIGN(auto pk, require_kv_name_pattern(d.inputs.past_key_names, "model.decoder.inputs.past_key_names"));
      VANTRO_TRY_ASSIGN(auto pv,
                        require_kv_name_pattern(d.inputs.past_value_names, "model.decoder.inputs.past_value_names"));
      VANTRO_TRY_ASSIGN(auto ck,
                        require_kv_name_pattern(d.outputs.present_key_names, "model.decoder.outputs.present_key_names"));
      VANTRO_TRY_ASSIGN(
          auto cv, require_kv_name_pattern(d.outputs.present_value_names, "model.decoder.outputs.present_value_names"));
      return discover_kv_state_ports(*graph, pk, pv, ck, cv);
    }();
    if (tried) {
      found = std::move(*tried);
    } else {
      // Running out of memory aborts synthesis; any other discovery failure is logged and the name
      // patterns are used instead.
      if (tried.error().kind() == Error::Kind::OutOfMemory) return std::unexpected(tried.error());
      diag::warn(kTarget, "genai_config.json key/value port discovery failed; expanding the name patterns instead",
                 {{"detail", tried.error().payload()}});
    }
  }
  if (found) {
    write_names(w, "kv_inputs", found->kv_inputs);
    write_names(w, "kv_outputs", found->kv_outputs);
    // Fixed-state pairs come only from discovery; the pattern fallback never writes state_pairs.
    if (!found->state_pairs.empty()) {
      w.key("state_pairs");
      w.begin_array();
      for (const auto& p : found->state_pairs) {
        w.begin_object();
        w.key("input"), w.string(p.input);
        w.key("output"), w.string(p.output);
        // Every discovered pair starts at zeros and is replaced by its output each step.
        w.key("init"), w.string("zeros");
        w.key("update"), w.string("replace");
        w.end_object();
      }
      w.end_array();
    }
  } else {
    // Defaults fill in for absent key/value patterns. When num_hidden_layers is absent or 0, the
    // result is none and no kv_inputs key is written.
    VANTRO_TRY_ASSIGN(auto ins, expand_indexed_tensor_names(d.inputs.past_names, d.inputs.past_key_names,
                                                            d.inputs.past_value_names, "past_key_values.%d.key",
                                                            "past_key_values.%d.value", d.num_hidden_layers));
    VANTRO_TRY_ASSIGN(auto outs, expand_indexed_tensor_names(d.outputs.present_names, d.outputs.present_key_names,
                                                             d.outputs.present_value_names, "present.%d.key",
                                                             "present.%d.value", d.num_hidden_layers));
    if (ins) write_names(w, "kv_inputs", *ins);
    if (outs) write_names(w, "kv_outputs", *outs);
  }
  // Written only when past_present_share_buffer is true; absent counts as false.
  if (c.search.past_present_share_buffer.value_or(false)) w.key("aliasing"), w.string("permitted");
  w.end_object();
  return w.take();
}

// Empty without a graph. Outputs are inserted after inputs, so an output sharing an input's name
// replaces that contract.
std::map<std::string, metadata::TensorContract> port_contracts(const GraphInterface* graph) {
  std::map<std::string, metadata::TensorContract> out;
  if (!graph) return out;
  auto contract = [](const GraphPort& p) {
    metadata::TensorContract t;
    t.dtype = p.dtype;
    for (const auto& d : p.dims) {
      // Negative sizes stand for symbolic dimensions: unknown, like a missing size.
      if (d && *d >= 0) t.shape.emplace_back(static_cast<std::uint64_t>(*d));
      else t.shape.emplace_back(metadata::AnyDim{});
    }
    // Each port is declared with the request batch on axis 0.
    t.batch_layout = metadata::RequestAligned{0};
    return t;
  };
  for (const auto& p : graph->inputs) out.insert_or_assign(p.name, contract(p));
  for (const auto& p : graph->outputs) out.insert_or_assign(p.name, contract(p));
  return out;
}

}  // namespace

// Builds the whole metadata document as JSON, then reads it back through the InferenceMetadata
// reader. The returned value has therefore passed the same checks as a native document.
ImportResult<metadata::InferenceMetadata> synthesize_inference_metadata(const GenAiConfig& config,
                                                                        const GraphInterface* graph,
                                                                        const DecoderWorkflowAuthor& author) {
  return base::guard(
      [](const base::Failure& f) {
        // A failure reported through guard becomes out_of_memory, or otherwise a parse_failed
        // "internal failure" carrying its text.
        return std::unexpected(f.kind == base::Failure::Kind::OutOfMemory
                                   ? Error::out_of_memory()
                                   : Error::parse_failed(fmt::format("internal failure: {}", f.what)));
      },
      [&]() -> ImportResult<metadata::InferenceMetadata> {
        const auto& m = config.model;
        const auto& d = m.decoder;
        // The refusals below run before any writing, in this order: composite, zero key/value
        // heads, zero context length, zero max_length.
        if (is_composite(config))
          return std::unexpected(Error::missing(
              "composite packages require native inference_metadata with pipeline.workflow; legacy genai_config "
              "pipeline synthesis has been removed"));
        if (d.num_key_value_heads && *d.num_key_value_heads == 0)
          return std::unexpected(Error::missing(
              "model.decoder.num_key_value_heads is 0; a decoder carries at least one key/value head"));
        // A length of 0 admits no token: every request would end empty.
        if (m.context_length && *m.context_length == 0)
          return std::unexpected(Error::missing(
              "model.context_length is 0; declare the number of tokens the model's context holds (at least 1)"));
        if (config.search.max_length && *config.search.max_length == 0)
          return std::unexpected(Error::missing(
              "search.max_length is 0; declare the longest sequence a request may reach (at least 1), or leave the "
              "key out"));

        JsonWriter w;
        w.begin_object();
        w.key("schema_version");
        // Fixed schema version "v1.2", which the publication-mode and output-family handling below
        // depends on.
        w.string(fmt::format("v{}.{}", 1, 2));
        // context_length wins over max_length. For example, 4096 and 2048 give 4096; with only
        // max_length at 2048, the result is 2048.
        std::optional<std::uint64_t> max_seq = m.context_length ? m.context_length : config.search.max_length;
        w.key("model");
        w.begin_object();
        w.key("attention");
        w.begin_object();
        // For example, 8 key/value heads with 32 attention heads gives group_query_attention; 64
        // with 32, or either count absent, gives multi_head_attention.
        bool gqa = d.num_key_value_heads && d.num_attention_heads && *d.num_key_value_heads >= 1 &&
                   *d.num_key_value_heads <= *d.num_attention_heads;
        w.key("type");
        w.string(gqa ? "group_query_attention" : "multi_head_attention");
        if (d.num_key_value_heads) w.key("num_kv_heads"), w.u64(*d.num_key_value_heads);
        if (d.num_attention_heads) w.key("num_attention_heads"), w.u64(*d.num_attention_heads);
        if (d.head_size) w.key("head_dim"), w.u64(*d.head_size);
        // The key_sequence_lengths block is written only for group query attention.
        if (gqa) {
          w.key("key_sequence_lengths");
          w.begin_object();
          w.key("scalar_broadcast");
          w.string("unit_batch");
          w.end_object();
        }
        w.end_object();
        if (max_seq) w.key("max_sequence_length"), w.u64(*max_seq);
        if (m.vocab_size) w.key("vocab_size"), w.u64(*m.vocab_size);
        w.end_object();

        // The bool saying whether a generation section was written is discarded.
        VANTRO_TRY(write_generation(w, config.search));
        VANTRO_TRY(write_package(w, m));

        // The ABI is written as text and read back so that it meets the DecoderAbi reader's rules
        // before the author sees it.
        VANTRO_TRY_ASSIGN(std::string abi_text, decoder_abi_json(config, graph));
        auto abi = document::read_json<metadata::DecoderAbi>(abi_text);
        if (!abi) return std::unexpected(Error::parse_failed(abi.error().message));

        // Checked after the ABI is built, so ABI errors are reported ahead of a missing author.
        if (!author)
          return std::unexpected(Error::missing(
              "this genai_config.json describes a decoder that cannot be stated as a workflow: no decoder "
              "workflow author is available"));
        // The graph filename defaults to "model.onnx", and the port contracts come from the graph
        // when one is given.
        auto workflow = author(*abi, d.filename.value_or("model.onnx"), max_seq, port_contracts(graph));
        if (!workflow)
          return std::unexpected(Error::missing(fmt::format(
              "this genai_config.json describes a decoder that cannot be stated as a workflow: {}", workflow.error())));
        // The synthesised document is written at v1.2, before publication modes (v1.7) and output
        // families (v1.5) exist; the authored defaults they carry are what their absence means.
        if (workflow->publication_mode == metadata::WorkflowPublicationMode::CommitOnly)
          workflow->publication_mode_written = false;
        for (auto& [name, output] : workflow->outputs) {
          if (std::holds_alternative<metadata::MaterializedFamily>(output.family)) output.family_written = false;
        }
        // The workflow is serialised and parsed into a document value so it can be embedded under
        // pipeline.workflow.
        VANTRO_TRY_ASSIGN_CONTEXT(auto workflow_text, document::write_json(*workflow), Error::parse_failed);
        auto workflow_value = document::parse_json(workflow_text);
        if (!workflow_value) return std::unexpected(Error::parse_failed(workflow_value.error().message));
        w.key("pipeline");
        w.begin_object();
        w.key("workflow");
        w.value(*workflow_value);
        w.end_object();
        w.end_object();
        // Any error the writer recorded is reported before its text is used.
        if (!w.error().empty()) return std::unexpected(Error::parse_failed(w.error()));

        std::string text = w.take();
        // Reading the assembled text back yields the typed metadata, or a parse_failed error with
        // the reader's message.
        auto metadata = document::read_json<metadata::InferenceMetadata>(text);
        if (!metadata) return std::unexpected(Error::parse_failed(metadata.error().message));
        return std::move(*metadata);
      });
}

}  // namespace vantro::genai_config
