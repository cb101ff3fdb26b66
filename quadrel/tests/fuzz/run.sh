#!/usr/bin/env bash
# Fuzzes the Lark front end. Usage: run.sh OUTDIR
source "$(dirname "$0")/../../../tests/fuzz/lib.sh"
fuzz_init "${1:-}" quadrel
fuzz_libs quadrel vexil lattix vantro-base vantro-document
mapfile -t srcs < <(fuzz_sources quadrel/src vexil/src lattix/src vantro-base/src vantro-document/src)
fuzz_compile "${srcs[@]}"
here="$(cd "$(dirname "$0")" && pwd)"
fuzz_link "$here/lark_fuzz.cpp" lark_fuzz -lfmt -licuuc -licudata -lyaml
fuzz_run lark_fuzz 2048 "$here/seeds/lark" 20
