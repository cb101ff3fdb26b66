#!/usr/bin/env bash
# Builds the regex parser's fuzz target with clang-19 (libFuzzer, ASan, UBSan) and runs it for a
# short bounded time. Usage: run.sh OUTDIR
set -euo pipefail
out="${1:?usage: run.sh OUTDIR}/vexil"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
seconds="${FUZZ_SECONDS:-18}"
cxx="${CXX_FUZZ:-clang++-19}"
mkdir -p "$out/obj"

flags=(-std=c++23 -O1 -g -fno-omit-frame-pointer -ffp-contract=off -fsanitize=address,undefined
  -I"$root/vexil/include" -I"$root/vexil/src" -I"$root/vantro-base/include")
objs=()
for src in "$root"/vexil/src/*.cpp "$root/vantro-base/src/display.cpp" "$root/vantro-base/src/utf8.cpp"; do
  obj="$out/obj/$(basename "$src" .cpp).o"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj"
  objs+=("$obj")
done
"$cxx" "${flags[@]}" -fsanitize=fuzzer "$here/regex_fuzz.cpp" "${objs[@]}" -lfmt -licuuc -o "$out/regex_fuzz"
mkdir -p "$out/corpus-regex"
"$out/regex_fuzz" -max_total_time="$seconds" -max_len=512 -rss_limit_mb=2048 -timeout=10 \
  -print_final_stats=1 -print_funcs=0 "$out/corpus-regex" "$here/seeds/regex"
