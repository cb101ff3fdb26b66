// genai-import-probe DIR [--strict]: imports DIR/genai_config.json and prints the synthesised
// metadata document as canonical JSON on one line, then one "dropped: {key}" line per dropped key
// (described with its reason); exit 0. An import error prints its message (exit 2); a directory
// without genai_config.json prints "no genai_config.json in {DIR}" (exit 1). Usage errors exit 64.
// --strict refuses dropped keys instead of reporting them. As in the engine's load, the import sees
// the ports of the directory's decoder graph; a graph that cannot be found or read is left out.
#include <cstdio>
#include <optional>
#include <string>

#include "vantro/genai_config/import.hpp"
#include "vantro/metadata/metadata.hpp"
#include "vantro/ort/model_loader.hpp"

namespace gc = vantro::genai_config;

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
  if (const auto path = vantro::ort::decoder_graph_file(dir)) {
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
