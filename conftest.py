import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent


@pytest.fixture(scope="session")
def fixtures_dir(tmp_path_factory):
    """The generated test fixtures (tests/fixtures/make_fixtures.py), written once per session."""
    out = tmp_path_factory.mktemp("fixtures")
    subprocess.run([sys.executable, str(ROOT / "tests" / "fixtures" / "make_fixtures.py"), str(out)], check=True)
    return out
