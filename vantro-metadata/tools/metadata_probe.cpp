// metadata-probe FILE: reads FILE as an inference-metadata document (YAML or JSON by its
// extension, as the loader routes it) and prints the record as canonical JSON on one line (exit
// 0), or prints the reader's error text (exit 2). Usage errors exit 64.
#include <cstdio>
#include <string>

#include "vantro/metadata/probe.hpp"

int main(int argc, char** argv) {
  bool legacy = false;
  int i = 1;
  if (i < argc && std::string(argv[i]) == "--legacy-config") {
    legacy = true;
    ++i;
  }
  if (i + 1 != argc) {
    std::fprintf(stderr, "usage: metadata-probe [--legacy-config] FILE\n");
    return 64;
  }
  auto out = vantro::metadata::probe_file(argv[i], legacy);
  if (!out) {
    std::printf("%s\n", out.error().c_str());
    return 2;
  }
  std::printf("%s\n", out->c_str());
  return 0;
}
