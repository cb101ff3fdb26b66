#!/usr/bin/env bash
# Builds the tool-call envelope fuzz target with clang-19 (libFuzzer, ASan, UBSan) and runs it for a
# short bounded time. Usage: run_tool_protocol.sh OUTDIR
set -euo pipefail
out="${1:?usage: run_tool_protocol.sh OUTDIR}/tool-protocol"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
seconds="${FUZZ_SECONDS:-18}"
cxx="${CXX_FUZZ:-clang++-19}"
mkdir -p "$out/obj"

flags=(-std=c++23 -O1 -g -fno-omit-frame-pointer -ffp-contract=off -fsanitize=address,undefined
  -I"$root/vantro-metadata/include" -I"$root/vantro-metadata/src" -I"$root/vantro-document/include"
  -I"$root/vantro-base/include")
objs=()
for src in "$root"/vantro-metadata/src/tool_protocol/*.cpp "$root"/vantro-metadata/src/registry/*.cpp \
  "$root"/vantro-document/src/*.cpp "$root"/vantro-base/src/display.cpp "$root"/vantro-base/src/utf8.cpp \
  "$root"/vantro-base/src/strings.cpp "$root"/vantro-base/src/text.cpp "$root"/vantro-base/src/diagnostics.cpp; do
  [ -f "$src" ] || continue
  obj="$out/obj/$(basename "$(dirname "$src")")-$(basename "$src" .cpp).o"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj"
  objs+=("$obj")
done
"$cxx" "${flags[@]}" -fsanitize=fuzzer "$here/tool_protocol_fuzz.cpp" "${objs[@]}" -lfmt -lyaml -licuuc \
  -o "$out/tool_protocol_fuzz"
mkdir -p "$out/corpus"
"$out/tool_protocol_fuzz" -max_total_time="$seconds" -max_len=8192 -rss_limit_mb=2048 -timeout=10 \
  -print_final_stats=1 -print_funcs=0 "$out/corpus" "$here/seeds/tool_protocol"
