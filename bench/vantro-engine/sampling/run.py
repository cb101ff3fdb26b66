"""Compares sample_token with a numpy implementation of the same chain, in one run.

Chain: repetition penalty 1.1 over a 256-token history, temperature 0.8, top-k 40 then top-p 0.9,
then a draw with one uniform variate. Usage:

    python3 bench/vantro-engine/sampling/run.py BUILD_DIR [--iterations N]

BUILD_DIR is a build tree configured with -DVANTRO_BUILD_BENCH=ON (sample_token_bench built).
Prints, per vocabulary size, one result line: the time per token, the numpy chain as the baseline,
and how many of the checked draws chose the same token.
"""
import argparse
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "harness"))
import bench_harness  # noqa: E402

REP, TEMP, K, P = np.float32(1.1), np.float32(0.8), 40, 0.9
ROWS = 16


def history_ids(vocab):
    return np.array([(i * 7919) % vocab for i in range(256)], dtype=np.int64)


def numpy_sample(row, history, u):
    x = row.copy()
    ids = np.unique(history)
    ids = ids[ids < x.size]
    v = x[ids]
    x[ids] = np.where(v > 0, v / REP, v * REP)
    x /= TEMP
    # top-k: every logit at or above the k-th largest survives
    t = np.partition(x, x.size - K)[x.size - K]
    keep = np.flatnonzero(x >= t)
    lv = x[keep]
    e = np.exp(lv - lv.max())
    q = e / e.sum(dtype=np.float32)
    order = np.lexsort((keep, -q))
    cum = np.cumsum(q[order].astype(np.float64))
    n = int(np.argmax(cum >= P)) + 1 if cum[-1] >= P else cum.size
    kept = np.sort(keep[order[:n]])
    # draw: cumulative distribution over the survivors in index order
    lv = x[kept]
    e = np.exp(lv - lv.max())
    cdf = np.cumsum(e / e.sum(dtype=np.float32))
    idx = int(np.searchsorted(cdf, u, side="right"))
    return int(kept[min(idx, kept.size - 1)])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", type=pathlib.Path)
    parser.add_argument("--iterations", type=int, default=400)
    parser.add_argument("--repeats", type=int, default=5, help="best of this many timings on each side")
    args = parser.parse_args()
    binary = args.build_dir / "bench" / "vantro-engine" / "sampling" / "sample_token_bench"
    if not binary.exists():
        sys.exit(f"{binary} not found; configure with -DVANTRO_BUILD_BENCH=ON and build sample_token_bench")

    gen = np.random.default_rng(0)
    for vocab in (32_000, 128_000, 256_000):
        rows = (gen.standard_normal((ROWS, vocab)) * 3.0).astype(np.float32)
        history = history_ids(vocab)
        us = np.random.default_rng(1).random(args.iterations, dtype=np.float32)
        ours = theirs = float("inf")
        checks = []
        with tempfile.NamedTemporaryFile(suffix=".f32") as f:
            rows.tofile(f.name)
            for _ in range(args.repeats):
                # Alternate the two sides so that both see the same machine load.
                out = subprocess.run([str(binary), f.name, str(vocab), str(args.iterations)], check=True,
                                     capture_output=True, text=True).stdout
                ours = min(ours, bench_harness.parse_results(out)[0]["value"])
                checks = []
                for line in out.splitlines():
                    parts = line.split()
                    if parts[0] == "check":
                        checks.append((int(parts[1]), float(parts[2]), int(parts[3])))
                seconds = bench_harness.best_seconds(1, lambda: [numpy_sample(rows[it % ROWS], history, us[it])
                                                                 for it in range(args.iterations)])
                theirs = min(theirs, seconds * 1e9 / args.iterations)

        same = sum(numpy_sample(rows[r], history, np.float32(u)) == tok for r, u, tok in checks)
        bench_harness.report("sample-token", f"vocab-{vocab}", ours, "ns/token", baseline=("numpy-chain", theirs),
                             same_token=f"{same}/{len(checks)}")


if __name__ == "__main__":
    main()
