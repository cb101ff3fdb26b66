#!/usr/bin/env bash
# Fuzzes the tokenizer.json reader and the text pipeline. Usage: run.sh OUTDIR
source "$(dirname "$0")/../../../tests/fuzz/lib.sh"
fuzz_init "${1:-}" lexmint
fuzz_libs lexmint vantro-document vantro-base
# shellcheck disable=SC2046
fuzz_flags $(pkg-config --cflags libpcre2-8 icu-uc icu-i18n fmt yaml-0.1)
mapfile -t srcs < <(fuzz_sources lexmint/src vantro-document/src vantro-base/src)
fuzz_compile "${srcs[@]}"
here="$(cd "$(dirname "$0")" && pwd)"
for target in reader_tokenizer_json text_pipeline; do
  # shellcheck disable=SC2046
  fuzz_link "$here/${target}_fuzz.cpp" "${target}_fuzz" $(pkg-config --libs libpcre2-8 icu-uc icu-i18n fmt yaml-0.1)
done
for target in reader_tokenizer_json text_pipeline; do
  fuzz_run "${target}_fuzz" 4096 "$here/seeds/$target"
done
