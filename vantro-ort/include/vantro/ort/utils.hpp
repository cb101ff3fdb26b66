// KV growth, model-file and port-name utilities.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantro/ort/error.hpp"

namespace vantro::ort {

// One past/present KV port pair of a draft head.
struct HeadKvPair {
  std::string input_name;
  std::string output_name;
};

// Enlarges a buffer of 16-bit element codes along `axis`, keeping the first `keep` positions of
// every block; new room is zero. Arguments outside the documented limits are refused.
Result<std::vector<std::uint16_t>> grow_along_axis(std::span<const std::uint16_t> source,
                                                   std::span<const std::int64_t> old_shape,
                                                   std::span<const std::int64_t> new_shape, std::size_t axis,
                                                   std::size_t keep);

// Cursor over a list of paths that yields the ONNX graph files in list order.
class OnnxPathCursor {
 public:
  explicit OnnxPathCursor(std::span<const std::string> paths) : paths_(paths) {}
  std::optional<std::string> next_onnx_path();

 private:
  std::span<const std::string> paths_;
  std::size_t position_ = 0;
};

std::optional<std::string> normalize_kv_port_name(std::string_view name);
std::size_t count_key_inputs(std::span<const HeadKvPair> pairs);

}  // namespace vantro::ort
