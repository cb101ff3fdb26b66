import importlib
import os
import sys

import pytest


@pytest.fixture(scope="session")
def vt():
    """The front end built over the scripted test engine (never shipped)."""
    where = os.environ.get("VANTRO_TESTING_MODULE_DIR")
    if not where:
        pytest.skip("VANTRO_TESTING_MODULE_DIR does not name the folder holding _vantro_testing")
    if where not in sys.path:
        sys.path.append(where)
    return importlib.import_module("_vantro_testing")


@pytest.fixture
def scripted(vt, tmp_path):
    """Opens a scripted engine: scripted(lines, **from_dir keywords)."""
    count = [0]

    def open_engine(lines, **kwargs):
        count[0] += 1
        model_dir = tmp_path / f"model{count[0]}"
        model_dir.mkdir()
        (model_dir / "vantro-test-engine.txt").write_text("\n".join(lines) + "\n", encoding="utf-8")
        return vt.Engine.from_dir(model_dir, **kwargs)

    return open_engine
