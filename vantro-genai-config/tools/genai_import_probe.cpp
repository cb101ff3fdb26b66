// genai-import-probe DIR [--strict]: imports DIR/genai_config.json and prints the synthesised
// metadata document as canonical JSON on one line, then one "dropped: {key}" line per dropped key
// (described with its reason); exit 0. An import error prints its message (exit 2); a directory
// without genai_config.json prints "no genai_config.json in {DIR}" (exit 1). Usage errors exit 64.
// --strict refuses dropped keys instead of reporting them. As in the engine's load, the import sees
// the ports of the decoder graph: the file the config names, else the one ONNX graph of DIR; a
// graph that cannot be read is left out.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vantro/base/file.hpp"
#include "vantro/base/strings.hpp"
#include "vantro/genai_config/import.hpp"
#include "vantro/metadata/metadata.hpp"

namespace gc = vantro::genai_config;
namespace fs = std::filesystem;

namespace {

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// ".onnx", or ".onnx.textproto" when no binary graph of the same name sits beside it.
std::optional<fs::path> single_graph_file(const fs::path& dir) {
  std::vector<fs::path> binaries, texts;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!regular_file(it->path())) continue;
    const auto name = vantro::strings::ascii_lower(it->path().filename().string());
    if (name.ends_with(".onnx")) binaries.push_back(it->path());
    else if (name.ends_with(".onnx.textproto")) texts.push_back(it->path());
  }
  std::erase_if(texts, [&](const fs::path& t) {
    return std::find(binaries.begin(), binaries.end(), fs::path(t).replace_extension()) != binaries.end();
  });
  if (binaries.size() + texts.size() != 1) return std::nullopt;
  return binaries.empty() ? texts.front() : binaries.front();
}

std::optional<fs::path> decoder_graph(const fs::path& dir) {
  if (auto file = gc::find_genai_config_file(dir); file && *file) {
    if (auto text = vantro::base::read_file_bytes(**file)) {
      if (auto config = gc::read_genai_config(*text); config && config->model.decoder.filename) {
        const auto named = dir / *config->model.decoder.filename;
        if (regular_file(named)) return named;
      }
    }
  }
  return single_graph_file(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  bool strict = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--strict") strict = true;
    else if (dir.empty() && !a.starts_with("--")) dir = a;
    else dir.clear(), argc = 0;
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: genai-import-probe DIR [--strict]\n");
    return 64;
  }
  std::optional<gc::GraphInterface> graph;
  if (const auto path = decoder_graph(dir)) {
    if (auto ports = gc::read_graph_interface(*path)) graph = std::move(*ports);
  }
  const gc::DecoderWorkflowAuthor author = gc::metadata_decoder_workflow_author();
  auto r = gc::import_genai_config(dir, graph ? &*graph : nullptr, !strict, author);
  if (!r) {
    std::printf("%s\n", r.error().message().c_str());
    return 2;
  }
  if (!*r) {
    std::printf("no genai_config.json in %s\n", dir.c_str());
    return 1;
  }
  auto json = vantro::metadata::write_metadata_json((*r)->metadata);
  if (!json) {
    std::printf("%s\n", json.error().c_str());
    return 2;
  }
  std::printf("%s\n", json->c_str());
  for (const auto& k : (*r)->dropped_keys)
    std::printf("dropped: %s\n", gc::describe_dropped_genai_config_key(k).c_str());
  return 0;
}
