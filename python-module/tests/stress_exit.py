"""Exit while daemon threads compute, many times over (pytest does not collect this file; CI does not
run it). Each run is a fresh process whose daemon threads keep their engines computing when the main
thread ends at a random moment; the shapes are those of test_fork_and_exit.py, on a decoder big
enough that a step takes real time: 4 layers over a 50,257-token vocabulary, written once into a
temporary folder unless --model names a model directory.

    PYTHONPATH=<folder holding _vantro> python python-module/tests/stress_exit.py [--runs 300] [--jobs 3]
        [--max-tokens 64] [--model DIR]

Under AddressSanitizer: build the module with the Sanitize build type and run with
LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so.6)" and
ASAN_OPTIONS=detect_leaks=0; a run that prints a sanitizer report counts as a failure.

Prints, per shape, the count of each outcome, and the end of the first failure's stderr.
"""
import argparse
import collections
import concurrent.futures
import pathlib
import random
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parents[1] / "tests" / "fixtures"))
from test_fork_and_exit import EXIT_MID_COMPUTATION, EXIT_SHAPES  # noqa: E402
import transformer_models  # noqa: E402

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer")


def one_run(script, model_dir, shape, max_tokens, delay):
    call, engines, status = shape
    done = subprocess.run([sys.executable, str(script), str(model_dir), call, str(engines), str(max_tokens),
                           str(delay), str(status)], capture_output=True, text=True, timeout=300)
    sanitizer = any(mark in done.stderr for mark in SANITIZER_MARKS)
    if done.returncode == status and not sanitizer:
        return "ok", ""
    return f"status {done.returncode}" + (" with a sanitizer report" if sanitizer else ""), done.stderr[-3000:]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=300)
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--max-tokens", type=int, default=64, help="tokens per call")
    parser.add_argument("--max-delay", type=float, default=2.0, help="seconds the main thread may wait")
    parser.add_argument("--model", type=pathlib.Path)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        model_dir = args.model
        if model_dir is None:
            model_dir, _ = transformer_models.write_stress_transformer(pathlib.Path(tmp) / "gpt2-vocabulary")
        script = pathlib.Path(tmp) / "exit_mid_computation.py"
        script.write_text(EXIT_MID_COMPUTATION)
        rng = random.Random(0)
        for shape in EXIT_SHAPES:
            start = time.monotonic()
            with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
                outcomes = list(pool.map(lambda delay: one_run(script, model_dir, shape, args.max_tokens, delay),
                                         [rng.uniform(0, args.max_delay) for _ in range(args.runs)]))
            counts = collections.Counter(outcome for outcome, _ in outcomes)
            print(f"{shape[0]} x{shape[1]} exit {shape[2]}: {dict(counts)} in {time.monotonic() - start:.0f} s",
                  flush=True)
            for outcome, stderr in outcomes:
                if outcome != "ok":
                    print(f"  first failure ({outcome}):\n{stderr}", flush=True)
                    break


if __name__ == "__main__":
    main()
