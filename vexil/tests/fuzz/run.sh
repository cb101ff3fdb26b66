#!/usr/bin/env bash
# Fuzzes the regex parser. Usage: run.sh OUTDIR
source "$(dirname "$0")/../../../tests/fuzz/lib.sh"
fuzz_init "${1:-}" vexil
fuzz_libs vexil vantro-base
mapfile -t srcs < <(fuzz_sources vexil/src vantro-base/src)
fuzz_compile "${srcs[@]}"
here="$(cd "$(dirname "$0")" && pwd)"
fuzz_link "$here/regex_fuzz.cpp" regex_fuzz -lfmt -licuuc
fuzz_run regex_fuzz 512 "$here/seeds/regex"
