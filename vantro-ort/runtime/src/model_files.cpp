/*
 * Filters model paths by file extension. A cursor walks a list of paths and hands out only those
 * ending in a case-insensitive .onnx, and a predicate recognises .textproto files in the same way.
 */
#include "vantro/ort/model_files.hpp"

#include "vantro/base/strings.hpp"

namespace vantro::ort {

std::optional<std::string> OnnxPathCursor::next_onnx_path() {
  while (position_ < paths_.size()) {
    const auto& path = paths_[position_++];
    std::string_view view(path);
    while (view.size() > 1 && view.back() == '/') view.remove_suffix(1);
    const auto slash = view.find_last_of('/');
    const auto name = slash == std::string_view::npos ? view : view.substr(slash + 1);
    if (name == "..") continue;
    const auto dot = name.find_last_of('.');
    // A name with no dot is skipped, and so is one whose only dot is at position 0, such as
    // ".onnx", since it has no stem.
    if (dot == std::string_view::npos || dot == 0) continue;
    const auto ext = name.substr(dot + 1);
    // The untrimmed path is returned, and position_ has already moved past it, so the next call
    // resumes with the following path.
    if (ext.size() == 4 && strings::ascii_lower(ext) == "onnx") return path;
  }
  return std::nullopt;
}

bool is_textproto_path(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return strings::ascii_lower(name.substr(dot + 1)) == "textproto";
}

}  // namespace vantro::ort
