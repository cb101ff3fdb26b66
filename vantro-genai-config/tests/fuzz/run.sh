#!/usr/bin/env bash
# Fuzzes the genai_config.json importer. Usage: run.sh OUTDIR
source "$(dirname "$0")/../../../tests/fuzz/lib.sh"
fuzz_init "${1:-}" genai-config
fuzz_libs vantro-genai-config vantro-metadata vantro-document vantro-base
# The importer without its graph reader (graph_ports.cpp needs the ONNX loader; the target passes graphs in).
srcs=("$root"/vantro-genai-config/src/compatibility/{records,keys,kv_ports,synthesis,import}.cpp)
mapfile -t -O "${#srcs[@]}" srcs < <(fuzz_sources vantro-metadata/src vantro-document/src vantro-base/src)
fuzz_compile "${srcs[@]}"
here="$(cd "$(dirname "$0")" && pwd)"
fuzz_link "$here/import_fuzz.cpp" import_fuzz -lfmt -lyaml -licuuc
fuzz_run import_fuzz 16384 "$here/seeds/import"
