#!/usr/bin/env bash
# Fuzzes ONNX model bytes and the protobuf text format. Usage: run.sh OUTDIR
source "$(dirname "$0")/../../../tests/fuzz/lib.sh"
fuzz_init "${1:-}" onnx-loader
here="$(cd "$(dirname "$0")" && pwd)"
mkdir -p "$out/gen"
protoc --proto_path="$root/strake/schema" --cpp_out="$out/gen" --descriptor_set_out="$out/gen/onnx.desc" \
  "$root/strake/schema/onnx.proto3"
cmake -DINPUT="$out/gen/onnx.desc" -DOUTPUT="$out/gen/onnx_descriptor_set.cpp" -DSYMBOL=onnx_descriptor_set \
  -DNAMESPACE=orvik::loader -P "$root/cmake/EmbedFile.cmake"
libs=(vantro-base vantro-document orvik-ir orvik-tracer orvik-shape-inference orvik-loader)
fuzz_flags -I"$out/gen"
for lib in "${libs[@]}"; do fuzz_flags -I"$root/$lib/include"; done
fuzz_flags -I"$root/orvik-shape-inference/src" -I"$root/orvik-loader/src"
srcs=("$out/gen/onnx.proto3.pb.cc" "$out/gen/onnx_descriptor_set.cpp")
for lib in "${libs[@]}"; do mapfile -t -O "${#srcs[@]}" srcs < <(fuzz_sources "$lib/src"); done
fuzz_compile "${srcs[@]}"
for target in model textproto; do
  fuzz_link "$here/${target}_fuzz.cpp" "${target}_fuzz" -lfmt -lyaml -licuuc -licudata -lprotobuf
done
for target in model textproto; do
  fuzz_run "${target}_fuzz" 8192 "$here/seeds/$target"
done
