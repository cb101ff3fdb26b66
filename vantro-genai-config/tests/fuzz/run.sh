#!/usr/bin/env bash
# Builds the genai_config import's fuzz target with clang-19 (libFuzzer, ASan, UBSan) and runs it
# for a short bounded time. Usage: run.sh OUTDIR
set -euo pipefail
out="${1:?usage: run.sh OUTDIR}/genai-config"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
seconds="${FUZZ_SECONDS:-18}"
cxx="${CXX_FUZZ:-clang++-19}"
# Objects are gathered by name below: start from an empty folder.
rm -rf "$out/obj"
mkdir -p "$out/obj"

flags=(-std=c++23 -O1 -g -fno-omit-frame-pointer -ffp-contract=off -fsanitize=address,undefined
  -I"$root/vantro-genai-config/include" -I"$root/vantro-genai-config/src" -I"$root/vantro-metadata/include"
  -I"$root/vantro-metadata/src"
  -I"$root/vantro-document/include" -I"$root/vantro-base/include")
srcs=("$root"/vantro-genai-config/src/compatibility/{records,keys,kv_ports,synthesis,import}.cpp)
while IFS= read -r f; do srcs+=("$f"); done < <(find "$root/vantro-metadata/src" "$root/vantro-document/src" \
  "$root/vantro-base/src" -name '*.cpp' | sort)
# Objects are named after their paths (sources in different folders may share a file name) and
# compiled in parallel.
printf '%s\n' "${srcs[@]}" | xargs -P "$(nproc)" -I{} sh -c \
  'obj="$0/obj/$(echo "$1" | tr / _).o"; '"$cxx"' '"${flags[*]}"' -fsanitize=fuzzer-no-link -c "$1" -o "$obj"' \
  "$out" {}
objs=("$out"/obj/*.o)
"$cxx" "${flags[@]}" -fsanitize=fuzzer "$here/import_fuzz.cpp" "${objs[@]}" -lfmt -lyaml -licuuc -lpthread -o "$out/import_fuzz"
mkdir -p "$out/corpus-import"
"$out/import_fuzz" -max_total_time="$seconds" -max_len=16384 -rss_limit_mb=2048 -timeout=10 \
  -print_final_stats=1 -print_funcs=0 "$out/corpus-import" "$here/seeds/import"
