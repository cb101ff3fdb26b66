#!/usr/bin/env bash
# Builds the document readers' fuzz targets with clang-19 (libFuzzer, ASan, UBSan) and runs each
# for a short bounded time. Usage: run.sh OUTDIR
set -euo pipefail
out="${1:?usage: run.sh OUTDIR}/document"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
seconds="${FUZZ_SECONDS:-18}"
cxx="${CXX_FUZZ:-clang++-19}"
mkdir -p "$out/obj"

flags=(-std=c++23 -O1 -g -fno-omit-frame-pointer -ffp-contract=off -fsanitize=address,undefined
  -I"$root/vantro-document/include" -I"$root/vantro-base/include" -I"$root/vantro-document/tests")
objs=()
for src in "$root"/vantro-document/src/*.cpp "$root/vantro-base/src/display.cpp" "$root/vantro-base/src/utf8.cpp"; do
  obj="$out/obj/$(basename "$src" .cpp).o"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj"
  objs+=("$obj")
done
libs=(-lfmt -lyaml -licuuc)
for target in json yaml record; do
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "$here/${target}_fuzz.cpp" "${objs[@]}" "${libs[@]}" -o "$out/${target}_fuzz"
done
for target in json yaml record; do
  mkdir -p "$out/corpus-$target"
  "$out/${target}_fuzz" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -print_funcs=0 "$out/corpus-$target" "$here/seeds/$target"
done
