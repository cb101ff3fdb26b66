"""The shipped module: import, classes, and Engine.from_dir up to the engine load."""
import importlib
import pathlib
import shutil
import sys

import pytest

import _vantro
from frontend_util import load_failure_text, threads_named

def test_module_attributes_and_classes():
    assert _vantro.__version__ == "0.1.0-dev.6"
    assert _vantro.__doc__.startswith("vantro \u2014 ONNX Runtime-backed text generation. ")
    assert "\n" not in _vantro.__doc__
    assert [n for n in dir(_vantro) if not n.startswith("__")] == ["Engine", "GenerateResult"]
    for cls in (_vantro.Engine, _vantro.GenerateResult):
        assert cls.__module__ == "vantro"
        assert cls.__doc__ is None
        assert cls.__bases__ == (object,)
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    assert repr(_vantro.Engine) == "<class 'vantro.Engine'>"


def test_text_signatures():
    E = _vantro.Engine
    assert E.from_dir.__text_signature__ == "(model_dir, *, page_size=None)"
    assert E.generate.__text_signature__ == (
        "($self, prompt, *, max_tokens=128, temperature=None, top_p=None, top_k=None, seed=None, stop=None)")
    assert E.generate_stream.__text_signature__ == (
        "($self, prompt, callback, *, max_tokens=128, temperature=None, top_p=None, top_k=None, seed=None, "
        "stop=None)")
    assert E.tokenize.__text_signature__ == "($self, text)"


def test_reimport_reuses_the_class_objects():
    engine_cls, result_cls = _vantro.Engine, _vantro.GenerateResult
    del sys.modules["_vantro"]
    again = importlib.import_module("_vantro")
    assert again is not _vantro
    assert again.Engine is engine_cls and again.GenerateResult is result_cls


class BadStr:
    def __str__(self):
        raise RuntimeError("no text")


class FsPath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


def not_found(path):
    return (f"genai model directory not found: {path}. Pass a directory containing the model ONNX "
            "graph(s), tokenizer.json, and model metadata/config.")


def test_from_dir_bad_calls_in_check_order(tmp_path):
    before = threads_named()
    onnx_file = tmp_path / "model.onnx"
    onnx_file.write_bytes(b"x")
    missing = tmp_path / "missing"
    odd = tmp_path / 'we"ird\nname'
    cases = [
        # (args, kwargs, exception, message or None)
        ((), {}, TypeError, None),
        ((tmp_path, 16), {}, TypeError, None),  # page_size is keyword-only
        ((tmp_path,), {"pagesize": 1}, TypeError, None),
        # page_size is converted before the path is looked at
        ((missing,), {"page_size": "16"}, TypeError, "argument 'page_size'"),
        ((missing,), {"page_size": -1}, OverflowError, "argument 'page_size': must not be negative, got -1"),
        ((missing,), {"page_size": 2**64}, OverflowError,
         "argument 'page_size': must be at most 18446744073709551615 (2**64 - 1), got 18446744073709551616"),
        ((BadStr(),), {}, TypeError, "Engine.from_dir(model_dir): expected a filesystem path (str/os.PathLike)"),
        # the path checks come before the page size value
        ((missing,), {"page_size": 0}, FileNotFoundError, not_found(f'"{missing}"')),
        ((str(odd),), {}, FileNotFoundError, not_found('"' + str(tmp_path) + '/we\\"ird\\nname"')),
        ((onnx_file,), {"page_size": 0}, ValueError,
         f'genai model path is not a directory: "{onnx_file}". Engine.from_dir expects a model directory, '
         "not an individual .onnx file."),
        ((tmp_path,), {"page_size": 0}, ValueError, "page_size must be greater than zero when provided"),
        # bytes and path-like objects are paths as Python's os functions take them
        ((b"models",), {}, FileNotFoundError, not_found('"models"')),
        ((FsPath(bytes(missing)),), {}, FileNotFoundError, not_found(f'"{missing}"')),
        ((5,), {}, TypeError, "Engine.from_dir(model_dir): expected a filesystem path (str/os.PathLike)"),
        ((str(tmp_path) + "\0x",), {}, FileNotFoundError, None),
    ]
    for args, kwargs, exc, message in cases:
        with pytest.raises(exc) as info:
            _vantro.Engine.from_dir(*args, **kwargs)
        assert type(info.value) is exc, (args, kwargs)
        if message is not None:
            assert message in str(info.value), (args, kwargs)
        if exc is not TypeError and message is not None and not message.startswith("argument"):
            assert str(info.value) == message, (args, kwargs)
    assert threads_named() == before


def test_unpaired_surrogates_in_the_path_are_replaced(tmp_path):
    path = str(tmp_path / "x\udc80y")
    with pytest.raises(FileNotFoundError) as info:
        _vantro.Engine.from_dir(path)
    shown = path.encode("utf-8", "surrogatepass").decode("utf-8", "replace")
    assert str(info.value) == not_found(f'"{shown}"')


def test_decoder_without_metadata_or_genai_config_is_refused(fixtures_dir, tmp_path):
    before = threads_named()
    # A decoder and its tokenizer, but neither inference metadata nor genai_config.json.
    model_dir = tmp_path / "bare-decoder"
    model_dir.mkdir()
    shutil.copyfile(fixtures_dir / "tiny-nokv" / "model.onnx", model_dir / "decoder.onnx")
    shutil.copyfile(fixtures_dir / "tiny-nokv" / "tokenizer.json", model_dir / "tokenizer.json")
    for arg in (model_dir, str(model_dir)):
        with pytest.raises(ValueError) as info:
            _vantro.Engine.from_dir(arg)
        d = str(model_dir)
        inner = (f"{d}: this package declares no pipeline.workflow.\n\nA single decoder is declared exactly "
                 "like every other pipeline: a workflow with one ONNX component whose ports carry roles, a "
                 "state_service group owning its KV cache, and a generation loop. Packages carrying the "
                 "retired `model.io` block are no longer loadable.\n\nConvert the package once, offline:\n"
                 f"    migrate_model_io {d}\n\nNeither genai_config.json nor an inference-metadata document "
                 "(inference_metadata.yaml, inference_metadata.yml or inference_metadata.json) is in "
                 f"{d}, so nothing declares the decoder's workflow: put the genai_config.json that the model's "
                 "exporter wrote beside its graph into that directory, or add an inference_metadata.yaml whose "
                 "pipeline.workflow declares the decoder.")
        assert str(info.value) == load_failure_text(d, inner)
    assert threads_named() == before
