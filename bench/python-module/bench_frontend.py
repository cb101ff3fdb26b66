"""Front-end overhead per call and per streamed token, over the scripted test engine.

Usage: VANTRO_TESTING_MODULE_DIR=<folder holding _vantro_testing> python bench/python-module/bench_frontend.py

Reports only. Each figure comes with a baseline measured in the same run:
- per call: one generate() round trip to the owner thread, against a pure-Python round trip that
  hands a request to a worker thread through queue.Queue and waits for its reply;
- per streamed token: the cost a streamed token adds (callback taken on the owner thread under the
  interpreter lock), against calling the same Python callback directly with the same arguments.
"""
import os
import pathlib
import queue
import sys
import tempfile
import threading

sys.path.append(os.environ.get("VANTRO_TESTING_MODULE_DIR", ""))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "harness"))
import _vantro_testing as vt  # noqa: E402
from bench_harness import best_seconds, report  # noqa: E402

CALLS = 5000
TOKENS = 20000


def open_engine(root, name, lines):
    d = pathlib.Path(root) / name
    d.mkdir()
    (d / "vantro-test-engine.txt").write_text("\n".join(lines) + "\n")
    return vt.Engine.from_dir(d)


def python_round_trip_baseline():
    requests, replies = queue.Queue(), queue.Queue()

    def worker():
        while (item := requests.get()) is not None:
            replies.put(("a", [1], "max_tokens", 0))

    t = threading.Thread(target=worker)
    t.start()

    def run():
        for _ in range(CALLS):
            requests.put(("x", 1))
            replies.get()

    seconds = best_seconds(3, run)
    requests.put(None)
    t.join()
    return seconds / CALLS


def main():
    with tempfile.TemporaryDirectory() as root:
        one = open_engine(root, "one", ["token 1 a"])
        many = open_engine(root, "many", [f"token {i % 16} a" for i in range(TOKENS)])

        call = best_seconds(3, lambda: [one.generate("x") for _ in range(CALLS)]) / CALLS
        baseline_call = python_round_trip_baseline()

        sink = []
        callback = lambda text, token_id, finish: None  # noqa: E731
        plain = best_seconds(3, lambda: many.generate("x", max_tokens=TOKENS))
        streamed = best_seconds(3, lambda: many.generate_stream("x", callback, max_tokens=TOKENS))
        per_token = (streamed - plain) / TOKENS
        direct = best_seconds(3, lambda: [callback("a", i, None) for i in range(TOKENS)]) / TOKENS
        del sink

    report("frontend", "generate-call", call * 1e6, "us", baseline=("python-queue-round-trip", baseline_call * 1e6))
    report("frontend", "streamed-token", per_token * 1e6, "us", baseline=("direct-python-callback", direct * 1e6))


if __name__ == "__main__":
    main()
