"""Inferred shapes against ONNX Runtime.

Each case is a small model (mostly one operator) built with the onnx package. ONNX Runtime runs it
on concrete inputs; onnx-shape-probe loads the same model and prints the inferred output types.
With the model's named dimensions bound to the concrete extents, every inferred output must have
ONNX Runtime's element type and shape. Dimensions that shape inference could only name with a
fresh symbol must at least be used consistently. Outputs are declared with their rank and
anonymous dimensions only, or with no shape at all, so a dimension the probe shows by a
loader-issued symbol (?sK), or a shape it shows as ?, was not inferred.
"""

import glob
import os
import pathlib
import re
import subprocess

import numpy as np
import pytest

onnx = pytest.importorskip("onnx")
ort = pytest.importorskip("onnxruntime")
from onnx import TensorProto, helper, numpy_helper  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]

F32, I64, I32, F16, BOOL, U8, I8 = (TensorProto.FLOAT, TensorProto.INT64, TensorProto.INT32, TensorProto.FLOAT16,
                                    TensorProto.BOOL, TensorProto.UINT8, TensorProto.INT8)
NAMES = {TensorProto.FLOAT: "Float32", TensorProto.INT64: "Int64", TensorProto.INT32: "Int32",
         TensorProto.FLOAT16: "Float16", TensorProto.BOOL: "Bool", TensorProto.UINT8: "Uint8",
         TensorProto.INT8: "Int8", TensorProto.DOUBLE: "Float64", TensorProto.STRING: "String"}


def probe_path():
    explicit = os.environ.get("ONNX_SHAPE_PROBE")
    if explicit:
        return explicit
    found = glob.glob(str(ROOT / "build" / "*" / "orvik-loader" / "tests" / "tools" / "onnx-shape-probe"))
    found = [p for p in found if os.access(p, os.X_OK)]
    return max(found, key=os.path.getmtime) if found else None


class In:
    """A graph input: element type, declared dims (ints or names), concrete shape; or a constant."""

    def __init__(self, dtype, dims=None, shape=None, value=None):
        self.dtype, self.dims, self.shape, self.value = dtype, dims, shape, value


def const(values, dtype=I64):
    return In(dtype, value=np.array(values, dtype=helper.tensor_dtype_to_np_dtype(dtype)))


def random_array(dtype, shape, rng):
    np_type = helper.tensor_dtype_to_np_dtype(dtype)
    if dtype == BOOL:
        return rng.integers(0, 2, size=shape).astype(bool)
    if np.issubdtype(np_type, np.integer):
        return rng.integers(0, 3, size=shape).astype(np_type)
    return rng.standard_normal(size=shape).astype(np_type)


class Case:
    def __init__(self, name, op, inputs, outputs=1, attrs=None, domain="", opset=21, nodes=None, feeds=None,
                 declare_dtype=False):
        self.name, self.op, self.inputs, self.outputs = name, op, inputs, outputs
        # The loader checks some operators' declared output type itself; those declare the real one.
        self.declare_dtype = declare_dtype
        self.attrs, self.domain, self.opset, self.nodes, self.feeds = attrs or {}, domain, opset, nodes, feeds or {}

    def build(self, output_types=None, shapeless=False):
        graph_inputs, inits, names = [], [], []
        for i, given in enumerate(self.inputs):
            name = f"in{i}"
            names.append(name if given is not None else "")
            if given is None:
                continue
            if given.value is not None:
                inits.append(numpy_helper.from_array(given.value, name))
            else:
                graph_inputs.append(helper.make_tensor_value_info(name, given.dtype, given.dims))
        outs = [f"out{k}" for k in range(self.outputs)]
        if self.nodes is None:
            nodes = [helper.make_node(self.op, names, outs, domain=self.domain or None, **self.attrs)]
        else:
            nodes = self.nodes(names, outs)
        graph_outputs = []
        for k, out in enumerate(outs):
            if output_types is None:
                graph_outputs.append(onnx.ValueInfoProto(name=out))
            else:
                dtype, rank = output_types[k]
                # Rank only, every dimension anonymous; the element type a sentinel the operator never yields.
                sentinel = TensorProto.UINT16 if dtype != TensorProto.UINT16 else TensorProto.INT16
                declared = dtype if self.declare_dtype else sentinel
                graph_outputs.append(helper.make_tensor_value_info(out, declared, None if shapeless else [None] * rank))
        graph = helper.make_graph(nodes, "g", graph_inputs, graph_outputs, inits)
        imports = [helper.make_opsetid("", self.opset)]
        if self.domain and self.domain != "ai.onnx":
            imports.append(helper.make_opsetid(self.domain, 1))
        model = helper.make_model(graph, opset_imports=imports)
        model.ir_version = 10
        return model

    def bindings(self):
        bound = {}
        for given in self.inputs:
            if given is None or given.value is not None:
                continue
            for d, e in zip(given.dims, given.shape):
                if isinstance(d, str):
                    assert bound.setdefault(d, e) == e, f"inconsistent binding for {d}"
        return bound


def run_ort(case):
    model = case.build()
    rng = np.random.default_rng(7)
    feeds = {}
    for i, given in enumerate(case.inputs):
        if given is None or given.value is not None:
            continue
        feeds[f"in{i}"] = case.feeds.get(i, random_array(given.dtype, given.shape, rng))
    session = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    results = session.run(None, feeds)
    return [(helper.np_dtype_to_tensor_dtype(r.dtype), tuple(r.shape)) for r in results]


LINE = re.compile(r"^(?:output )?(out\d+) (\S+) (.*)$")


def run_probe(probe, model, tmp_path):
    path = tmp_path / "model.onnx"
    onnx.save(model, str(path))
    # A sanitizer build of the probe may run here; leak checks belong to the C++ suite.
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    proc = subprocess.run([probe, str(path)], capture_output=True, text=True, timeout=60, env=env)
    assert proc.returncode == 0, f"probe failed ({proc.returncode}): {proc.stdout}{proc.stderr}"
    outputs = {}
    for line in proc.stdout.splitlines():
        m = LINE.match(line)
        if m:
            dims = m.group(3)
            if m.group(1) not in outputs:
                outputs[m.group(1)] = (m.group(2), None if dims == "?" else
                                       [d.strip() for d in dims.strip("[]").split(",") if d.strip()])
    return outputs


def check_dim(dim, extent, bound, fresh, where):
    """A constant, a loader symbol (?sK: not inferred), an inferred symbol (?K), or an expression."""
    if re.fullmatch(r"-?\d+", dim):
        assert int(dim) == extent, where
    elif re.fullmatch(r"\?s\d+", dim):
        raise AssertionError(f"{where}: not inferred")
    elif "?" in dim:
        assert fresh.setdefault(dim, extent) == extent, f"{where}: symbol used inconsistently"
    else:
        assert re.fullmatch(r"[A-Za-z0-9_*+\- ]+", dim), where
        value = eval(dim, {"__builtins__": {}}, dict(bound))  # names are the case's bound dimensions
        assert value == extent, where


B, S = 2, 5  # concrete extents of the named dimensions "B" and "S"
CASES = [
    # Elementwise and broadcasting.
    Case("relu", "Relu", [In(F32, ["B", "S", 4], [B, S, 4])]),
    Case("add broadcast", "Add", [In(F32, ["B", 1, 4], [B, 1, 4]), In(F32, [3, 1], [3, 1])]),
    Case("mul symbolic", "Mul", [In(F32, ["B", "S"], [B, S]), In(F32, ["S"], [S])]),
    Case("equal", "Equal", [In(I64, ["B", 3], [B, 3]), In(I64, [3], [3])]),
    Case("not", "Not", [In(BOOL, ["S"], [S])]),
    Case("where", "Where", [In(BOOL, ["B", 1], [B, 1]), In(F32, [4], [4]), In(F32, [1], [1])]),
    Case("max variadic", "Max", [In(F32, [2, 3], [2, 3]), In(F32, [3], [3]), In(F32, [1, 1], [1, 1])]),
    Case("pow", "Pow", [In(F32, ["B", 3], [B, 3]), In(F32, [], [])]),
    # Data operators.
    Case("cast", "Cast", [In(F32, ["B", 3], [B, 3])], attrs={"to": TensorProto.INT64}),
    Case("castlike", "CastLike", [In(F32, ["B"], [B]), In(F16, [1], [1])]),
    Case("shape", "Shape", [In(F32, ["B", "S", 7], [B, S, 7])]),
    Case("shape slice", "Shape", [In(F32, ["B", "S", 7], [B, S, 7])], attrs={"start": 1, "end": -1}),
    Case("size", "Size", [In(F32, ["B", 3], [B, 3])]),
    Case("constant of shape", "ConstantOfShape", [const([2, 3])],
         attrs={"value": helper.make_tensor("v", I64, [1], [7])}),
    Case("dropout mask", "Dropout", [In(F32, ["B", 3], [B, 3])], outputs=2, opset=13),
    Case("quantize", "QuantizeLinear", [In(F32, ["B", 8], [B, 8]), const(0.5, F32), const(3, U8)]),
    Case("dequantize per axis", "DequantizeLinear", [In(I8, ["B", 4], [B, 4]), const([0.5] * 4, F32)],
         attrs={"axis": 1}),
    Case("eyelike", "EyeLike", [In(F32, [3, 4], [3, 4])], attrs={"dtype": TensorProto.INT32}),
    # Reshape and layout.
    Case("reshape heads", "Reshape", [In(F32, ["B", "S", 768], [B, S, 768]), const([0, 0, -1, 64])]),
    Case("reshape flat", "Reshape", [In(F32, [2, 3, 4], [2, 3, 4]), const([4, -1])]),
    Case("flatten", "Flatten", [In(F32, ["B", 3, 4], [B, 3, 4])], attrs={"axis": -1}),
    Case("transpose", "Transpose", [In(F32, ["B", "S", 3], [B, S, 3])], attrs={"perm": [0, 2, 1]}),
    Case("squeeze", "Squeeze", [In(F32, [1, "S", 1], [1, S, 1]), const([0, -1])]),
    Case("unsqueeze", "Unsqueeze", [In(F32, ["B", "S"], [B, S]), const([0, 3])]),
    # Concat and Slice.
    Case("concat", "Concat", [In(F32, ["B", 3], [B, 3]), In(F32, ["B", 4], [B, 4])], attrs={"axis": 1}),
    Case("slice", "Slice", [In(F32, [10, 20], [10, 20]), const([2]), const([-2]), const([1])]),
    Case("slice reverse", "Slice", [In(F32, [10, 20], [10, 20]), const([-1]), const([-11]), const([0]), const([-1])]),
    Case("slice step", "Slice", [In(F32, [10, "S"], [10, S]), const([1]), const([9]), const([0]), const([3])]),
    # Matrix products.
    Case("matmul batch", "MatMul", [In(F32, ["B", 3, 4], [B, 3, 4]), In(F32, [4, 5], [4, 5])]),
    Case("matmul vector", "MatMul", [In(F32, [4], [4]), In(F32, ["B", 4, 5], [B, 4, 5])]),
    Case("gemm", "Gemm", [In(F32, [4, 3], [4, 3]), In(F32, [5, 4], [5, 4])], attrs={"transA": 1, "transB": 1}),
    Case("det", "Det", [In(F32, ["B", 3, 3], [B, 3, 3])]),
    Case("einsum", "Einsum", [In(F32, ["B", 3, 4], [B, 3, 4]), In(F32, ["B", 4, 5], [B, 4, 5])],
         attrs={"equation": "bij,bjk->bik"}, declare_dtype=True),
    Case("einsum ellipsis", "Einsum", [In(F32, [2, 1, 3, 4], [2, 1, 3, 4]), In(F32, [1, 6, 4, 5], [1, 6, 4, 5])],
         attrs={"equation": "...ij,...jk->...ik"}, declare_dtype=True),
    # Normalisation and reductions.
    Case("layernorm", "LayerNormalization", [In(F32, ["B", "S", 8], [B, S, 8]), In(F32, [8], [8])], outputs=3,
         attrs={"axis": -1}),
    Case("softmax", "Softmax", [In(F32, ["B", 7], [B, 7])]),
    Case("reduce mean", "ReduceMean", [In(F32, ["B", "S", 8], [B, S, 8]), const([1])]),
    Case("reduce sum drop", "ReduceSum", [In(F32, ["B", "S", 8], [B, S, 8]), const([-1])], attrs={"keepdims": 0}),
    Case("reduce max attr", "ReduceMax", [In(F32, ["B", 4], [B, 4])], attrs={"axes": [0]}, opset=17),
    Case("depth to space", "DepthToSpace", [In(F32, [1, 8, 2, 3], [1, 8, 2, 3])], attrs={"blocksize": 2}),
    Case("space to depth", "SpaceToDepth", [In(F32, [1, 3, 4, 6], [1, 3, 4, 6])], attrs={"blocksize": 2}),
    # Contrib operators.
    Case("skip layernorm", "SkipLayerNormalization",
         [In(F32, ["B", "S", 8], [B, S, 8]), In(F32, ["B", "S", 8], [B, S, 8]), In(F32, [8], [8]), In(F32, [8], [8])],
         outputs=1, domain="com.microsoft"),
    Case("fused matmul", "FusedMatMul", [In(F32, [2, 3, 4], [2, 3, 4]), In(F32, [5, 4], [5, 4])],
         attrs={"transB": 1}, domain="com.microsoft"),
    Case("gqa", "GroupQueryAttention",
         [In(F32, [1, "S", 64], [1, S, 64]), In(F32, [1, "S", 32], [1, S, 32]), In(F32, [1, "S", 32], [1, S, 32]),
          In(F32, [1, 2, 3, 16], [1, 2, 3, 16]), In(F32, [1, 2, 3, 16], [1, 2, 3, 16]), const([S + 3 - 1], I32),
          const(S + 3, I32)],
         outputs=3, attrs={"num_heads": 4, "kv_num_heads": 2}, domain="com.microsoft"),
    Case("multi head attention", "MultiHeadAttention",
         [In(F32, [1, "S", 32], [1, S, 32]), In(F32, [1, 7, 32], [1, 7, 32]), In(F32, [1, 7, 32], [1, 7, 32])],
         attrs={"num_heads": 4}, domain="com.microsoft"),
    Case("attention 4d", "Attention",
         [In(F32, [1, 4, "S", 8], [1, 4, S, 8]), In(F32, [1, 2, 7, 8], [1, 2, 7, 8]), In(F32, [1, 2, 7, 8], [1, 2, 7, 8])],
         opset=23),
    # Tile, Expand, Range.
    Case("tile", "Tile", [In(F32, [2, "S"], [2, S]), const([3, 2])]),
    Case("expand", "Expand", [In(F32, [3, 1], [3, 1]), const([2, 1, 6])]),
    Case("range", "Range", [const(0), const(10), const(3)]),
    Case("cumsum", "CumSum", [In(F32, ["B", 4], [B, 4]), const(1)]),
    # Selection.
    Case("argmax", "ArgMax", [In(F32, ["B", 10], [B, 10])], attrs={"axis": 1, "keepdims": 0}),
    Case("topk", "TopK", [In(F32, ["B", 10], [B, 10]), const([3])], outputs=2),
    Case("onehot", "OneHot", [In(I64, ["B"], [B]), const(6), const([0.0, 1.0], F32)], attrs={"axis": 0}),
    Case("trilu", "Trilu", [In(F32, ["B", 4, 4], [B, 4, 4])]),
    # Gather and split.
    Case("gather", "Gather", [In(F32, [5, 7], [5, 7]), const([[1, 2, 3], [0, 1, 2]])], attrs={"axis": 1}),
    Case("gather elements", "GatherElements", [In(F32, [4, 5], [4, 5]), const(np.zeros((4, 2)).astype(np.int64).tolist())],
         attrs={"axis": 1}),
    Case("gather nd", "GatherND", [In(F32, [2, 3, 4], [2, 3, 4]), const([[0], [1], [1]])]),
    Case("split", "Split", [In(F32, [10, "S"], [10, S])], outputs=3, attrs={"num_outputs": 3}, opset=18),
    Case("split sizes", "Split", [In(F32, ["B", 10], [B, 10]), const([3, 7])], outputs=2, attrs={"axis": 1}),
    Case("scatter nd", "ScatterND", [In(F32, [4, 5], [4, 5]), const([[1], [2]]), In(F32, [2, 5], [2, 5])]),
    # Pooling, convolution, padding, resize.
    Case("maxpool ceil", "MaxPool", [In(F32, [1, 3, 5, 5], [1, 3, 5, 5])],
         attrs={"kernel_shape": [2, 2], "strides": [2, 2], "ceil_mode": 1}),
    Case("averagepool pads", "AveragePool", [In(F32, [1, 1, 4], [1, 1, 4])],
         attrs={"kernel_shape": [3], "strides": [2], "pads": [1, 1], "ceil_mode": 1}),
    Case("conv", "Conv", [In(F32, [1, 3, 32, 32], [1, 3, 32, 32]), In(F32, [8, 3, 7, 7], [8, 3, 7, 7])],
         attrs={"strides": [2, 2], "pads": [3, 3, 3, 3]}),
    Case("conv transpose", "ConvTranspose", [In(F32, [1, 8, 5], [1, 8, 5]), In(F32, [8, 4, 3], [8, 4, 3])],
         attrs={"strides": [2], "group": 2}),
    Case("global pool", "GlobalAveragePool", [In(F32, ["B", 3, 7, 7], [B, 3, 7, 7])]),
    Case("pad", "Pad", [In(F32, ["B", 3], [B, 3]), const([0, 1, 0, 2])]),
    Case("resize scales", "Resize", [In(F32, [1, 1, 7, 10], [1, 1, 7, 10]), None, const([1.0, 1.0, 1.5, 0.3], F32)]),
    Case("resize sizes", "Resize", [In(F32, [1, 1, 200, 100], [1, 1, 200, 100]), None, None, const([100, 100])],
         attrs={"axes": [2, 3], "keep_aspect_ratio_policy": "not_larger"}, opset=19),
    # Recurrent and signal.
    Case("lstm", "LSTM", [In(F32, ["S", "B", 6], [S, B, 6]), In(F32, [1, 32, 6], [1, 32, 6]), In(F32, [1, 32, 8], [1, 32, 8])],
         outputs=3, attrs={"hidden_size": 8}),
    Case("gru bidirectional", "GRU",
         [In(F32, ["S", "B", 6], [S, B, 6]), In(F32, [2, 24, 6], [2, 24, 6]), In(F32, [2, 24, 8], [2, 24, 8])],
         outputs=2, attrs={"hidden_size": 8, "direction": "bidirectional"}),
    Case("hann window", "HannWindow", [const(16)], opset=17),
    Case("dft", "DFT", [In(F32, ["B", 16, 1], [B, 16, 1])], attrs={"onesided": 1}, opset=17),
    Case("stft", "STFT", [In(F32, [1, 64, 1], [1, 64, 1]), const(8), In(F32, [16], [16])], opset=17),
    # Data-dependent extents: fresh symbols, used consistently.
    Case("nonzero", "NonZero", [In(F32, ["B", 3], [B, 3])]),
    Case("unique", "Unique", [In(F32, [4, 5], [4, 5])], outputs=4, attrs={"sorted": 1},
         feeds={0: np.arange(20, dtype=np.float32).reshape(4, 5) % 7}),
    Case("compress", "Compress", [In(F32, ["B", 6], [B, 6]), In(BOOL, [6], [6])], attrs={"axis": 1}),
    Case("range float", "Range", [const(0.0, F32), const(1.0, F32), const(0.25, F32)]),
    Case("center crop pad", "CenterCropPad", [In(F32, [4, 6, 3], [4, 6, 3]), const([5, 2])], attrs={"axes": [0, 1]},
         opset=18),
    Case("col2im", "Col2Im", [In(F32, [1, 12, 12], [1, 12, 12]), const([5, 5]), const([2, 3])], opset=18),
    Case("affine grid", "AffineGrid", [In(F32, [2, 2, 3], [2, 2, 3]), const([2, 3, 4, 5])], opset=20),
    Case("grid sample", "GridSample", [In(F32, [1, 3, 8, 8], [1, 3, 8, 8]), In(F32, [1, 4, 5, 2], [1, 4, 5, 2])],
         opset=20),
    Case("maxunpool", "MaxUnpool", [In(F32, [1, 1, 2, 2], [1, 1, 2, 2]), const(np.array([[[[0, 3], [8, 11]]]]))],
         attrs={"kernel_shape": [2, 2], "strides": [2, 2]}),
    Case("instance norm", "InstanceNormalization", [In(F32, ["B", 3, 4], [B, 3, 4]), In(F32, [3], [3]), In(F32, [3], [3])]),
    Case("rms norm", "RMSNormalization", [In(F32, ["B", "S", 8], [B, S, 8]), In(F32, [8], [8])], opset=23),
    Case("argmin keepdims", "ArgMin", [In(F32, ["B", 10, 3], [B, 10, 3])], attrs={"axis": -2}),
    Case("gather scalar index", "Gather", [In(F32, ["B", 7], [B, 7]), const(3)], attrs={"axis": 1}),
    Case("split to sequence and back", None, [In(F32, [6, "S"], [6, S])],
         nodes=lambda i, o: [
             helper.make_node("SplitToSequence", [i[0]], ["seq"], axis=0, keepdims=0),
             helper.make_node("SequenceAt", ["seq", "pos"], [o[0]]),
             helper.make_node("Constant", [], ["pos"], value=helper.make_tensor("p", I64, [], [2])),
         ]),
    Case("tfidf", "TfIdfVectorizer", [In(I64, [2, 6], [2, 6])],
         attrs={"mode": "TF", "min_gram_length": 1, "max_gram_length": 1, "max_skip_count": 0,
                "ngram_counts": [0], "ngram_indexes": [0, 1, 2], "pool_int64s": [0, 1, 2]}),
    # Contrib operators of ONNX Runtime.
    Case("contrib gelu", "Gelu", [In(F32, ["B", 8], [B, 8])], domain="com.microsoft"),
    Case("fast gelu", "FastGelu", [In(F32, ["B", 8], [B, 8])], domain="com.microsoft"),
    Case("quick gelu", "QuickGelu", [In(F32, ["B", 8], [B, 8])], domain="com.microsoft"),
    Case("bias gelu", "BiasGelu", [In(F32, ["B", 8], [B, 8]), In(F32, [8], [8])], domain="com.microsoft"),
    Case("simplified layernorm", "SimplifiedLayerNormalization", [In(F32, ["B", "S", 8], [B, S, 8]), In(F32, [8], [8])],
         attrs={"axis": -1}),
    Case("skip simplified layernorm", "SkipSimplifiedLayerNormalization",
         [In(F32, ["B", "S", 8], [B, S, 8]), In(F32, ["B", "S", 8], [B, S, 8]), In(F32, [8], [8])],
         domain="com.microsoft"),
    Case("contrib attention", "Attention", [In(F32, [2, "S", 16], [2, S, 16]), In(F32, [16, 48], [16, 48]),
                                            In(F32, [48], [48])],
         attrs={"num_heads": 4}, domain="com.microsoft"),
    Case("rotary embedding", "RotaryEmbedding",
         [In(F32, [1, "S", 32], [1, S, 32]), In(I64, [1, "S"], [1, S]), In(F32, [16, 4], [16, 4]), In(F32, [16, 4], [16, 4])],
         attrs={"num_heads": 4}, domain="com.microsoft", feeds={1: np.arange(S, dtype=np.int64).reshape(1, S)}),
    Case("matmul nbits", "MatMulNBits",
         [In(F32, ["B", 32], [B, 32]), const(np.zeros((16, 1, 16), dtype=np.uint8), U8),
          const(np.ones((16,), dtype=np.float32), F32)],
         attrs={"K": 32, "N": 16, "bits": 4, "block_size": 32}, domain="com.microsoft"),
    # One attention step of a decoder with a KV cache: heads split by Reshape, the past concatenated.
    Case("decoder attention", None,
         [In(F32, ["B", "S", 32], [B, S, 32]), In(F32, ["B", 4, "P", 8], [B, 4, 3, 8]), In(F32, [32, 32], [32, 32]),
          const([0, 0, 4, 8])],
         outputs=2,
         nodes=lambda i, o: [
             helper.make_node("MatMul", [i[0], i[2]], ["q"]),
             helper.make_node("Reshape", ["q", i[3]], ["q4"]),
             helper.make_node("Transpose", ["q4"], ["qh"], perm=[0, 2, 1, 3]),
             helper.make_node("Concat", [i[1], "qh"], [o[1]], axis=2),
             helper.make_node("Transpose", [o[1]], ["kt"], perm=[0, 1, 3, 2]),
             helper.make_node("MatMul", ["qh", "kt"], ["scores"]),
             helper.make_node("Softmax", ["scores"], ["probs"], axis=-1),
             helper.make_node("MatMul", ["probs", o[1]], ["ctx"]),
             helper.make_node("Transpose", ["ctx"], ["ctx_t"], perm=[0, 2, 1, 3]),
             helper.make_node("Shape", [i[0]], ["in_shape"]),
             helper.make_node("Reshape", ["ctx_t", "in_shape"], [o[0]]),
         ]),
    # A decoder's shape arithmetic: Shape -> Gather -> Unsqueeze -> Concat -> Reshape.
    Case("shape chain", None, [In(F32, ["B", "S", 64], [B, S, 64]), const(0), const(1), const([4, 16])],
         nodes=lambda i, o: [
             helper.make_node("Shape", [i[0]], ["shape"]),
             helper.make_node("Gather", ["shape", i[1]], ["b"]),
             helper.make_node("Gather", ["shape", i[2]], ["s"]),
             helper.make_node("Unsqueeze", ["b", "zero1"], ["b1"]),
             helper.make_node("Unsqueeze", ["s", "zero1"], ["s1"]),
             helper.make_node("Constant", [], ["zero1"], value=helper.make_tensor("z", I64, [1], [0])),
             helper.make_node("Concat", ["b1", "s1", i[3]], ["target"], axis=0),
             helper.make_node("Reshape", [i[0], "target"], [o[0]]),
         ]),
]


def sort_nodes(model):
    # Constant nodes may be listed after their consumers; the model must be topologically ordered.
    nodes = list(model.graph.node)
    produced = {n: k for k, node in enumerate(nodes) for n in node.output}
    ordered, placed = [], set()

    def place(k):
        if k in placed:
            return
        placed.add(k)
        for name in nodes[k].input:
            if name in produced:
                place(produced[name])
        ordered.append(nodes[k])

    for k in range(len(nodes)):
        place(k)
    del model.graph.node[:]
    model.graph.node.extend(ordered)


@pytest.mark.parametrize("shapeless", [False, True], ids=["rank declared", "no shape declared"])
@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_inferred_shapes_match_runtime(case, shapeless, tmp_path):
    probe = probe_path()
    if probe is None:
        pytest.skip("onnx-shape-probe is not built")
    actual = run_ort(case)
    model = case.build([(dtype, len(shape)) for dtype, shape in actual], shapeless)
    sort_nodes(model)
    inferred = run_probe(probe, model, tmp_path)
    bound = case.bindings()
    fresh = {}
    for k, (dtype, shape) in enumerate(actual):
        name = f"out{k}"
        assert name in inferred, f"{name} missing from the probe's output"
        got_dtype, got_dims = inferred[name]
        assert got_dtype == NAMES[dtype], f"{name}: inferred {got_dtype}, runtime {NAMES[dtype]}"
        assert got_dims is not None and len(got_dims) == len(shape), f"{name}: inferred {got_dims}, runtime {list(shape)}"
        for axis, (dim, extent) in enumerate(zip(got_dims, shape)):
            check_dim(dim, extent, bound, fresh, f"{name} axis {axis}: inferred {got_dims}, runtime {list(shape)}")


def test_probe_prints_every_value_the_load_typed(tmp_path):
    """Add(x, z) -> y; Relu(y) -> w, with w declared without a shape: y and w are both typed."""
    probe = probe_path()
    if probe is None:
        pytest.skip("onnx-shape-probe is not built")
    graph = helper.make_graph(
        [helper.make_node("Add", ["x", "z"], ["y"]), helper.make_node("Relu", ["y"], ["w"])], "g",
        [helper.make_tensor_value_info("x", F32, [2, 3]), helper.make_tensor_value_info("z", F32, [2, 3])],
        [helper.make_tensor_value_info("w", F32, None)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 21)])
    model.ir_version = 10
    path = tmp_path / "model.onnx"
    onnx.save(model, str(path))
    session = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    feeds = {"x": np.ones((2, 3), np.float32), "z": np.ones((2, 3), np.float32)}
    (w,) = session.run(None, feeds)
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    proc = subprocess.run([probe, str(path)], capture_output=True, text=True, timeout=60, env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    shape = ", ".join(str(d) for d in w.shape)
    assert proc.stdout.splitlines() == [f"w Float32 [{shape}]", "y Float32 [2, 3]"]
