"""Generation throughput of the engine against a plain onnxruntime + numpy greedy loop on the same
transformer-shaped decoder (random weights, written at run time), at two context lengths; and the
engine's from_dir time against creating the bare ONNX Runtime session.

    python bench/vantro-engine/generate/run.py [--layers 8 --hidden 512 --vocab 32000 --threads 4]
    python bench/vantro-engine/generate/run.py --write-only DIR [--explicit-kv-length] [--context N]
        (for the C++ benches; --context is the context length the model directory declares)

The small GroupQueryAttention decoder (4 layers, hidden 256, vocabulary 50,257) at prompts of 16, 1k and 4k:

    python bench/vantro-engine/generate/run.py --write-only /tmp/gqa --layers 4 --hidden 256 --vocab 50257 \
        --explicit-kv-length --context 8192
    VANTRO_INTRA_OP_THREADS=4 vantro-generate-bench /tmp/gqa 128 16 1024 4096

Needs the installed `_vantro` module, onnx, numpy and onnxruntime. Ids of both loops are compared.
"""
import argparse
import importlib.util
import os
import pathlib
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "bench" / "harness"))
import bench_harness  # noqa: E402
from ort_baselines import greedy_ids  # noqa: E402

spec = importlib.util.spec_from_file_location("transformer_models", ROOT / "tests/fixtures/transformer_models.py")
transformer_models = importlib.util.module_from_spec(spec)
spec.loader.exec_module(transformer_models)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--layers", type=int, default=8)
    parser.add_argument("--hidden", type=int, default=512)
    parser.add_argument("--heads", type=int, default=8)
    parser.add_argument("--kv-heads", type=int, default=2)
    parser.add_argument("--vocab", type=int, default=32000)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--steps", type=int, default=64)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--write-only", type=pathlib.Path, help="write the model directory there and stop")
    parser.add_argument("--explicit-kv-length", action="store_true",
                        help="attention is GroupQueryAttention, reading the KV length from attention_mask")
    parser.add_argument("--context", type=int, default=4096, help="context length of the written model directory")
    args = parser.parse_args()
    if args.write_only:
        transformer_models.write_transformer(
            args.write_only, hidden=args.hidden, layers=args.layers, heads=args.heads, kv_heads=args.kv_heads,
            ffn=args.hidden * 11 // 4, merges=2000, context=args.context, vocab_size=args.vocab,
            explicit_kv_length=args.explicit_kv_length)
        return
    os.environ["VANTRO_INTRA_OP_THREADS"] = str(args.threads)
    import _vantro  # after the thread setting: the runtime configuration is read once
    import onnxruntime as ort

    with tempfile.TemporaryDirectory() as tmp:
        model_dir, _ = transformer_models.write_transformer(
            pathlib.Path(tmp) / "bench-transformer", hidden=args.hidden, layers=args.layers, heads=args.heads,
            kv_heads=args.kv_heads, ffn=args.hidden * 11 // 4, merges=2000, context=4096, vocab_size=args.vocab)
        head_dim = args.hidden // args.heads
        options = ort.SessionOptions()
        options.intra_op_num_threads = args.threads
        load_bare = bench_harness.best_seconds(args.repeats, lambda: ort.InferenceSession(
            str(model_dir / "model.onnx"), options, providers=["CPUExecutionProvider"]))
        load_engine = bench_harness.best_seconds(args.repeats, lambda: _vantro.Engine.from_dir(str(model_dir)))
        bench_harness.report("generate", "from_dir", load_engine * 1e3, "ms", ("bare-session", load_bare * 1e3))

        engine = _vantro.Engine.from_dir(str(model_dir))
        sess = ort.InferenceSession(str(model_dir / "model.onnx"), options, providers=["CPUExecutionProvider"])
        past_names = [i.name for i in sess.get_inputs() if i.name.startswith("past_key_values")]
        words = " ".join(transformer_models.CORPUS_WORDS)
        for context in (128, 1024):
            text = words
            while len(engine.tokenize(text)) < context:
                text += " " + words
            result = engine.generate(text, max_tokens=args.steps)
            prompt = engine.tokenize(text)
            want = greedy_ids(sess, prompt, len(result.token_ids), args.kv_heads, head_dim, past_names)
            same = result.token_ids == want
            steps = len(result.token_ids)
            t_engine = bench_harness.best_seconds(args.repeats, lambda: engine.generate(text, max_tokens=args.steps))
            t_python = bench_harness.best_seconds(
                args.repeats, lambda: greedy_ids(sess, prompt, steps, args.kv_heads, head_dim, past_names))
            bench_harness.report("generate", f"context-{len(prompt)}", steps / t_engine, "tokens/s",
                                 ("onnxruntime-numpy-loop", steps / t_python), ids_equal=str(same).lower(),
                                 tokens=steps)


if __name__ == "__main__":
    main()
