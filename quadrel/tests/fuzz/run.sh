#!/usr/bin/env bash
# Fuzzes the Lark front end and the C tokenizer's tokenizer.json reader. Usage: run.sh OUTDIR
source "$(dirname "$0")/../../../tests/fuzz/lib.sh"
fuzz_init "${1:-}" quadrel
fuzz_libs quadrel vexil lattix vantro-base vantro-document
mapfile -t srcs < <(fuzz_sources quadrel/src vexil/src lattix/src vantro-base/src vantro-document/src)
fuzz_compile "${srcs[@]}"
here="$(cd "$(dirname "$0")" && pwd)"
for target in lark tokenizer_json; do
  fuzz_link "$here/${target}_fuzz.cpp" "${target}_fuzz" -lfmt -licuuc -licudata -lyaml
done
fuzz_run lark_fuzz 2048 "$here/seeds/lark" 20
fuzz_run tokenizer_json_fuzz 2048 "$here/seeds/tokenizer_json" 20
