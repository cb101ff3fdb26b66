"""Speculative decoding against plain decoding on transformer-shaped decoders (random weights,
written at run time): prompt lookup on a repeating and a varied prompt, and a draft model that is a
copy of the target (every proposal accepted: the upper bound) and a one-layer draft (nearly nothing
accepted: the proposal cost).

    python bench/vantro-engine/speculative/run.py BUILD_DIR [--layers 6 --hidden 384 --steps 48 --width 4]
"""
import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import importlib.util

ROOT = pathlib.Path(__file__).resolve().parents[3]
spec = importlib.util.spec_from_file_location("transformer_models", ROOT / "tests/fixtures/transformer_models.py")
transformer_models = importlib.util.module_from_spec(spec)
spec.loader.exec_module(transformer_models)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--layers", type=int, default=6)
    parser.add_argument("--hidden", type=int, default=384)
    parser.add_argument("--vocab", type=int, default=4000)
    parser.add_argument("--steps", type=int, default=48)
    parser.add_argument("--width", type=int, default=4)
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()
    os.environ["VANTRO_INTRA_OP_THREADS"] = str(args.threads)
    program = pathlib.Path(args.build_dir) / "bench/vantro-engine/speculative/vantro-speculative-bench"
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        shape = dict(hidden=args.hidden, heads=6, kv_heads=2, ffn=args.hidden * 2, merges=2000, context=4096,
                     vocab_size=args.vocab)
        target, _ = transformer_models.write_transformer(tmp / "target", layers=args.layers, **shape)
        copy = tmp / "draft-copy"
        shutil.copytree(target, copy)
        small, _ = transformer_models.write_transformer(tmp / "draft-one-layer", layers=1, **shape)
        return subprocess.call([str(program), str(target), str(args.steps), str(args.width), str(copy), str(small)])


if __name__ == "__main__":
    sys.exit(main())
