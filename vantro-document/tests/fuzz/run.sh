#!/usr/bin/env bash
# Fuzzes the JSON and YAML readers and the record reader. Usage: run.sh OUTDIR
source "$(dirname "$0")/../../../tests/fuzz/lib.sh"
fuzz_init "${1:-}" document
fuzz_libs vantro-document vantro-base
here="$(cd "$(dirname "$0")" && pwd)"
fuzz_flags -I"$root/vantro-document/tests"
mapfile -t srcs < <(fuzz_sources vantro-document/src vantro-base/src)
fuzz_compile "${srcs[@]}"
for target in json yaml record; do
  fuzz_link "$here/${target}_fuzz.cpp" "${target}_fuzz" -lfmt -lyaml -licuuc
done
for target in json yaml record; do
  fuzz_run "${target}_fuzz" 4096 "$here/seeds/$target"
done
