"""Resident memory, load time and decode speed of the Python module on a decoder with the KV shape of a
common 8B model (32 layers x 8 KV heads x head dimension 128, f32 KV), against a plain
onnxruntime.InferenceSession of the same graph and its own greedy loop (bench/harness/ort_baselines.py).

    PYTHONPATH=<folder holding _vantro> python bench/vantro-engine/kv/run_memory.py \
        [--shape gpt2|small] [--tokens 256 1024] [--engines 4] [--repeats 3] [--threads 4] [--model DIR]

Shapes: `gpt2` (the default) has a real vocabulary and hidden size (50,257 tokens, hidden 768; about
700 MB of f32 weights); `small` keeps hidden size 32 and a small vocabulary, so the weights are small
and the figures are the KV's and the runtime's alone. --model reuses a directory written before (it
is written there when missing); otherwise the model goes to a temporary directory.

Every figure comes from a fresh process, since a process's resident set only shows growth once: the
process imports numpy, onnxruntime and _vantro, reads its resident set size (VmRSS), does its work and
reads it again after each part. Growths are from the RSS before loading.
- from_dir-rss / from_dir-time: RSS growth and seconds of Engine.from_dir, against creating the
  session (same intra-op thread count);
- tokens-N-rss: after a greedy generate of N new tokens, against the session after its greedy loop
  over past/present of the same prompt and N tokens;
- tokens-N-second-rss: after a second such request in the same process (second_adds: what it added),
  against the session after a second loop;
- tokens-N-time: milliseconds per generated token of the first request (prefill included), against
  the loop's;
- engines-K-rss: K engines loaded from the one model directory in one process, after the K-th load,
  against K sessions of the graph in one process (per_engine: what the K-th load added).
Each kind runs in --repeats processes; RSS figures are the smallest, times the fastest. Each child
also reports its RSS after malloc_trim(0) (field trimmed), which separates live memory from freed
heap the allocator keeps. Needs onnx, numpy and onnxruntime.
"""
import argparse
import ctypes
import importlib.util
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "bench" / "harness"))
import bench_harness  # noqa: E402
from ort_baselines import greedy_ids  # noqa: E402

SHAPES = {
    "gpt2": dict(layers=32, heads=8, kv_heads=8, head_dim=128, hidden=768, ffn=64, merges=200, context=4096,
                 vocab_size=50257),
    "small": dict(layers=32, heads=8, kv_heads=8, head_dim=128, hidden=32, ffn=64, merges=200, context=4096),
}
PROMPT = "the model reads the prompt"
MIB = 1 << 20


def rss_bytes():
    return bench_harness.status_bytes("VmRSS")


def trimmed_rss_bytes():
    """RSS after handing freed heap back to the system."""
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    return rss_bytes()


def child(args):
    """One measurement in this process; prints a JSON object."""
    import numpy  # noqa: F401
    import onnxruntime as ort
    import _vantro

    model_dir = args.model
    shape = SHAPES[args.shape]
    options = ort.SessionOptions()
    options.intra_op_num_threads = args.threads
    out = {}
    before = rss_bytes()
    growth = lambda: rss_bytes() - before  # noqa: E731

    def load():
        if args.child == "session":
            return ort.InferenceSession(str(model_dir / "model.onnx"), options, providers=["CPUExecutionProvider"])
        return _vantro.Engine.from_dir(str(model_dir))

    def request():
        if args.child == "session":
            prompt = [int(t) for t in args.prompt.split(",")]
            return len(greedy_ids(loaded[0], prompt, args.tokens, shape["kv_heads"], shape["head_dim"]))
        return len(loaded[0].generate(PROMPT, max_tokens=args.tokens).token_ids)

    start = time.perf_counter()
    loaded = [load()]
    out["seconds"] = time.perf_counter() - start
    out["rss_growth"] = [growth()]
    for _ in range(1, args.count):
        loaded.append(load())
        out["rss_growth"].append(growth())
    if args.tokens:
        for _ in range(2):
            start = time.perf_counter()
            out.setdefault("generated", []).append(request())
            out.setdefault("request_seconds", []).append(time.perf_counter() - start)
            out["rss_growth"].append(growth())
    out["trimmed"] = trimmed_rss_bytes() - before
    if args.child == "engine":
        out["prompt"] = ",".join(str(t) for t in loaded[0].tokenize(PROMPT))
    print(json.dumps(out), flush=True)


def measure(args, kind, tokens=0, count=1, prompt=""):
    """The runs of `args.repeats` fresh processes."""
    runs = []
    for _ in range(args.repeats):
        cmd = [sys.executable, __file__, "--child", kind, "--model", str(args.model), "--shape", args.shape,
               "--threads", str(args.threads), "--tokens-in-child", str(tokens), "--count", str(count),
               "--prompt", prompt]
        env = dict(os.environ, VANTRO_INTRA_OP_THREADS=str(args.threads))
        done = subprocess.run(cmd, env=env, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"{kind} child failed:\n{done.stderr}")
        runs.append(json.loads(done.stdout.strip().splitlines()[-1]))
    return runs


def smallest(runs, index):
    return min(r["rss_growth"][index] for r in runs) / MIB


def run_all(args):
    engine = measure(args, "engine")
    session = measure(args, "session")
    engine_rss, session_rss = smallest(engine, 0), smallest(session, 0)
    bench_harness.report("kv-memory", "from_dir-rss", engine_rss, "MiB", ("session-rss", session_rss),
                         over_baseline_mib=engine_rss - session_rss,
                         trimmed=min(r["trimmed"] for r in engine) / MIB)
    bench_harness.report("kv-memory", "from_dir-time", min(r["seconds"] for r in engine) * 1e3, "ms",
                         ("session-create", min(r["seconds"] for r in session) * 1e3))
    for n in args.tokens:
        engine = measure(args, "engine", n)
        generated = engine[-1]["generated"]
        if generated[0] != generated[1]:
            raise RuntimeError(f"the engine's two requests of {n} tokens generated {generated[0]} and {generated[1]}")
        session = measure(args, "session", generated[0], prompt=engine[-1]["prompt"])
        for case, index in ((f"tokens-{n}-rss", 1), (f"tokens-{n}-second-rss", 2)):
            engine_rss, session_rss = smallest(engine, index), smallest(session, index)
            fields = dict(over_baseline_mib=engine_rss - session_rss, generated=generated[0])
            if index == 2:
                fields["second_adds"] = engine_rss - smallest(engine, 1)
            else:
                fields["trimmed"] = min(r["trimmed"] for r in engine) / MIB
            bench_harness.report("kv-memory", case, engine_rss, "MiB", ("ort-loop-rss", session_rss), **fields)
        per_token = lambda runs: min(r["request_seconds"][0] for r in runs) / generated[0] * 1e3  # noqa: E731
        bench_harness.report("kv-memory", f"tokens-{n}-time", per_token(engine), "ms/token",
                             ("ort-loop", per_token(session)), generated=generated[0])
    if args.engines > 1:
        engine = measure(args, "engine", count=args.engines)
        session = measure(args, "session", count=args.engines)
        for k in range(args.engines):
            engine_rss, session_rss = smallest(engine, k), smallest(session, k)
            fields = dict(over_baseline_mib=engine_rss - session_rss)
            if k:
                fields["per_engine"] = engine_rss - smallest(engine, k - 1)
            bench_harness.report("kv-memory", f"engines-{k + 1}-rss", engine_rss, "MiB",
                                 (f"sessions-{k + 1}-rss", session_rss), **fields)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shape", choices=sorted(SHAPES), default="gpt2")
    parser.add_argument("--tokens", type=int, nargs="*", default=[256, 1024])
    parser.add_argument("--engines", type=int, default=4, help="engines on one model in one process (1: none)")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--model", type=pathlib.Path, help="the model directory (written when missing)")
    parser.add_argument("--child", choices=["engine", "session"])
    parser.add_argument("--tokens-in-child", dest="tokens_in_child", type=int, default=0)
    parser.add_argument("--count", type=int, default=1, help="loads in the child")
    parser.add_argument("--prompt", default="", help="prompt ids of the session's loop, comma-separated")
    args = parser.parse_args()
    if args.child:
        args.tokens = args.tokens_in_child
        child(args)
        return

    spec = importlib.util.spec_from_file_location("transformer_models", ROOT / "tests/fixtures/transformer_models.py")
    transformer_models = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(transformer_models)
    with tempfile.TemporaryDirectory() as tmp:
        if args.model is None:
            args.model = pathlib.Path(tmp) / f"kv-8b-shape-{args.shape}"
        if not (args.model / "model.onnx").exists():
            transformer_models.write_transformer(args.model, **SHAPES[args.shape])
        run_all(args)


if __name__ == "__main__":
    main()
