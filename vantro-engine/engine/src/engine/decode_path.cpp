/*
 * Decides whether a decoder's present KV may be bound to a fixed-capacity shared buffer by
 * inspecting its ONNX graph, then resolves and announces the decode path for a bare decoder. The
 * result of check_fixed_capacity_binding is passed to detect_decode_path. That function validates
 * metadata, refuses adapters and non-core component contracts, and derives the KV state contract
 * from the decoder ABI. It passes that contract and the binding to core::resolve_kv_aliasing. The
 * graph predicates share one recursive walker over subgraph attributes, and the resolved path is
 * described once, then sent both as a diagnostic event and as a standard-error line.
 */
#include "decode_path.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "engine/decode_core/scoped_span.hpp"
#include "onnx.proto3.pb.h"
#include "orvik/loader/model.hpp"
#include "orvik/loader/proto.hpp"
#include "vantro/base/diagnostics.hpp"
#include "vantro/metadata/decoder_abi.hpp"
#include "vantro/metadata/legacy.hpp"

namespace vantro::engine::decode_path {
namespace {

constexpr std::string_view kTarget = "vantro_engine::engine::decode_path";
// Subgraphs nested more than 64 levels below the main graph are not visited, so a match there
// counts as absent.
constexpr std::size_t kMaxGraphDepth = 64;

// Both the empty domain and ai.onnx denote the standard opset.
bool is_default_domain(const std::string& domain) { return domain.empty() || domain == "ai.onnx"; }

// Calls `visit` on every node at any depth (graph and graph-list attributes) until it returns true.
template <class Visit>
bool any_node(const onnx::GraphProto& graph, std::size_t depth, const Visit& visit) {
  if (depth > kMaxGraphDepth) return false;
  for (const auto& node : graph.node()) {
    if (visit(node)) return true;
    for (const auto& attr : node.attribute()) {
      // Descends into single-graph and graph-list attributes, such as control-flow bodies, and
      // stops at the first true.
      if (attr.has_g() && any_node(attr.g(), depth + 1, visit)) return true;
      for (const auto& g : attr.graphs())
        if (any_node(g, depth + 1, visit)) return true;
    }
  }
  return false;
}

core::StateAliasing to_core(metadata::StateAliasing a) {
  switch (a) {
    case metadata::StateAliasing::Permitted: return core::StateAliasing::Permitted;
    case metadata::StateAliasing::Required: return core::StateAliasing::Required;
    // Forbidden breaks to the final return, which also catches any value outside the listed
    // enumerators.
    case metadata::StateAliasing::Forbidden: break;
  }
  return core::StateAliasing::Forbidden;
}

// Joins with "; ", so no findings gives an empty string.
std::string join_findings(const metadata::Findings& findings) {
  std::string out;
  for (const auto& f : findings) {
    if (!out.empty()) out += "; ";
    out += f;
  }
  return out;
}

std::string extension_refusal(const std::string& identity) {
  return fmt::format(
      "the bare decoder cannot execute required semantic extension {}; decoding would silently emit base-model output "
      "instead of the package semantics. Use the workflow runtime that admits this exact extension.",
      identity);
}

}  // namespace

bool graph_lacks_standard_attention(const onnx::ModelProto& model) {
  return !any_node(model.graph(), 0, [](const onnx::NodeProto& n) {
    return n.op_type() == "Attention" && is_default_domain(n.domain());
  });
}

bool graph_grows_past_by_concat(const onnx::ModelProto& model) {
  const auto& graph = model.graph();
  // The views point into the model's own strings and stay valid while the model does, which covers
  // this call.
  std::set<std::string_view> inputs, outputs;
  for (const auto& i : graph.input()) inputs.insert(i.name());
  for (const auto& o : graph.output()) outputs.insert(o.name());
  // Only top-level nodes count, and one Concat must read a graph input and write a graph output
  // directly; the input and output need not belong to the same KV pair.
  return std::any_of(graph.node().begin(), graph.node().end(), [&](const onnx::NodeProto& n) {
    if (n.op_type() != "Concat" || !is_default_domain(n.domain())) return false;
    const bool reads_input = std::any_of(n.input().begin(), n.input().end(),
                                         [&](const std::string& name) { return inputs.contains(name); });
    const bool writes_output = std::any_of(n.output().begin(), n.output().end(),
                                           [&](const std::string& name) { return outputs.contains(name); });
    return reads_input && writes_output;
  });
}

bool graph_has_explicit_kv_length_attention(const onnx::ModelProto& model) {
  return any_node(model.graph(), 0, [](const onnx::NodeProto& n) {
    const auto& op = n.op_type();
    // The domain is not checked, so these ops match in any domain; the result only selects a debug
    // message.
    return op == "GroupQueryAttention" || op == "PagedAttention" || op == "SparseAttention";
  });
}

FixedCapacityBinding check_fixed_capacity_binding(bool session_fixed_capacity,
                                                  std::optional<std::uint64_t> max_sequence_length,
                                                  const onnx::ModelProto* decoder_graph) {
  // Decision order: with no declared capacity, the session's flag stands and no capacity is
  // recorded. A session without fixed-capacity binding is incompatible, and no graph counts as
  // compatible. Otherwise standard Attention or concat growth each decline the buffer.
  if (!max_sequence_length) return {std::nullopt, session_fixed_capacity};
  if (!session_fixed_capacity) return {max_sequence_length, false};
  if (!decoder_graph) return {max_sequence_length, true};
  if (!graph_lacks_standard_attention(*decoder_graph)) {
    diag::debug(kTarget,
                "decoder graph uses the standard opset Attention op, which cross-checks the attention mask against the "
                "past KV extent; declining the shared KV buffer for this deployment");
    return {max_sequence_length, false};
  }
  if (graph_grows_past_by_concat(*decoder_graph)) {
    diag::debug(kTarget,
                "decoder graph concatenates its past KV into a longer present, which a fixed-capacity buffer cannot "
                "hold; declining the shared KV buffer for this deployment");
    return {max_sequence_length, false};
  }
  // Informational only: the result is true whether or not this holds.
  if (graph_has_explicit_kv_length_attention(*decoder_graph)) {
    diag::debug(kTarget,
                "decoder graph uses attention with an explicit valid KV length; fixed-capacity present binding is "
                "graph-compatible");
  }
  return {max_sequence_length, true};
}

FixedCapacityBinding check_fixed_capacity_binding(bool session_fixed_capacity,
                                                  std::optional<std::uint64_t> max_sequence_length,
                                                  const std::filesystem::path& decoder_graph) {
  // The file is read only when there is both a capacity and a fixed-capacity session; otherwise
  // the pointer overload answers without a graph.
  if (!max_sequence_length || !session_fixed_capacity)
    return check_fixed_capacity_binding(session_fixed_capacity, max_sequence_length, nullptr);
  // An unreadable graph (out of memory included) is not an error here.
  auto model = base::guard([](const base::Failure&) { return std::optional<onnx::ModelProto>(); },
                           [&]() -> std::optional<onnx::ModelProto> {
                             auto bytes = orvik::loader::read_model_bytes(decoder_graph);
                             if (!bytes) return std::nullopt;
                             auto decoded = orvik::loader::read_model_file(std::string_view(*bytes));
                             if (!decoded) return std::nullopt;
                             return std::move(*decoded);
                           });
  return check_fixed_capacity_binding(session_fixed_capacity, max_sequence_length, model ? &*model : nullptr);
}

std::string describe_decode_kv_mode(const core::DecodePath& path, std::optional<std::uint64_t> static_cache_capacity) {
  // A static cache takes precedence over the path form; capacity 4096 gives "static-cache
  // max_len=4096".
  if (static_cache_capacity) return fmt::format("static-cache max_len={}", *static_cache_capacity);
  const auto* pp = std::get_if<core::DecodePath::PastPresent>(&path.form);
  if (!pp) return "generic";
  // Suffixes appear only when set; a shared buffer with max_len 2048 and sliding window 512 gives
  // "past-present kv=shared-buffer (fixed capacity, capture-eligible) max_len=2048
  // sliding_window=512".
  std::string out = fmt::format("past-present kv={}", pp->shared_buffer
                                                          ? "shared-buffer (fixed capacity, capture-eligible)"
                                                          : "zero-copy-rebind (growing past, capture-ineligible)");
  if (pp->max_len) out += fmt::format(" max_len={}", *pp->max_len);
  if (pp->sliding_window) out += fmt::format(" sliding_window={}", *pp->sliding_window);
  if (pp->sink_tokens) out += fmt::format(" sink_tokens={}", *pp->sink_tokens);
  return out;
}

std::string decode_path_line(const core::DecodePath& path, bool graph_capture_requested,
                             std::optional<std::uint64_t> static_cache_capacity) {
  return fmt::format("decode_path: {} graph_capture_requested={}\n", describe_decode_kv_mode(path, static_cache_capacity),
                     graph_capture_requested);
}

std::optional<core::KvStateContract> decoder_state_contract(const metadata::InferenceMetadata& metadata) {
  if (!metadata.pipeline) return std::nullopt;
  const auto& workflow = metadata.pipeline->workflow;
  const auto cardinality = metadata::single_component_invocation(workflow);
  // A dedicated decoder component is preferred over the single component.
  const auto& component = cardinality.decoder_component ? cardinality.decoder_component : cardinality.single_component;
  if (!component) return std::nullopt;
  auto abi = metadata::derive_decoder_abi(workflow, *component);
  if (!abi) return std::nullopt;
  core::KvStateContract contract;
  contract.kv_inputs = abi->kv_inputs;
  contract.kv_outputs = abi->kv_outputs;
  // Aliasing is overwritten only when the ABI declares it; otherwise the contract keeps its
  // default.
  if (abi->aliasing) contract.aliasing = to_core(*abi->aliasing);
  return contract;
}

bool is_decode_core_contract(std::string_view id) {
  return id == "vantro.autoregressive-decode" || id == "vantro.token-policy";
}

std::expected<DetectedDecodePath, EngineError> detect_decode_path(metadata::InferenceMetadata metadata,
                                                                  const FixedCapacityBinding& binding,
                                                                  bool graph_capture_requested,
                                                                  const metadata::ValidationServices& services,
                                                                  std::optional<std::uint64_t> static_cache_capacity) {
  auto findings = metadata::validate_inference_metadata(metadata, services);
  // A validation failure and a non-empty findings list are both refused with the same prefix.
  if (!findings)
    return std::unexpected(EngineError::message(fmt::format("Invalid inference metadata: {}", findings.error().display())));
  if (!findings->empty())
    return std::unexpected(EngineError::message(fmt::format("Invalid inference metadata: {}", join_findings(*findings))));

  if (metadata.adapters) return std::unexpected(EngineError::message(extension_refusal(metadata.adapters->application_capability)));
  if (metadata.pipeline) {
    // The first component, in the map's iteration order, whose contract is not a decode-core
    // contract is refused; components with no contract are skipped.
    for (const auto& [name, component] : metadata.pipeline->workflow.components) {
      if (!component.contract || is_decode_core_contract(component.contract->id)) continue;
      return std::unexpected(EngineError::message(
          extension_refusal(fmt::format("{}@{}", component.contract->id, component.contract->version))));
    }
  }

  std::optional<std::uint64_t> sliding_window, sink_tokens;
  if (metadata.model && metadata.model->attention) {
    sliding_window = metadata.model->attention->sliding_window;
    sink_tokens = metadata.model->attention->sink_tokens;
  }
  // A zero window is refused before resolution; an absent window is allowed.
  if (sliding_window && *sliding_window == 0)
    return std::unexpected(EngineError::message("model.attention.sliding_window must be greater than zero"));

  // The span lives inside the lambda, so it covers only the resolution and not the logging after
  // it.
  auto resolved = [&] {
    core::ScopedSpan span("engine.detect_decode_path");
    return core::resolve_kv_aliasing(decoder_state_contract(metadata), sliding_window, sink_tokens,
                                     binding.deployment());
  }();
  VANTRO_TRY_ASSIGN(core::DecodePath path, std::move(resolved));
  const std::string display = describe_decode_kv_mode(path, static_cache_capacity);
  diag::info(kTarget, "resolved decode path",
             {{"decode_path", display}, {"graph_capture_requested", graph_capture_requested ? "true" : "false"}});
  const std::string line = decode_path_line(path, graph_capture_requested, static_cache_capacity);
  // The line already ends in a newline, and fputs adds none.
  std::fputs(line.c_str(), stderr);
  // The metadata, taken by value, is moved into the result along with the path.
  return DetectedDecodePath{std::move(metadata), std::move(path)};
}

}  // namespace vantro::engine::decode_path
