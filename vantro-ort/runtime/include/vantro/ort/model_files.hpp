// Model files: picking ONNX graphs from a path list and recognising text-format models.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantro::ort {

// Cursor over a list of paths that yields the ONNX graph files in list order.
class OnnxPathCursor {
 public:
  explicit OnnxPathCursor(std::span<const std::string> paths) : paths_(paths) {}
  std::optional<std::string> next_onnx_path();

 private:
  std::span<const std::string> paths_;
  std::size_t position_ = 0;
};

// True when the path's extension is "textproto" in any ASCII case.
bool is_textproto_path(std::string_view path);

}  // namespace vantro::ort
