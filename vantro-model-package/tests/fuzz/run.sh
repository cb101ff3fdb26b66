#!/usr/bin/env bash
# Builds the package record fuzz target with clang-19 (libFuzzer + ASan) and runs it briefly.
# Usage: run.sh OUTDIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
out="${1:?usage: run.sh OUTDIR}/vantro-model-package"
mkdir -p "$out/obj"
cxx="${CXX_FUZZ:-clang++-19}"
flags="-std=c++23 -O1 -g -w -fsanitize=address -ffp-contract=off -I$root/vantro-model-package/include \
  -I$root/vantro-base/include -I$root/vantro-document/include $(pkg-config --cflags icu-uc fmt yaml-0.1)"
export cxx flags out
find "$root/vantro-model-package/src" "$root/vantro-base/src" "$root/vantro-document/src" -name '*.cpp' | sort |
  xargs -P "$(nproc)" -I{} sh -c \
    'o="$out/obj/$(echo "{}" | md5sum | cut -c1-12).o"; $cxx $flags -fsanitize=fuzzer-no-link -c "{}" -o "$o"'
for target in "$here"/*_fuzz.cpp; do
  name=$(basename "$target" .cpp)
  # shellcheck disable=SC2086
  $cxx $flags -fsanitize=fuzzer "$target" "$out"/obj/*.o -o "$out/$name" $(pkg-config --libs icu-uc fmt yaml-0.1) -lpthread
  mkdir -p "$out/$name-corpus"
  "$out/$name" -max_total_time=20 -max_len=4096 -print_final_stats=0 "$out/$name-corpus" \
    >"$out/$name.log" 2>&1 || { tail -40 "$out/$name.log"; exit 1; }
done
