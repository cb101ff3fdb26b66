#!/usr/bin/env bash
# Builds the ONNX loader's fuzz targets with clang-19 (libFuzzer, ASan, UBSan) and runs each for a
# short bounded time. Usage: run.sh OUTDIR
set -euo pipefail
out="${1:?usage: run.sh OUTDIR}/onnx-loader"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
seconds="${FUZZ_SECONDS:-18}"
cxx="${CXX_FUZZ:-clang++-19}"
jobs="${FUZZ_JOBS:-$(nproc)}"
mkdir -p "$out/obj" "$out/gen"

protoc --proto_path="$root/strake/schema" --cpp_out="$out/gen" --descriptor_set_out="$out/gen/onnx.desc" \
  "$root/strake/schema/onnx.proto3"
cmake -DINPUT="$out/gen/onnx.desc" -DOUTPUT="$out/gen/onnx_descriptor_set.cpp" -DSYMBOL=onnx_descriptor_set \
  -DNAMESPACE=orvik::loader -P "$root/cmake/EmbedFile.cmake"

includes=()
for lib in vantro-base vantro-document orvik-ir orvik-tracer orvik-shape-inference orvik-loader; do
  includes+=(-I"$root/$lib/include")
done
flags=(-std=c++23 -O1 -g -fno-omit-frame-pointer -ffp-contract=off -fsanitize=address,undefined
  -I"$out/gen" "${includes[@]}" -I"$root/orvik-shape-inference/src" -I"$root/orvik-loader/src")
srcs=("$out/gen/onnx.proto3.pb.cc" "$out/gen/onnx_descriptor_set.cpp")
for lib in vantro-base vantro-document orvik-ir orvik-tracer orvik-shape-inference orvik-loader; do
  while IFS= read -r f; do srcs+=("$f"); done < <(find "$root/$lib/src" -name '*.cpp' | sort)
done
# Compile in parallel; each object is named after its path.
printf '%s\n' "${srcs[@]}" | xargs -P "$jobs" -I{} sh -c \
  'obj="$0/obj/$(echo "$1" | tr / _).o"; [ "$obj" -nt "$1" ] || '"$cxx"' '"${flags[*]}"' -fsanitize=fuzzer-no-link -I"$(dirname "$1")" -c "$1" -o "$obj"' \
  "$out" {}
objs=("$out"/obj/*.o)
libs=(-lfmt -lyaml -licuuc -licudata -lprotobuf -lpthread)
for target in model textproto; do
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "$here/${target}_fuzz.cpp" "${objs[@]}" "${libs[@]}" -o "$out/${target}_fuzz"
done
for target in model textproto; do
  mkdir -p "$out/corpus-$target"
  "$out/${target}_fuzz" -max_total_time="$seconds" -max_len=8192 -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -print_funcs=0 "$out/corpus-$target" "$here/seeds/$target"
done
