"""Writes the two tiny model directories with the fixture script into models/ of the working
directory, where the README's example opens them, and generates text from them."""
import importlib.util
import pathlib
import shutil
import tempfile

import _vantro

root = pathlib.Path(__file__).resolve().parent.parent
spec = importlib.util.spec_from_file_location("tiny_models", root / "tests/fixtures/tiny_models.py")
tiny_models = importlib.util.module_from_spec(spec)
spec.loader.exec_module(tiny_models)

models = pathlib.Path("models")
with tempfile.TemporaryDirectory() as tmp:
    tiny_models.write(tmp)
    for name in ("tiny-nokv", "tiny-kv"):
        shutil.copytree(pathlib.Path(tmp) / name, models / name, dirs_exist_ok=True)
for name in ("tiny-nokv", "tiny-kv"):
    engine = _vantro.Engine.from_dir(str(models / name))
    result = engine.generate("two three", max_tokens=12)
    print(f"_vantro {_vantro.__version__} {name}: {result.text!r} ({result.finish_reason})")
