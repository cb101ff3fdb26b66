#!/usr/bin/env bash
# Fuzzes the KV spill-file reader. Usage: run.sh OUTDIR
source "$(dirname "$0")/../../../../tests/fuzz/lib.sh"
fuzz_init "${1:-}" kv
fuzz_libs vantro-kv/store vantro-base
fuzz_compile "$root/vantro-kv/store/src/local_tiered/spill_file.cpp"
here="$(cd "$(dirname "$0")" && pwd)"
fuzz_link "$here/spill_fuzz.cpp" spill_fuzz -lfmt
fuzz_run spill_fuzz 4096 "$here/seeds/spill"
