"""Speculative decoding against plain decoding on transformer-shaped decoders (random weights,
written at run time): prompt lookup on a repeating and a varied prompt, and a draft model that is a
copy of the target (every proposal accepted: the upper bound) and a one-layer draft (nearly nothing
accepted: the proposal cost).

    python bench/vantro-engine/speculative/run.py BUILD_DIR [--layers 6 --hidden 384 --steps 48 --width 4]

With --lookup-overhead: a prompt-lookup request that proposes nothing against a plain request, at
output lengths of 250 and 3,500 tokens, on a small decoder (4 layers, hidden 256, vocabulary 50,257)
whose logits favour at every position a token that follows from the position alone and never
recurs, with one intra-op thread: the median time per token (wall and the calling thread's CPU
time), and with --callgrind the instruction count of each request under callgrind (the main
thread's), all as ratios to plain.

    python bench/vantro-engine/speculative/run.py BUILD_DIR --lookup-overhead [--repeats 7] [--callgrind]
"""
import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import importlib.util

import onnx
from onnx import TensorProto, helper, numpy_helper
import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[3]
spec = importlib.util.spec_from_file_location("transformer_models", ROOT / "tests/fixtures/transformer_models.py")
transformer_models = importlib.util.module_from_spec(spec)
spec.loader.exec_module(transformer_models)
sys.path.insert(0, str(ROOT / "bench" / "harness"))
import bench_harness  # noqa: E402


def favour_position_tokens(model_dir, vocab):
    """Adds to the logits a large score for token (7919 * position + 12345) mod vocab: distinct
    tokens for every position below the vocabulary size, so greedy output repeats no n-gram."""
    path = model_dir / "model.onnx"
    model = onnx.load(str(path))
    graph = model.graph
    for node in graph.node:
        node.output[:] = ["logits_lm" if o == "logits" else o for o in node.output]
    for name, value, dtype in (("pos_step", 7919, np.int64), ("pos_shift", 12345, np.int64),
                               ("pos_depth", [vocab], np.int64), ("pos_values", [0.0, 1000.0], np.float32)):
        graph.initializer.append(numpy_helper.from_array(np.array(value, dtype=dtype), name))
    graph.node.extend([
        helper.make_node("Mul", ["position_ids", "pos_step"], ["pos_scaled"]),
        helper.make_node("Add", ["pos_scaled", "pos_shift"], ["pos_shifted"]),
        helper.make_node("Mod", ["pos_shifted", "pos_depth"], ["pos_token"]),
        helper.make_node("OneHot", ["pos_token", "pos_depth", "pos_values"], ["pos_bonus"]),
        helper.make_node("Add", ["logits_lm", "pos_bonus"], ["logits"]),
    ])
    path.write_bytes(model.SerializeToString(deterministic=True))


def callgrind_totals(out_dir):
    """Instructions of the main thread in the dumps a program wrote through client requests, by dump
    name. The runtime's worker threads are left out: their spin-waits vary from run to run."""
    totals = {}
    for dump in out_dir.glob("callgrind.out.*-01"):
        text = dump.read_text(errors="replace")
        name = re.search(r"^desc: Trigger: Client Request: (\S+)$", text, re.M)
        total = re.search(r"^summary: (\d+)", text, re.M)
        if name and total:
            totals[name.group(1)] = int(total.group(1))
    return totals


def lookup_overhead(program, tmp, args):
    model_dir, (_, _, _, _, vocab, _, _) = transformer_models.write_transformer(
        tmp / "position-tokens", hidden=256, layers=4, heads=8, kv_heads=2, ffn=256 * 11 // 4, merges=2000,
        context=4096, vocab_size=50257)
    favour_position_tokens(model_dir, vocab)
    lengths = [str(n) for n in args.tokens]
    env = dict(os.environ, VANTRO_INTRA_OP_THREADS="1")
    code = subprocess.call([str(program), "--lookup-overhead", str(model_dir), str(args.repeats), *lengths], env=env)
    if code != 0 or not args.callgrind:
        return code
    out_dir = tmp / "callgrind"
    out_dir.mkdir()
    code = subprocess.call(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_dir}/callgrind.out.%p",
                            "--separate-threads=yes", "--dump-instr=no", "--dump-line=no", str(program),
                            "--lookup-overhead", str(model_dir), "1", *lengths], env=env)
    if code != 0:
        return code
    totals = callgrind_totals(out_dir)
    for n in lengths:
        case = f"prompt-lookup-no-proposals-{n}"
        plain, lookup = totals.get(f"{case}-plain"), totals.get(f"{case}-lookup")
        if plain is None or lookup is None:
            print(f"no callgrind dump for {case}", file=sys.stderr)
            return 1
        bench_harness.report("speculative", f"{case}-instructions", lookup / 1e6, "MIr", ("plain", plain / 1e6))
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--layers", type=int, default=6)
    parser.add_argument("--hidden", type=int, default=384)
    parser.add_argument("--vocab", type=int, default=4000)
    parser.add_argument("--steps", type=int, default=48)
    parser.add_argument("--width", type=int, default=4)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--lookup-overhead", action="store_true")
    parser.add_argument("--tokens", type=int, nargs="+", default=[250, 3500])
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--callgrind", action="store_true")
    args = parser.parse_args()
    os.environ["VANTRO_INTRA_OP_THREADS"] = str(args.threads)
    program = pathlib.Path(args.build_dir) / "bench/vantro-engine/speculative/vantro-speculative-bench"
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        if args.lookup_overhead:
            return lookup_overhead(program, tmp, args)
        shape = dict(hidden=args.hidden, heads=6, kv_heads=2, ffn=args.hidden * 2, merges=2000, context=4096,
                     vocab_size=args.vocab)
        target, _ = transformer_models.write_transformer(tmp / "target", layers=args.layers, **shape)
        copy = tmp / "draft-copy"
        shutil.copytree(target, copy)
        small, _ = transformer_models.write_transformer(tmp / "draft-one-layer", layers=1, **shape)
        return subprocess.call([str(program), str(target), str(args.steps), str(args.width), str(copy), str(small)])


if __name__ == "__main__":
    sys.exit(main())
