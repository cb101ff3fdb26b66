// metadata-probe FILE: reads FILE as an inference-metadata document (YAML or JSON by its
// extension, as the loader routes it) and prints the record as canonical JSON on one line (exit
// 0), or prints the reader's error text (exit 2).
// metadata-probe --legacy-config FILE: the same for a legacy `config.json`.
// metadata-probe --validate DIR_OR_FILE: loads the document as the engine does (a directory is
// searched for its metadata document) and prints each validation finding on its own line (exit 1
// when there is one, 0 and nothing printed when clean), or the load error (exit 2).
// Usage errors exit 64.
#include <cstdio>
#include <string>

#include "vantro/metadata/probe.hpp"

int main(int argc, char** argv) {
  bool legacy = false, validate = false;
  int i = 1;
  if (i < argc && std::string(argv[i]) == "--legacy-config") {
    legacy = true;
    ++i;
  } else if (i < argc && std::string(argv[i]) == "--validate") {
    validate = true;
    ++i;
  }
  if (i + 1 != argc) {
    std::fprintf(stderr, "usage: metadata-probe [--legacy-config | --validate] FILE\n");
    return 64;
  }
  if (validate) {
    auto findings = vantro::metadata::probe_validate(argv[i]);
    if (!findings) {
      std::printf("%s\n", findings.error().c_str());
      return 2;
    }
    for (const auto& f : *findings) std::printf("%s\n", f.c_str());
    return findings->empty() ? 0 : 1;
  }
  auto out = vantro::metadata::probe_file(argv[i], legacy);
  if (!out) {
    std::printf("%s\n", out.error().c_str());
    return 2;
  }
  std::printf("%s\n", out->c_str());
  return 0;
}
