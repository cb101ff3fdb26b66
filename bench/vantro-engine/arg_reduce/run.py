"""Tiled against direct last-axis ArgMax in ONNX Runtime (CPU), in one process.

For V in (32000, 151936) and batch 1 and 8: one ArgMax model over [batch, V] float32, lowered to
the tiled form by island-tool, both run in ONNX Runtime's Python API on the same inputs; prints
the tiled time per run with the direct model as the baseline (ratio > 1: tiling is slower).
Usage:

    python3 bench/vantro-engine/arg_reduce/run.py BUILD_DIR [--iterations N] [--repeats N]

BUILD_DIR is a build tree with tests on (vantro-engine/workflow/tests/tools/island-tool built).
"""
import argparse
import pathlib
import subprocess
import sys
import tempfile

import numpy as np
import onnxruntime as ort
from onnx import TensorProto, helper, save_model

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "harness"))
import bench_harness  # noqa: E402


def argmax_model(v):
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["batch", v])
    y = helper.make_tensor_value_info("y", TensorProto.INT64, ["batch", 1])
    node = helper.make_node("ArgMax", ["x"], ["y"], name="argmax", axis=-1, keepdims=1)
    model = helper.make_model(helper.make_graph([node], "argmax", [x], [y]), opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model


def session(path):
    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    options.log_severity_level = 3
    return ort.InferenceSession(str(path), options, providers=["CPUExecutionProvider"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", type=pathlib.Path)
    parser.add_argument("--iterations", type=int, default=200)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    tool = args.build_dir / "vantro-engine" / "workflow" / "tests" / "tools" / "island-tool"
    if not tool.exists():
        sys.exit(f"{tool} not found; build the island-tool target")
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory() as tmp:
        for v in (32_000, 151_936):
            direct_path = pathlib.Path(tmp) / f"direct_{v}.onnx"
            tiled_path = pathlib.Path(tmp) / f"tiled_{v}.onnx"
            save_model(argmax_model(v), str(direct_path))
            subprocess.run([str(tool), "lower", str(direct_path), str(tiled_path)], check=True, capture_output=True)
            direct, tiled = session(direct_path), session(tiled_path)
            for batch in (1, 8):
                x = rng.standard_normal((batch, v)).astype(np.float32)
                assert np.array_equal(direct.run(None, {"x": x})[0], tiled.run(None, {"x": x})[0])
                d = t = float("inf")
                for _ in range(args.repeats):
                    # Alternate the two sides so that both see the same machine load.
                    d = min(d, bench_harness.best_seconds_per_iteration(1, args.iterations, lambda: direct.run(None, {"x": x})))
                    t = min(t, bench_harness.best_seconds_per_iteration(1, args.iterations, lambda: tiled.run(None, {"x": x})))
                bench_harness.report("arg_reduce", f"tiled-argmax-v{v}-batch{batch}", t * 1e6, "us",
                                     baseline=("direct", d * 1e6), vocab=v, batch=batch)


if __name__ == "__main__":
    main()
