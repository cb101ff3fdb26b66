"""Anonymous memory that an MTP head adds to an engine whose target keeps the head's shared weights,
its token embedding [vocab, hidden] and LM head [hidden, vocab] (f32), in its data file
model.onnx.data, against the same package without the head.

    PYTHONPATH=<folder holding _vantro> python bench/vantro-engine/speculative/run_head_memory.py \
        [--vocab 32000] [--hidden 1024] [--tokens 8] [--repeats 3] [--dir DIR]

The packages are the MTP fixture package (tests/fixtures/speculative_models.py) at that vocabulary
and hidden size: the tiny decoder over a word-level vocabulary of that size, with the two tables,
and a two-layer MTP head of that hidden size; the other package drops the head. They are written to
--dir (reused when there) or a temporary directory. Each child process reads RssAnon from
/proc/self/status before Engine.from_dir, after it and after a greedy request of --tokens tokens;
each figure is the smallest of --repeats processes, and `head_adds` is what the head package grew
beyond the plain one. Needs onnx, numpy and onnxruntime.
"""
import argparse
import json
import pathlib
import subprocess
import sys
import tempfile

import onnx

ROOT = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))
sys.path.insert(0, str(ROOT / "bench" / "harness"))
import bench_harness  # noqa: E402
import speculative_models  # noqa: E402

MIB = 1 << 20


def child(model_dir, tokens):
    import _vantro

    before = bench_harness.status_bytes("RssAnon")
    engine = _vantro.Engine.from_dir(str(model_dir))
    loaded = bench_harness.status_bytes("RssAnon") - before
    engine.generate("two three", max_tokens=tokens)
    print(json.dumps({"loaded": loaded, "generated": bench_harness.status_bytes("RssAnon") - before}), flush=True)


def write_packages(root, vocab, hidden):
    """root/head (the MTP package) and root/plain (the same without the head)."""
    tiny_models = speculative_models.tiny_models
    tiny_models.VOCAB_SIZE = vocab
    tiny_models.WORDS = tiny_models.WORDS + [f"w{i}" for i in range(len(tiny_models.WORDS), vocab)]
    speculative_models.HEAD_HIDDEN = hidden
    speculative_models.draft_head_models.HIDDEN = hidden
    head = root / "head"
    speculative_models.write_mtp_package(head)
    target = onnx.load(str(head / "decoder.onnx"))
    onnx.save_model(target, str(head / "decoder.onnx"), save_as_external_data=True, all_tensors_to_one_file=True,
                    location="model.onnx.data", size_threshold=1 << 20)
    document = json.loads((head / "inference_metadata.yaml").read_text())
    document["model"]["vocab_size"] = vocab
    document["package"]["tokenizer"]["vocab_size"] = vocab
    (head / "inference_metadata.yaml").write_text(json.dumps(document, indent=2) + "\n")
    plain = root / "plain"
    plain.mkdir()
    for name in ("decoder.onnx", "model.onnx.data", "tokenizer.json"):
        (plain / name).hardlink_to(head / name)
    document.pop("speculative")
    document["pipeline"]["workflow"]["components"].pop("mtp")
    (plain / "inference_metadata.yaml").write_text(json.dumps(document, indent=2) + "\n")


def smallest(args, model_dir, key):
    runs = []
    for _ in range(args.repeats):
        done = subprocess.run([sys.executable, __file__, "--child", str(model_dir), "--tokens", str(args.tokens)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"child failed:\n{done.stderr}")
        runs.append(json.loads(done.stdout.strip().splitlines()[-1]))
    return min(r[key] for r in runs) / MIB


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vocab", type=int, default=32000)
    parser.add_argument("--hidden", type=int, default=1024)
    parser.add_argument("--tokens", type=int, default=8)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--dir", type=pathlib.Path, help="where the packages are (written when missing)")
    parser.add_argument("--child", type=pathlib.Path, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(args.child, args.tokens)
    with tempfile.TemporaryDirectory() as tmp:
        root = args.dir or pathlib.Path(tmp)
        if not (root / "plain").exists():
            write_packages(root, args.vocab, args.hidden)
        tables = 2 * args.vocab * args.hidden * 4 / MIB
        for key in ("loaded", "generated"):
            head, plain = smallest(args, root / "head", key), smallest(args, root / "plain", key)
            bench_harness.report("mtp-head-memory", f"{key}-rss-anon", head, "MiB", ("plain-rss-anon", plain),
                                 head_adds=head - plain, tables=tables)


if __name__ == "__main__":
    main()
