// Two-stage lowering of large last-axis ArgMax/ArgMin over rank-2 tensors: the axis of V elements
// is viewed as r rows of c columns, each row is reduced, then the best row, and the two indices are
// combined (outer * c + inner), keeping the tie choice of select_last_index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "onnx.proto3.pb.h"

namespace vantro::engine::arg_reduce {

enum class ArgReduceLowering : std::uint8_t { Direct, Tiled };

// Nodes rewritten (Tiled) and candidates only counted (Direct); one of the two is always 0.
struct ArgReduceCounts {
  std::uint64_t tiled = 0;
  std::uint64_t direct = 0;
};

// Smallest extent that is lowered.
inline constexpr std::int64_t kMinTiledExtent = 4096;

// (r, c) with r * c = v, r <= c and r + c smallest, when r >= 2, c >= 2 and r + c <= v / 8.
std::optional<std::pair<std::int64_t, std::int64_t>> arg_reduce_tile(std::int64_t v);

// Rewrites (Tiled) or counts (Direct) the candidates of `graph` in place. Reads only the shapes
// declared in the graph (inputs, value_info, outputs, initializers, through Identity/Cast chains).
ArgReduceCounts lower_arg_reductions(onnx::GraphProto& graph, ArgReduceLowering lowering);

// A node of the default domain without attributes.
onnx::NodeProto build_plain_node(std::string_view op_type, const std::vector<std::string>& inputs, std::string output,
                                 std::string name);

}  // namespace vantro::engine::arg_reduce
