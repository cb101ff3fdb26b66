"""Resident memory and load time of Engine.from_dir on a decoder with the KV shape of a common 8B
model (32 layers x 8 KV heads x head dimension 128, f32 KV; hidden size 32 and a small vocabulary keep
the weights small), against an onnxruntime.InferenceSession of the same graph.

    PYTHONPATH=<folder holding _vantro> python bench/vantro-engine/kv/run_memory.py \
        [--tokens 64 512] [--repeats 3] [--threads 4]

Every figure comes from a fresh process, since a process's resident set only shows growth once: the
process imports numpy, onnxruntime and _vantro, reads its resident set size (VmRSS), does one thing
and reads it again.
- from_dir-rss / from_dir-time: RSS growth and seconds of Engine.from_dir, against creating the
  session (same intra-op thread count);
- tokens-N-rss: RSS growth from before loading to after a greedy generate of N new tokens, against
  the session plus a numpy greedy loop over past/present of the same N tokens.
Each kind runs in --repeats processes; RSS figures are the smallest, times the fastest. Needs onnx,
numpy and onnxruntime.
"""
import argparse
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

SHAPE = dict(layers=32, heads=8, kv_heads=8, head_dim=128, hidden=32, ffn=64, merges=200, context=4096)
PROMPT = "the model reads the prompt"


def rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def child(args):
    """One measurement in this process; prints a JSON object."""
    import numpy  # noqa: F401
    import onnxruntime as ort
    import _vantro

    model_dir = args.model
    options = ort.SessionOptions()
    options.intra_op_num_threads = args.threads
    out = {}
    before = rss_bytes()
    start = time.perf_counter()
    if args.child == "session":
        sess = ort.InferenceSession(str(model_dir / "model.onnx"), options, providers=["CPUExecutionProvider"])
        out["seconds"] = time.perf_counter() - start
        if args.tokens:
            greedy_ids(sess, [int(t) for t in args.prompt.split(",")], args.tokens, SHAPE["kv_heads"], SHAPE["head_dim"])
    else:
        engine = _vantro.Engine.from_dir(str(model_dir))
        out["seconds"] = time.perf_counter() - start
        if args.tokens:
            out["generated"] = len(engine.generate(PROMPT, max_tokens=args.tokens).token_ids)
    out["rss_growth"] = rss_bytes() - before
    if args.child == "engine":
        out["prompt"] = ",".join(str(t) for t in engine.tokenize(PROMPT))
    print(json.dumps(out), flush=True)


def measure(model_dir, kind, tokens, repeats, threads, prompt=""):
    """Best (smallest) RSS growth and time over `repeats` fresh processes, and the last run."""
    runs = []
    for _ in range(repeats):
        cmd = [sys.executable, __file__, "--child", kind, "--model", str(model_dir), "--threads", str(threads),
               "--tokens-in-child", str(tokens), "--prompt", prompt]
        env = dict(os.environ, VANTRO_INTRA_OP_THREADS=str(threads))
        done = subprocess.run(cmd, env=env, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"{kind} child failed:\n{done.stderr}")
        runs.append(json.loads(done.stdout.strip().splitlines()[-1]))
    return min(r["rss_growth"] for r in runs), min(r["seconds"] for r in runs), runs[-1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tokens", type=int, nargs="*", default=[64, 512])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--child", choices=["engine", "session"])
    parser.add_argument("--model", type=pathlib.Path)
    parser.add_argument("--tokens-in-child", dest="tokens_in_child", type=int, default=0)
    parser.add_argument("--prompt", default="", help="prompt ids of the session's loop, comma-separated")
    args = parser.parse_args()
    if args.child:
        args.tokens = args.tokens_in_child
        child(args)
        return

    spec = importlib.util.spec_from_file_location("transformer_models", ROOT / "tests/fixtures/transformer_models.py")
    transformer_models = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(transformer_models)
    mib = 1 << 20
    with tempfile.TemporaryDirectory() as tmp:
        model_dir, _ = transformer_models.write_transformer(pathlib.Path(tmp) / "kv-8b-shape", **SHAPE)
        engine_rss, engine_s, _ = measure(model_dir, "engine", 0, args.repeats, args.threads)
        session_rss, session_s, _ = measure(model_dir, "session", 0, args.repeats, args.threads)
        bench_harness.report("kv-memory", "from_dir-rss", engine_rss / mib, "MiB", ("session-rss", session_rss / mib),
                             over_baseline_mib=(engine_rss - session_rss) / mib)
        bench_harness.report("kv-memory", "from_dir-time", engine_s * 1e3, "ms", ("session-create", session_s * 1e3))
        for n in args.tokens:
            engine_rss, _, last = measure(model_dir, "engine", n, args.repeats, args.threads)
            generated = last["generated"]
            session_rss, _, _ = measure(model_dir, "session", generated, args.repeats, args.threads, last["prompt"])
            bench_harness.report("kv-memory", f"tokens-{n}-rss", engine_rss / mib, "MiB",
                                 ("session-numpy-loop-rss", session_rss / mib), generated=generated)


if __name__ == "__main__":
    main()
