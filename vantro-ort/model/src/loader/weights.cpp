/*
 * Estimates how many bytes a model's weights take, given the model's path and optionally its
 * already parsed proto. file_total sums the model file and the eligible files beside it.
 * referenced_weight_bytes adds the external data bytes the proto references to the model file's
 * own size, and warns when the disk total is more than a tenth above that. Both public entry
 * points run inside base::guard, whose handler kNothing turns a Failure into 0. The path-only
 * overload falls back to the disk total when the file cannot be read or parsed.
 */
#include <fmt/format.h>

#include <limits>

#include "loader/model_binary.hpp"
#include "loader/paths.hpp"
#include "orvik/loader/proto.hpp"
#include "orvik/loader/weights.hpp"
#include "vantro/base/diagnostics.hpp"
#include "vantro/base/saturating.hpp"
#include "vantro/base/try.hpp"
#include "vantro/base/utf8.hpp"
#include "vantro/ort/model_loader.hpp"

namespace vantro::ort {

namespace fs = std::filesystem;

namespace {

using base::saturating_add;
using base::saturating_mul;

// Any filesystem error, such as a missing path, gives nullopt, so callers can count unreadable
// files as 0 through value_or.
std::optional<std::uint64_t> size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

// Siblings that hold no weights: other graphs and text forms of the model.
bool weight_sibling(std::string_view name) {
  // A sibling ending in ".onnx" is excluded, and so is one whose last extension is "textproto" in
  // any letter case. For example "m.onnx.data" counts, while "m.onnx.TextProto" and
  // "m.onnx.bak.onnx" do not. A name with no dot counts.
  if (name.ends_with(".onnx")) return false;
  const auto dot = name.find_last_of('.');
  return dot == std::string_view::npos || strings::ascii_lower(name.substr(dot + 1)) != "textproto";
}

// The model file and every regular file beside it whose name extends the model's file name.
std::uint64_t file_total(const fs::path& model) {
  const std::string name = model.filename().native();
  // An empty or non-UTF-8 model name yields 0, without even the model file's own size.
  if (name.empty() || !utf8::is_valid(name)) return 0;
  std::uint64_t total = size_of(model).value_or(0);
  // A bare file name such as "m.onnx" has no parent path, so only the model file itself is
  // counted.
  if (!model.has_parent_path()) return total;
  std::error_code ec;
  fs::directory_iterator it(model.parent_path(), ec);
  if (ec) return total;
  std::uint64_t siblings = 0;
  // A failed increment sets ec and ends the scan, keeping the sum so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string entry = it->path().filename().native();
    if (!utf8::is_valid(entry)) continue;
    // The entry must be strictly longer than the model's name and start with it. The model file
    // itself (equal length) is therefore never counted twice, while "m.onnx_data" next to "m.onnx"
    // is counted.
    if (entry.size() <= name.size() || !entry.starts_with(name) || !weight_sibling(entry)) continue;
    std::error_code sec;
    // symlink_status does not follow links, so symbolic links and other non-regular entries add
    // nothing.
    const auto status = fs::symlink_status(it->path(), sec);
    if (sec || !fs::is_regular_file(status)) continue;
    // Saturating sums cap at the uint64 maximum instead of wrapping.
    siblings = saturating_add(siblings, size_of(it->path()).value_or(0));
  }
  return saturating_add(total, siblings);
}

// The model file's size plus the external data `model` references; warns when the files beside
// the model hold much more than that.
std::uint64_t referenced_weight_bytes(const onnx::ModelProto& model, const fs::path& model_path, std::uint64_t on_disk) {
  // Only the second member of the pair from total_initializer_bytes is used here.
  std::uint64_t referenced = orvik::loader::total_initializer_bytes(model).second;
  if (auto size = size_of(model_path)) referenced = saturating_add(referenced, *size);
  // Warns when the unreferenced bytes exceed 10% of the disk total. With on_disk 1000 and
  // referenced 850, 150*10 = 1500 > 1000 warns. With referenced 950, 50*10 = 500 does not. When
  // referenced is 0, no warning is given.
  if (referenced != 0 && on_disk > referenced && saturating_mul(on_disk - referenced, 10) > on_disk) {
    diag::warn("vantro_ort::loader",
               "external data contains unreferenced regions; using referenced bytes as the weight total. Repacking "
               "the export would reclaim this on disk",
               {{"model", loader::shown(model_path)},
                {"file_bytes", std::to_string(on_disk)},
                {"referenced_bytes", std::to_string(referenced)},
                {"unreferenced_bytes", std::to_string(on_disk - referenced)}});
  }
  // The referenced total is returned even when the disk holds more, whether or not a warning was
  // logged.
  return referenced;
}

// Running out of memory while counting counts nothing: the total is advisory.
constexpr auto kNothing = [](const base::Failure&) { return std::uint64_t{0}; };

}  // namespace

std::uint64_t model_weight_bytes(const fs::path& model_path) {
  return base::guard(kNothing, [&]() -> std::uint64_t {
    const std::uint64_t on_disk = file_total(model_path);
    auto bytes = loader::read_model_binary(model_path);
    // When the model bytes cannot be read, or the proto cannot be parsed, the disk total is used
    // instead.
    if (!bytes) return on_disk;
    auto model = orvik::loader::read_model_file(std::string_view(*bytes));
    if (!model) return on_disk;
    return referenced_weight_bytes(*model, model_path, on_disk);
  });
}

// The caller already holds the parsed proto. The disk total is still gathered, but only so the
// unreferenced-bytes warning can be decided.
std::uint64_t model_weight_bytes(const onnx::ModelProto& model, const fs::path& model_path) {
  return base::guard(kNothing, [&]() -> std::uint64_t {
    return referenced_weight_bytes(model, model_path, file_total(model_path));
  });
}

}  // namespace vantro::ort
