#!/usr/bin/env bash
# Fuzzes the image decoders and the WAV reader. Usage: run.sh OUTDIR
source "$(dirname "$0")/../../../tests/fuzz/lib.sh"
fuzz_init "${1:-}" preprocess
fuzz_libs vantro-preprocess vantro-metadata vantro-document vantro-base
fuzz_compile "$root/vantro-preprocess/src/image/decode/decode.cpp" "$root/vantro-preprocess/src/audio/wav.cpp"
here="$(cd "$(dirname "$0")" && pwd)"
for target in image wav; do
  fuzz_link "$here/${target}_fuzz.cpp" "${target}_fuzz" -lfmt -lpng -ljpeg
done
for target in image wav; do
  fuzz_run "${target}_fuzz" 65536 "$here/seeds/$target"
done
