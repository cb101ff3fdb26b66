"""Load-time benchmark of the tokenizer file reader.

Builds nothing itself: pass the benchmark binary (built with -DVANTRO_BUILD_BENCH=ON, ideally in a
Release build). Generates synthetic byte-level BPE files of about 10 MB and 30 MB with the fixture
generator, runs the binary once per file (a fresh process each, so the peak memory is that file's),
and prints its result lines with the load time per 10 MB checked against the 0.3 s target.

    python bench/lexmint/tokenizer-reader/run.py build/rel/bench/lexmint/tokenizer-reader/tokenizer-reader-bench
"""
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))
sys.path.insert(0, str(ROOT / "bench" / "harness"))
import bench_harness  # noqa: E402
import tokenizer_files  # noqa: E402

# Tokens per MB of generated text, measured on the generator's output.
TOKENS_PER_MB = 150_000 / 13.6


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    binary = argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        for target_mb in (10, 30):
            path = pathlib.Path(tmp) / f"tokenizer-{target_mb}mb.json"
            tokenizer_files.generate(path, int(target_mb * TOKENS_PER_MB))
            out = subprocess.run([binary, str(path)], check=True, capture_output=True, text=True).stdout
            row = bench_harness.parse_results(out)[0]
            bench_harness.report("tokenizer-reader", f"load-{target_mb}mb", row["value"], row["unit"],
                                 baseline=(row["baseline"], row["baseline_value"]), file_mb=row["file_mb"],
                                 load_s_per_10mb=row["load_s_per_10mb"],
                                 target="ok" if row["load_s_per_10mb"] < 0.3 else "SLOW",
                                 peak_rss_mb=row["peak_rss_mb"])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
