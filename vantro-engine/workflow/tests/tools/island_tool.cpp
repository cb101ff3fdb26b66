// Command-line front end of island fusion and arg-reduction lowering, for the checks that run the
// results in ONNX Runtime's Python API and for the arg-reduction benchmark.
//
//   island-tool fuse OUT_DIR ISLAND (-c NAME=PATH)... (-i COMPONENT (in:PORT=VALUE | out:PORT=VALUE)...)... (-x VALUE)...
//     writes OUT_DIR/model.onnx and a hard link (or copy) per linked external-data file; prints one line
//     per island input ("input NAME VALUE"), output ("output NAME VALUE") and capture blocker.
//   island-tool lower IN OUT [direct]
//     writes IN with its arg-reductions lowered (Tiled, or counted only); prints "tiled N direct M".
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvik/loader/proto.hpp"
#include "pipeline/arg_reduce/lower_arg_reductions.hpp"
#include "pipeline/islands/fusion.hpp"
#include "strake/model_writer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantro::engine;

int usage() {
  std::fputs("usage: island-tool fuse OUT_DIR ISLAND [-c NAME=PATH]... [-i COMPONENT [in:PORT=VALUE|out:PORT=VALUE]...]... "
             "[-x VALUE]...\n       island-tool lower IN OUT [direct]\n",
             stderr);
  return 2;
}

bool split(const std::string& text, std::string& key, std::string& value) {
  const auto eq = text.find('=');
  if (eq == std::string::npos) return false;
  key = text.substr(0, eq);
  value = text.substr(eq + 1);
  return true;
}

int fuse(const std::vector<std::string>& args) {
  if (args.size() < 2) return usage();
  const fs::path out_dir = args[0];
  const std::uint64_t island = std::stoull(args[1]);
  islands::ComponentModelPaths models;
  std::vector<islands::IslandInvocation> invocations;
  islands::ExportedValues exported;
  for (std::size_t i = 2; i < args.size(); ++i) {
    std::string key, value;
    const std::string& a = args[i];
    if ((a == "-c" || a == "-i" || a == "-x") && i + 1 >= args.size()) return usage();
    if (a == "-c") {
      if (!split(args[++i], key, value)) return usage();
      models.emplace(key, value);
    } else if (a == "-i") {
      invocations.push_back({args[++i], {}, {}});
    } else if (a == "-x") {
      exported.insert(args[++i]);
    } else if (!invocations.empty() && a.starts_with("in:") && split(a.substr(3), key, value)) {
      invocations.back().inputs.emplace(key, value);
    } else if (!invocations.empty() && a.starts_with("out:") && split(a.substr(4), key, value)) {
      invocations.back().outputs.emplace(key, value);
    } else {
      return usage();
    }
  }
  auto fused = islands::fuse_island_components(island, invocations, models, exported);
  if (!fused) {
    fmt::print(stderr, "{}\n", fused.error().message());
    return 1;
  }
  fs::create_directories(out_dir);
  std::ofstream(out_dir / "model.onnx", std::ios::binary) << fused->model_bytes;
  for (const auto& link : fused->linked_external_initializers) {
    std::error_code ec;
    fs::remove(out_dir / link.file_name, ec);
    // ONNX Runtime refuses symbolic links that leave the model's directory: hard link, else copy.
    fs::create_hard_link(link.source_path, out_dir / link.file_name, ec);
    if (ec) fs::copy_file(link.source_path, out_dir / link.file_name);
  }
  for (const auto& [name, value] : fused->fused_inputs) fmt::print("input {} {}\n", name, value);
  for (const auto& [name, value] : fused->fused_outputs) fmt::print("output {} {}\n", name, value);
  for (const auto& text : fused->capture_blockers) fmt::print("blocker {}\n", text);
  return 0;
}

int lower(const std::vector<std::string>& args) {
  if (args.size() != 2 && !(args.size() == 3 && args[2] == "direct")) return usage();
  std::ifstream in(args[0], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto model = orvik::loader::read_model_file(bytes);
  if (!model) {
    fmt::print(stderr, "{}\n", model.error().message());
    return 1;
  }
  const auto mode = args.size() == 3 ? arg_reduce::ArgReduceLowering::Direct : arg_reduce::ArgReduceLowering::Tiled;
  const auto counts = arg_reduce::lower_arg_reductions(*model->mutable_graph(), mode);
  if (auto written = strake::write_model_file(args[1], *model); !written) {
    fmt::print(stderr, "{}\n", written.error().message());
    return 1;
  }
  fmt::print("tiled {} direct {}\n", counts.tiled, counts.direct);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  try {
    if (command == "fuse") return fuse(args);
    if (command == "lower") return lower(args);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  }
  return usage();
}
