"""Generates a tiny model directory and runs it through _vantro."""
import pathlib
import subprocess
import sys
import tempfile

import _vantro

root = pathlib.Path(__file__).resolve().parent.parent
with tempfile.TemporaryDirectory() as tmp:
    subprocess.run([sys.executable, str(root / "tests/fixtures/make_fixtures.py"), tmp], check=True)
    model_dir = pathlib.Path(tmp) / "tiny-nokv"
    print(f"_vantro {_vantro.__version__}: opening {model_dir}")
    try:
        engine = _vantro.Engine.from_dir(str(model_dir))
    except ValueError as err:
        print(f"cannot load yet: {err}")
        sys.exit(0)
    result = engine.generate("a b", max_tokens=8)
    print(result)
