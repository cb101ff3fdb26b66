"""Load a model while its model.onnx is rewritten in place, many times over (pytest does not collect
this file; CI does not run it). A thread of this process copies model.onnx over itself the way `cp`
does (truncate, then write) in a loop, while child processes open the directory with
Engine.from_dir again and again. Every load must either succeed or raise ValueError naming
model.onnx; a child that dies by a signal (SIGBUS from a page past the file's new end) is a failure.
The decoder has 4 layers over a 50,257-token vocabulary (about 100 MB), written once into a
temporary folder unless --model names a model directory.

    PYTHONPATH=<folder holding _vantro> python python-module/tests/stress_rewrite.py [--children 8]
        [--loads 10] [--model DIR]

Prints the count of each outcome of the loads and the end of the first failure's stderr.
"""
import argparse
import collections
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "fixtures"))
import transformer_models  # noqa: E402

LOADS = textwrap.dedent("""
    import sys

    import _vantro

    for _ in range(int(sys.argv[2])):
        try:
            _vantro.Engine.from_dir(sys.argv[1])
            print("loaded", flush=True)
        except ValueError as error:
            named = sys.argv[1] + "/model.onnx" in str(error)
            print("ValueError naming model.onnx" if named else "ValueError: " + str(error)[:300], flush=True)
""")


def rewrite(source, target, stop):
    while not stop.is_set():
        with open(source, "rb") as src, open(target, "wb") as dst:  # truncates, then writes
            shutil.copyfileobj(src, dst, 1 << 20)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--children", type=int, default=8, help="child processes, one after another")
    parser.add_argument("--loads", type=int, default=10, help="loads per child")
    parser.add_argument("--model", type=pathlib.Path)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        source = args.model
        if source is None:
            source, _ = transformer_models.write_stress_transformer(pathlib.Path(tmp) / "source")
        model_dir = pathlib.Path(tmp) / "rewritten"
        shutil.copytree(source, model_dir)
        script = pathlib.Path(tmp) / "loads.py"
        script.write_text(LOADS)
        stop = threading.Event()
        writer = threading.Thread(target=rewrite, args=(source / "model.onnx", model_dir / "model.onnx", stop))
        writer.start()
        outcomes, failure = collections.Counter(), ""
        try:
            for _ in range(args.children):
                done = subprocess.run([sys.executable, str(script), str(model_dir), str(args.loads)],
                                      capture_output=True, text=True, timeout=600)
                outcomes.update(done.stdout.splitlines())
                if done.returncode != 0:
                    outcomes[f"child ended with status {done.returncode}"] += 1
                    failure = failure or done.stderr[-3000:]
        finally:
            stop.set()
            writer.join()
        for outcome, count in sorted(outcomes.items()):
            print(f"{count:5d}  {outcome}")
        if failure:
            print("first failure:\n" + failure)
        return 1 if failure or any(o.startswith(("child", "ValueError:")) for o in outcomes) else 0


if __name__ == "__main__":
    sys.exit(main())
