#!/usr/bin/env bash
# Fuzzes the manifest and component record readers. Usage: run.sh OUTDIR
source "$(dirname "$0")/../../../tests/fuzz/lib.sh"
fuzz_init "${1:-}" vantro-model-package
fuzz_libs vantro-model-package vantro-document vantro-base
mapfile -t srcs < <(fuzz_sources vantro-model-package/src vantro-document/src vantro-base/src)
fuzz_compile "${srcs[@]}"
here="$(cd "$(dirname "$0")" && pwd)"
fuzz_link "$here/package_records_fuzz.cpp" package_records_fuzz -lfmt -lyaml -licuuc
fuzz_run package_records_fuzz 4096 "$here/seeds/package_records"
