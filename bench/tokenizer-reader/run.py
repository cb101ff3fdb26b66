"""Load-time benchmark of the tokenizer file reader.

Builds nothing itself: pass the benchmark binary (built with -DVANTRO_BUILD_BENCH=ON, ideally in a
Release build). Generates synthetic byte-level BPE files of about 10 MB and 30 MB with the fixture
generator, runs the binary once per file (a fresh process each, so the peak memory is that file's),
and prints the results with the load time per 10 MB against the 0.3 s target.

    python bench/tokenizer-reader/run.py build/rel/bench/tokenizer-reader/tokenizer-reader-bench
"""
import json
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tests" / "fixtures"))
import tokenizer_files  # noqa: E402

# Tokens per MB of generated text, measured on the generator's output.
TOKENS_PER_MB = 150_000 / 13.6


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    binary = argv[1]
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for target_mb in (10, 30):
            path = pathlib.Path(tmp) / f"tokenizer-{target_mb}mb.json"
            tokenizer_files.generate(path, int(target_mb * TOKENS_PER_MB))
            out = subprocess.run([binary, str(path)], check=True, capture_output=True, text=True).stdout
            row = json.loads(out)
            row["target_mb"] = target_mb
            rows.append(row)
    print(f"{'file MB':>8} {'load s':>8} {'s/10MB':>8} {'target':>7} {'parse s':>8} {'load/parse':>10} {'peak RSS MB':>12}")
    for r in rows:
        ok = "ok" if r["load_s_per_10mb"] < 0.3 else "SLOW"
        print(f"{r['file_mb']:8.2f} {r['load_s']:8.3f} {r['load_s_per_10mb']:8.3f} {ok:>7} {r['json_parse_s']:8.3f} "
              f"{r['load_to_parse_ratio']:10.2f} {r['peak_rss_mb']:12.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
