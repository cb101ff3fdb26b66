"""The README's install command and Python examples, and the Pythons the package declares.

The README's first command must name every Debian package the build's CMake requires, its Python
examples must run as written, and the package must declare only the Pythons its one dependency,
onnxruntime 1.29, has wheels for."""
import os
import pathlib
import re
import subprocess
import sys
import tomllib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# onnxruntime 1.29 publishes wheels for CPython 3.11 and later.
OLDEST_ORT_PYTHON = (3, 11)

# What each requirement of a non-test build is satisfied by on Debian 12.
BUILD_NEEDS = {
    "find_package(fmt": "libfmt-dev",
    "find_package(ICU": "libicu-dev",
    "find_package(PNG": "libpng-dev",
    "find_package(JPEG": "libjpeg62-turbo-dev",
    "find_package(Protobuf": "libprotobuf-dev",
    "pkg_check_modules(PCRE2": "libpcre2-dev",
    "pkg_check_modules(YAML": "libyaml-dev",
    "find_package(PkgConfig": "pkg-config",
    "Development.SABIModule": "python3-dev",
}


def first_command():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    return re.search(r"```sh\n(.*)\n", text).group(1)


def test_the_first_command_installs_what_the_build_requires():
    command = first_command()
    installed = set(re.search(r"apt-get install -y ([^&]*)&&", command).group(1).split())
    files = [ROOT / "CMakeLists.txt", *ROOT.glob("*/CMakeLists.txt")]
    cmake = "\n".join(p.read_text(encoding="utf-8") for p in files)
    for call, package in BUILD_NEEDS.items():
        assert call in cmake, call
        assert package in installed, (call, package)
    # Protobuf's compiler runs at build time; Debian 12 refuses `pip install` outside an environment.
    assert "protobuf-compiler" in installed and "python3-venv" in installed
    assert command.index("python3 -m venv") < command.index("pip install")


def test_the_declared_pythons_are_those_onnxruntime_has_wheels_for():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))
    assert "onnxruntime==1.29.*" in project["project"]["dependencies"]
    oldest = ".".join(map(str, OLDEST_ORT_PYTHON))
    assert project["project"]["requires-python"] == f">={oldest}"
    assert project["tool"]["scikit-build"]["wheel"]["py-api"] == "cp" + "".join(map(str, OLDEST_ORT_PYTHON))
    cmake = (ROOT / "python-module" / "CMakeLists.txt").read_text(encoding="utf-8")
    assert f"find_package(Python {oldest} " in cmake and f"USE_SABI {oldest} " in cmake


def test_the_python_examples_run_as_written(tmp_path):
    vt = pytest.importorskip("_vantro")
    blocks = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(encoding="utf-8"), re.S)
    assert blocks
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.dirname(vt.__file__), env.get("PYTHONPATH")]))
    # The first command ends with the example script, run from the clone's folder; it leaves the
    # model directories the examples open from that folder.
    script = re.search(r"&& python (examples/\S+)$", first_command()).group(1)
    done = subprocess.run([sys.executable, str(ROOT / script)], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert [line.split(":")[0] for line in lines] == [f"_vantro {vt.__version__} tiny-nokv",
                                                      f"_vantro {vt.__version__} tiny-kv"], done.stdout
    assert sorted(p.name for p in (tmp_path / "models").iterdir()) == ["tiny-kv", "tiny-nokv"]
    for block in blocks:
        done = subprocess.run([sys.executable, "-c", block], cwd=tmp_path, env=env, capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 0, done.stderr
        assert done.stdout, block
