"""Runs island fusion and the tiled arg-reduction through island-tool and compares, in ONNX
Runtime, the results with the original models.

usage: check_islands.py ISLAND_TOOL FIXTURES_DIR WORK_DIR

1. The chain embed -> scale -> head fused into one model equals the three run in sequence over
   changing batch and sequence lengths (shared input_ids, wired hidden/scaled, defaulted
   temperature, local functions merged and renamed, external table data linked).
2. Each single ArgMax/ArgMin model lowered by the tool returns the same indices as the original on
   rows with planted ties; a prime extent is left untouched.
"""
import pathlib
import subprocess
import sys

import numpy as np
import onnx
from onnx import helper
import onnxruntime as ort


def session(path):
    options = ort.SessionOptions()
    options.log_severity_level = 3
    return ort.InferenceSession(str(path), options, providers=["CPUExecutionProvider"])


def run_tool(tool, *args):
    done = subprocess.run([tool, *args], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"island-tool {' '.join(args)} failed: {done.stderr}")
    return done.stdout


def check_chain(tool, fixtures, work):
    chain = fixtures / "chain"
    out = work / "chain"
    lines = run_tool(tool, "fuse", str(out), "0",
                     "-c", f"embed={chain / 'embed.onnx'}", "-c", f"scale={chain / 'scale.onnx'}",
                     "-c", f"head={chain / 'head.onnx'}",
                     "-i", "embed", "in:input_ids=request.input_ids", "out:hidden=h",
                     "-i", "scale", "in:hidden=h", "in:input_ids=request.input_ids", "out:scaled=s",
                     "-i", "head", "in:scaled=s", "out:logits=logits", "out:next_token=next",
                     "-x", "logits", "-x", "next").splitlines()
    inputs = {l.split()[1]: l.split()[2] for l in lines if l.startswith("input ")}
    outputs = {l.split()[1]: l.split()[2] for l in lines if l.startswith("output ")}
    assert inputs == {"in__0_request_input_ids": "request.input_ids"}, inputs
    assert set(outputs.values()) == {"logits", "next"}, outputs
    model = onnx.load(str(out / "model.onnx"), load_external_data=False)
    assert any(n.op_type == "GatherElements" for n in model.graph.node), "the head's ArgMax was not tiled"
    fused = session(out / "model.onnx")
    parts = [session(chain / f"{n}.onnx") for n in ("embed", "scale", "head")]
    rng = np.random.default_rng(3)
    for batch, seq in [(1, 1), (2, 5), (3, 2), (1, 7), (4, 3)]:
        ids = rng.integers(0, 16, size=(batch, seq)).astype(np.int64)
        (h,) = parts[0].run(None, {"input_ids": ids})
        (s,) = parts[1].run(None, {"hidden": h, "input_ids": ids})
        logits, nxt = parts[2].run(None, {"scaled": s})
        want = {"logits": logits, "next": nxt}
        got = dict(zip([o.name for o in fused.get_outputs()], fused.run(None, {"in__0_request_input_ids": ids})))
        for name, value in outputs.items():
            np.testing.assert_array_equal(got[name], want[value], err_msg=f"{value} at batch {batch} seq {seq}")


def nodes(model):
    """The graph's nodes and initializer names, independent of how zero-valued fields were encoded."""
    return ([(n.op_type, list(n.input), list(n.output), {a.name: helper.get_attribute_value(a) for a in n.attribute})
             for n in model.graph.node], [i.name for i in model.graph.initializer])


def planted(v, batch, rng, op):
    x = rng.integers(-50, 50, size=(batch, v)).astype(np.float32)
    best = 1000.0 if op == "ArgMax" else -1000.0
    for row in range(batch):
        # The extremum appears several times, in different tiles and inside one tile.
        for col in rng.choice(v, size=3 + row, replace=False):
            x[row, col] = best
        x[row, 0] = best if row % 2 else x[row, 0]
        x[row, v - 1] = best if row % 3 == 0 else x[row, v - 1]
    return x


def check_arg_reductions(tool, fixtures, work):
    rng = np.random.default_rng(11)
    originals = sorted((fixtures / "argmax").glob("*.onnx"))
    assert originals, "no arg-reduction fixtures"
    for original in originals:
        op, v = original.stem.split("_")[0], int(original.stem.split("_")[1])
        lowered = work / "argmax" / original.name
        lowered.parent.mkdir(parents=True, exist_ok=True)
        counts = run_tool(tool, "lower", str(original), str(lowered)).split()
        prime = v == 4099
        assert counts == ["tiled", "0" if prime else "1", "direct", "0"], (original.name, counts)
        if prime:
            assert nodes(onnx.load(str(lowered))) == nodes(onnx.load(str(original))), original.name
            continue
        a, b = session(original), session(lowered)
        for batch in (1, 3, 8):
            x = planted(v, batch, rng, op)
            np.testing.assert_array_equal(b.run(None, {"x": x})[0], a.run(None, {"x": x})[0],
                                          err_msg=f"{original.name} batch {batch}")


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    tool, fixtures, work = argv[1], pathlib.Path(argv[2]), pathlib.Path(argv[3])
    work.mkdir(parents=True, exist_ok=True)
    check_chain(tool, fixtures, work)
    check_arg_reductions(tool, fixtures, work)
    print("islands and tiled arg-reductions match ONNX Runtime's results")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
