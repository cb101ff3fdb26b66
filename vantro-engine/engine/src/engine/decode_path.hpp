// The decode path of a single-model engine: whether the decoder's KV may live in a fixed-capacity
// shared buffer, the metadata checks of the bare decoder, and the resolved path with its display.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "engine/decode_core/forward.hpp"
#include "engine/decode_core/participant.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/metadata/types.hpp"
#include "vantro/metadata/validate.hpp"

namespace onnx {
class ModelProto;
}

namespace vantro::engine::decode_path {

struct FixedCapacityBinding {
  std::optional<std::uint64_t> kv_capacity;  // the package's model.max_sequence_length
  bool graph_compatible = false;
  bool operator==(const FixedCapacityBinding&) const = default;
  core::KvDeployment deployment() const { return {graph_compatible, kv_capacity}; }
};

// `session_fixed_capacity`: whether the decoder session binds present KV at a fixed capacity. The
// graph is read only when a capacity is declared and the session does; an unreadable graph counts
// as compatible.
FixedCapacityBinding check_fixed_capacity_binding(bool session_fixed_capacity,
                                                  std::optional<std::uint64_t> max_sequence_length,
                                                  const std::filesystem::path& decoder_graph);
// The same over an already decoded graph (none: unreadable).
FixedCapacityBinding check_fixed_capacity_binding(bool session_fixed_capacity,
                                                  std::optional<std::uint64_t> max_sequence_length,
                                                  const onnx::ModelProto* decoder_graph);

// False when a node at any depth is the standard-opset "Attention".
bool graph_lacks_standard_attention(const onnx::ModelProto& model);
// True when a top-level Concat reads a graph input and writes a graph output: a past that grows by
// concatenation, whose present can never fit the fixed-capacity buffer it would be bound to.
bool graph_grows_past_by_concat(const onnx::ModelProto& model);
// True when a node at any depth is GroupQueryAttention, PagedAttention or SparseAttention.
bool graph_has_explicit_kv_length_attention(const onnx::ModelProto& model);

// "static-cache max_len={}" for a decoder whose graph writes its own cache of
// `static_cache_capacity` positions; otherwise "generic", or "past-present kv=..." with its max_len,
// sliding_window and sink_tokens suffixes.
std::string describe_decode_kv_mode(const core::DecodePath& path,
                                    std::optional<std::uint64_t> static_cache_capacity = std::nullopt);
// The standard-error line: "decode_path: {} graph_capture_requested={}\n".
std::string decode_path_line(const core::DecodePath& path, bool graph_capture_requested,
                             std::optional<std::uint64_t> static_cache_capacity = std::nullopt);

// The KV state contract of the package's decoder component (none without one).
std::optional<core::KvStateContract> decoder_state_contract(const metadata::InferenceMetadata& metadata);

// The decode-core contracts a bare decoder hosts itself; any other component contract needs the
// workflow runtime.
bool is_decode_core_contract(std::string_view id);

struct DetectedDecodePath {
  metadata::InferenceMetadata metadata;
  core::DecodePath path;
};

// Validates the metadata (with `services`), refuses semantic extensions the bare decoder cannot
// run, resolves the path and announces it (event "resolved decode path" and the standard-error
// line "decode_path: ... graph_capture_requested=..."); a static-cache decoder is announced with its
// cache's capacity.
std::expected<DetectedDecodePath, EngineError> detect_decode_path(
    metadata::InferenceMetadata metadata, const FixedCapacityBinding& binding, bool graph_capture_requested,
    const metadata::ValidationServices& services = {},
    std::optional<std::uint64_t> static_cache_capacity = std::nullopt);

}  // namespace vantro::engine::decode_path
