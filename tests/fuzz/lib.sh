# Shared steps of the fuzz scripts (*/tests/fuzz/run.sh, or */*/tests/fuzz/run.sh in a folder of
# several libraries): build libFuzzer targets with clang-19 under ASan and UBSan and run each for a
# short bounded time. Source it, then:
#   fuzz_init OUTDIR NAME            sets out, root, here's parents, cxx, seconds, jobs; empties $out/obj
#   fuzz_flags ARGS...               adds compile flags (include folders, defines) to the common ones
#   fuzz_compile SOURCES...          compiles every source (objects named by path, in parallel)
#   fuzz_sources DIRS...             prints every .cpp below the folders, sorted
#   fuzz_link TARGET.cpp NAME LIBS...  links $out/NAME from the target and all objects
#   fuzz_run NAME MAX_LEN SEEDS [TIMEOUT]  runs $out/NAME on its corpus for $seconds
set -euo pipefail

fuzz_init() {
  out="${1:?usage: run.sh OUTDIR}/$2"
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  seconds="${FUZZ_SECONDS:-18}"
  cxx="${CXX_FUZZ:-clang++-19}"
  jobs="${FUZZ_JOBS:-$(nproc)}"
  flags=(-std=c++23 -O1 -g1 -gz -fno-omit-frame-pointer -ffp-contract=off -fsanitize=address,undefined)
  # Objects are gathered by name when linking: start from an empty folder.
  rm -rf "$out/obj"
  mkdir -p "$out/obj"
}

fuzz_flags() {
  flags+=("$@")
}

# Includes the given library folders' include/ and src/ folders.
fuzz_libs() {
  local lib
  for lib in "$@"; do
    flags+=(-I"$root/$lib/include")
    [ -d "$root/$lib/src" ] && flags+=(-I"$root/$lib/src")
  done
  return 0
}

fuzz_sources() {
  local dir
  for dir in "$@"; do find "$root/$dir" -name '*.cpp'; done | sort
}

fuzz_compile() {
  # Sources in different folders may share a file name: objects are named after their paths.
  printf '%s\n' "$@" | xargs -P "$jobs" -I{} sh -c \
    'obj="$0/obj/$(echo "$1" | tr / _).o"; '"$cxx"' '"${flags[*]}"' -fsanitize=fuzzer-no-link -c "$1" -o "$obj"' \
    "$out" {}
}

fuzz_link() {
  local target=$1 name=$2
  shift 2
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "$target" "$out"/obj/*.o "$@" -lpthread -o "$out/$name"
}

fuzz_run() {
  local name=$1 max_len=$2 seeds=$3 timeout=${4:-10}
  mkdir -p "$out/corpus-$name"
  local dirs=("$out/corpus-$name")
  [ -d "$seeds" ] && dirs+=("$seeds")
  "$out/$name" -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb=2048 -timeout="$timeout" \
    -print_final_stats=1 -print_funcs=0 "${dirs[@]}"
}
