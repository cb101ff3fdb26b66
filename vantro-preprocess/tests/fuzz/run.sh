#!/usr/bin/env bash
# Builds the image and WAV decoder fuzz targets with clang-19 (libFuzzer, ASan, UBSan) and runs each
# for a short bounded time. Usage: run.sh OUTDIR
set -euo pipefail
out="${1:?usage: run.sh OUTDIR}/preprocess"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
seconds="${FUZZ_SECONDS:-18}"
cxx="${CXX_FUZZ:-clang++-19}"
mkdir -p "$out/obj"

flags=(-std=c++23 -O1 -g -fno-omit-frame-pointer -ffp-contract=off -fsanitize=address,undefined
  -I"$root/vantro-preprocess/include" -I"$root/vantro-preprocess/src" -I"$root/vantro-metadata/include"
  -I"$root/vantro-document/include" -I"$root/vantro-base/include")
build() {
  local name=$1
  shift
  local objs=()
  for src in "$@"; do
    local obj="$out/obj/$name-$(basename "$src" .cpp).o"
    "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj"
    objs+=("$obj")
  done
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "$here/$name.cpp" "${objs[@]}" -lfmt -lpng -ljpeg -o "$out/$name"
}
build image_fuzz "$root/vantro-preprocess/src/image/decode/decode.cpp"
build wav_fuzz "$root/vantro-preprocess/src/audio/wav.cpp"
for target in image wav; do
  mkdir -p "$out/corpus-$target"
  "$out/${target}_fuzz" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -print_funcs=0 "$out/corpus-$target" "$here/seeds/$target"
done
