#!/usr/bin/env bash
# Builds the genai_config import's fuzz target with clang-19 (libFuzzer, ASan, UBSan) and runs it
# for a short bounded time. Usage: run.sh OUTDIR
set -euo pipefail
out="${1:?usage: run.sh OUTDIR}/genai-config"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
seconds="${FUZZ_SECONDS:-18}"
cxx="${CXX_FUZZ:-clang++-19}"
mkdir -p "$out/obj"

flags=(-std=c++23 -O1 -g -fno-omit-frame-pointer -ffp-contract=off -fsanitize=address,undefined
  -I"$root/vantro-genai-config/include" -I"$root/vantro-genai-config/src" -I"$root/vantro-metadata/include"
  -I"$root/vantro-document/include" -I"$root/vantro-base/include")
objs=()
g="$root/vantro-genai-config/src/compatibility"
for src in "$g/records.cpp" "$g/keys.cpp" "$g/kv_ports.cpp" "$g/synthesis.cpp" "$g/import.cpp" \
  "$root"/vantro-metadata/src/*.cpp "$root"/vantro-document/src/*.cpp "$root"/vantro-base/src/display.cpp \
  "$root"/vantro-base/src/utf8.cpp "$root"/vantro-base/src/diagnostics.cpp; do
  obj="$out/obj/$(basename "$(dirname "$(dirname "$src")")")-$(basename "$src" .cpp).o"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj"
  objs+=("$obj")
done
"$cxx" "${flags[@]}" -fsanitize=fuzzer "$here/import_fuzz.cpp" "${objs[@]}" -lfmt -lyaml -licuuc -o "$out/import_fuzz"
mkdir -p "$out/corpus-import"
"$out/import_fuzz" -max_total_time="$seconds" -max_len=16384 -rss_limit_mb=2048 -timeout=10 \
  -print_final_stats=1 -print_funcs=0 "$out/corpus-import" "$here/seeds/import"
