#!/usr/bin/env bash
# Builds the Lark front end's and the C tokenizer's tokenizer.json fuzz targets with clang-19 (libFuzzer, ASan, UBSan) and runs it for a
# short bounded time. Usage: run.sh OUTDIR
set -euo pipefail
out="${1:?usage: run.sh OUTDIR}/quadrel"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
seconds="${FUZZ_SECONDS:-18}"
cxx="${CXX_FUZZ:-clang++-19}"
mkdir -p "$out/obj"

incs=()
for lib in quadrel vexil lattix vantro-base vantro-document; do incs+=(-I"$root/$lib/include" -I"$root/$lib/src"); done
flags=(-std=c++23 -O1 -g -fno-omit-frame-pointer -ffp-contract=off -fsanitize=address,undefined "${incs[@]}")
# Objects are compiled a few at a time.
jobs="${FUZZ_JOBS:-$(nproc)}"
objs=()
while IFS= read -r src; do
  rel="${src#"$root"/}"
  obj="$out/obj/${rel//\//_}.o"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj" &
  objs+=("$obj")
done < <(find "$root/quadrel/src" "$root/vexil/src" "$root/lattix/src" "$root/vantro-base/src" \
  "$root/vantro-document/src" -name '*.cpp' | sort)
while [ "$(jobs -rp | wc -l)" -gt 0 ]; do wait -n; done
"$cxx" "${flags[@]}" -fsanitize=fuzzer "$here/lark_fuzz.cpp" "${objs[@]}" -lfmt -licuuc -licudata -lyaml \
  -o "$out/lark_fuzz"
mkdir -p "$out/corpus-lark"
"$out/lark_fuzz" -max_total_time="$seconds" -max_len=2048 -rss_limit_mb=2048 -timeout=20 \
  -print_final_stats=1 -print_funcs=0 "$out/corpus-lark" "$here/seeds/lark"

"$cxx" "${flags[@]}" -fsanitize=fuzzer "$here/tokenizer_json_fuzz.cpp" "${objs[@]}" -lfmt -licuuc -licudata -lyaml \
  -o "$out/tokenizer_json_fuzz"
mkdir -p "$out/corpus-tokenizer-json"
"$out/tokenizer_json_fuzz" -max_total_time="$seconds" -max_len=2048 -rss_limit_mb=2048 -timeout=20 \
  -print_final_stats=1 -print_funcs=0 "$out/corpus-tokenizer-json" "$here/seeds/tokenizer_json"
