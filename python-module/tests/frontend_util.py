"""Helpers shared by the front end's Python tests."""
import gc
import pathlib


def threads_named(name="vantro-python-e"):
    """Threads of this process whose OS name is `name` (Linux keeps 15 bytes of it).

    Garbage is collected first: an engine that an earlier test left in a reference cycle would
    otherwise stop its owner thread whenever the collector happens to run, in the middle of a
    later test's before/after comparison.
    """
    gc.collect()
    count = 0
    for task in pathlib.Path("/proc/self/task").iterdir():
        try:
            if (task / "comm").read_text().strip() == name:
                count += 1
        except OSError:
            pass
    return count


def load_failure_text(directory, inner):
    """The ValueError text of a model directory that `Engine.from_dir` refuses for `inner`."""
    return (f'failed to load genai model from "{directory}": {inner}. Verify the directory contains compatible '
            "ONNX graph(s), tokenizer.json, and inference_metadata.yaml or genai_config.json.")
