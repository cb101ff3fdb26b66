#!/usr/bin/env bash
# Fuzzes the inference-metadata probe and the tool-call envelopes. Usage: run.sh OUTDIR
source "$(dirname "$0")/../../../tests/fuzz/lib.sh"
fuzz_init "${1:-}" metadata
fuzz_libs vantro-metadata vantro-document vantro-base
mapfile -t srcs < <(fuzz_sources vantro-metadata/src vantro-document/src vantro-base/src)
fuzz_compile "${srcs[@]}"
here="$(cd "$(dirname "$0")" && pwd)"
for target in probe tool_protocol; do
  fuzz_link "$here/${target}_fuzz.cpp" "${target}_fuzz" -lfmt -lyaml -licuuc
done
fuzz_run probe_fuzz 16384 "$here/seeds/probe"
fuzz_run tool_protocol_fuzz 8192 "$here/seeds/tool_protocol"
