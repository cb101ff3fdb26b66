"""An engine of the shipped module across os.fork() and at interpreter exit."""
import gc
import json
import multiprocessing
import os
import signal
import subprocess
import sys
import textwrap

import pytest

import model_dirs

OWNER_GONE = "vantro Engine owner thread stopped unexpectedly; create a new Engine instance"
PROMPT = "two three"


@pytest.fixture(scope="module")
def vt():
    return pytest.importorskip("_vantro")


def module_env(vt):
    """The environment of a child interpreter that imports the module under test."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.dirname(vt.__file__), env.get("PYTHONPATH")]))
    return env


def open_used_engine(vt, fixtures_dir):
    engine = vt.Engine.from_dir(str(fixtures_dir / "tiny-kv"))
    return engine, engine.generate(PROMPT, max_tokens=4).token_ids


def inherited_calls(engine):
    """What each method of an engine inherited through fork() gives: its error text, or "returned"."""
    outcomes = []
    for call in (lambda: engine.generate(PROMPT, max_tokens=4),
                 lambda: engine.generate_stream(PROMPT, lambda text, token_id, finish: None, max_tokens=4),
                 lambda: engine.tokenize(PROMPT)):
        try:
            call()
            outcomes.append("returned")
        except RuntimeError as error:
            outcomes.append(str(error))
    return outcomes


def test_a_forked_child_finds_the_owner_gone_and_the_parent_keeps_its_engine(vt, fixtures_dir):
    engine, first = open_used_engine(vt, fixtures_dir)
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            signal.alarm(60)  # a child that waits instead is ended by the alarm, which the parent sees
            os.close(read_end)
            outcomes = inherited_calls(engine)
            del engine  # releasing it in the child neither joins nor waits
            gc.collect()
            os.write(write_end, "\n".join(outcomes).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        reported = pipe.read().decode()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert reported.split("\n") == [OWNER_GONE] * 3
    assert engine.generate(PROMPT, max_tokens=4).token_ids == first


def report_inherited_calls(engine, results):
    results.put(inherited_calls(engine))


def test_a_multiprocessing_fork_child_finds_the_owner_gone(vt, fixtures_dir):
    engine, first = open_used_engine(vt, fixtures_dir)
    context = multiprocessing.get_context("fork")
    results = context.SimpleQueue()
    child = context.Process(target=report_inherited_calls, args=(engine, results))
    child.start()
    child.join(60)
    if child.exitcode is None:
        child.kill()
    assert child.exitcode == 0
    assert results.get() == [OWNER_GONE] * 3
    assert engine.generate(PROMPT, max_tokens=4).token_ids == first


# The main thread returns while a daemon thread is inside generate or generate_stream.
EXIT_DURING_CALLS = textwrap.dedent("""
    import sys
    import threading

    import _vantro

    engine = _vantro.Engine.from_dir(sys.argv[1])
    streamed = threading.Event()

    def keep_calling():
        while True:
            engine.generate("two three", max_tokens=16)
            engine.generate_stream("two three", lambda text, token_id, finish: streamed.set(), max_tokens=16)

    threading.Thread(target=keep_calling, daemon=True).start()
    streamed.wait()
""")


def test_the_interpreter_exits_cleanly_while_a_daemon_thread_is_inside_a_call(vt, fixtures_dir, tmp_path):
    script = tmp_path / "exit_during_calls.py"
    script.write_text(EXIT_DURING_CALLS)
    failures = []
    for _ in range(20):
        done = subprocess.run([sys.executable, str(script), str(fixtures_dir / "tiny-kv")], env=module_env(vt),
                              capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            failures.append((done.returncode, done.stderr[-1000:]))
    assert failures == []


# The parent loads an engine, generates, forks once per case and waits for each child (at most 20
# seconds, then it kills it, and a child its grandchild after 5); each child ends in its own way, the
# parent reports the statuses and generates again. Children leave output in their buffers: Python's
# (print) and C's (printf).
FORKED_CHILDREN = textwrap.dedent("""
    import atexit
    import ctypes
    import json
    import os
    import sys
    import time

    import _vantro

    model_dir, cases = sys.argv[1], json.loads(sys.argv[2])
    engine = _vantro.Engine.from_dir(model_dir)
    first = engine.generate("two three", max_tokens=4).token_ids
    libc = ctypes.CDLL(None)


    def wait_for(pid, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.01)
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        return "hung"


    def do(name, work):
        global own
        if work == "inherited":
            try:
                engine.tokenize("two three")
            except RuntimeError as error:
                print(f"{name}: {error}")
        elif work == "new engine":
            own = _vantro.Engine.from_dir(model_dir)  # kept until the child ends
            print(f"{name}: new engine generated {len(own.generate('two three', max_tokens=4).token_ids)}")
        elif work == "grandchild":
            sys.stdout.flush()
            libc.fflush(None)
            pid = os.fork()
            if pid == 0:
                return "grandchild"
            print(f"{name}: grandchild {wait_for(pid, 5)}")
        return "child"


    def end(name, ending):
        if ending.startswith("exit "):
            sys.exit(int(ending[5:]))
        if ending == "raise":
            raise LookupError(f"{name} failed")
        # "return": the child runs off the end of the script


    statuses = {}
    for name, work, ending in cases:
        pid = os.fork()
        if pid == 0:
            atexit.register(print, f"{name}: atexit ran")
            libc.printf(f"{name}: printf\\n".encode())
            print(f"{name}: print")
            role = do(name, work)
            end(f"{name} {role}", ending if role == "grandchild" or work != "grandchild" else "return")
            break
        statuses[name] = wait_for(pid, 20)
    else:
        same = engine.generate("two three", max_tokens=4).token_ids == first
        print(json.dumps({"statuses": statuses, "parent generates as before": same}))
""")

# name, what the child does with vantro, how it (or its grandchild) ends, its expected status
FORK_CASES = [
    ("quiet", "nothing", "exit 3", 3),
    ("returns", "nothing", "return", 0),
    ("raises", "inherited", "raise", 1),
    ("new", "new engine", "exit 5", 5),
    ("new-returns", "new engine", "return", 0),
    ("nested", "grandchild", "exit 4", 0),
]


def test_a_forked_child_ends_normally_with_its_status_and_its_output(vt, fixtures_dir, tmp_path):
    script = tmp_path / "forked_children.py"
    script.write_text(FORKED_CHILDREN)
    cases = json.dumps([case[:3] for case in FORK_CASES])
    done = subprocess.run([sys.executable, str(script), str(fixtures_dir / "tiny-kv"), cases], env=module_env(vt),
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    lines = done.stdout.splitlines()
    report = json.loads(lines[-1])
    assert report == {"statuses": {name: status for name, _, _, status in FORK_CASES},
                      "parent generates as before": True}
    for name, work, ending, _ in FORK_CASES:
        expected = [f"{name}: printf", f"{name}: print", f"{name}: atexit ran"]
        if work == "inherited":
            expected.append(f"{name}: {OWNER_GONE}")
        if work == "new engine":
            expected.append(f"{name}: new engine generated 4")
        if work == "grandchild":
            expected += [f"{name}: grandchild 4", f"{name}: atexit ran"]
        assert sorted(line for line in lines if line.startswith(f"{name}: ")) == sorted(expected), name
    assert "LookupError: raises child failed" in done.stderr


# The parent opens an engine from argv[1] (a model, or a directory that fails to load) and forks two
# children that register a C exit handler, on_exit's raise(status), which ends a child by that signal
# if it runs: one exits with status 15, the other runs off the end of the script (status 0, raise(0)
# does nothing). A child that hangs at exit is ended by its alarm. The parent prints the statuses.
FORK_AFTER_FROM_DIR = textwrap.dedent("""
    import ctypes
    import json
    import os
    import signal
    import sys

    import _vantro

    try:
        engine = _vantro.Engine.from_dir(sys.argv[1])
    except (FileNotFoundError, ValueError):
        engine = None
    statuses = []
    for status in (15, None):
        pid = os.fork()
        if pid == 0:
            signal.alarm(20)
            libc = ctypes.CDLL(None)
            libc.on_exit(ctypes.cast(getattr(libc, "raise"), ctypes.c_void_p), None)
            if status is not None:
                sys.exit(status)
            break
        _, wait_status = os.waitpid(pid, 0)
        statuses.append(os.waitstatus_to_exitcode(wait_status))
    else:
        print(json.dumps(statuses))
""")


def _tiny_kv(edit=lambda d: None):
    return lambda fixtures_dir, target: model_dirs.copy_dir(fixtures_dir / "tiny-kv", target, edit)


def _empty(fixtures_dir, target):
    target.mkdir()
    return target


# name, the directory from_dir opens (written at `target`, which stays absent for a missing path),
# whether ONNX Runtime started in the parent: an engine opened, or a load that failed after it
FORK_AFTER_LOADS = [
    ("engine opened", _tiny_kv(), True),
    ("missing path", lambda fixtures_dir, target: target, False),
    ("empty directory", _empty, False),
    ("graph not ONNX", _tiny_kv(lambda d: (d / "model.onnx").write_bytes(b"not an ONNX graph")), False),
    ("broken tokenizer.json", _tiny_kv(lambda d: (d / "tokenizer.json").write_text("{")), True),
    ("port the graph lacks",
     _tiny_kv(lambda d: model_dirs.edit_json(d / "genai_config.json",
                                             lambda v: v["model"]["decoder"]["inputs"].update(position_ids="positions"))),
     True),
]


# Once ONNX Runtime has started, its threads stay in the parent and its static destructors would
# wait for them in a child: the children end with their status, without their C exit handlers.
# Before, every exit handler runs. The parent itself exits as usual either way.
@pytest.mark.parametrize("directory, runtime_started", [case[1:] for case in FORK_AFTER_LOADS],
                         ids=[case[0] for case in FORK_AFTER_LOADS])
def test_a_forked_child_skips_c_exit_handlers_only_once_onnx_runtime_started(vt, fixtures_dir, tmp_path, directory,
                                                                            runtime_started):
    script = tmp_path / "fork_after_from_dir.py"
    script.write_text(FORK_AFTER_FROM_DIR)
    model_dir = directory(fixtures_dir, tmp_path / "model")
    done = subprocess.run([sys.executable, str(script), str(model_dir)], env=module_env(vt), capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout.splitlines()[-1]) == [15 if runtime_started else -signal.SIGTERM, 0]


# Daemon threads keep their engines computing (calls of `max_tokens`, back to back) when the main
# thread ends, `delay` seconds after the first call began.
EXIT_MID_COMPUTATION = textwrap.dedent("""
    import sys
    import threading
    import time

    import _vantro

    model_dir, call, engines, max_tokens = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    delay, status = float(sys.argv[5]), int(sys.argv[6])
    started = threading.Semaphore(0)


    def keep_computing(engine):
        started.release()
        while True:
            if call == "generate":
                engine.generate("two three", max_tokens=max_tokens)
            else:
                engine.generate_stream("two three", lambda text, token_id, finish: None, max_tokens=max_tokens)


    for engine in [_vantro.Engine.from_dir(model_dir) for _ in range(engines)]:
        threading.Thread(target=keep_computing, args=(engine,), daemon=True).start()
    for _ in range(engines):
        started.acquire()
    time.sleep(delay)
    if status:
        sys.exit(status)
""")


# call, engines, the status the main thread asks for (0: it returns)
EXIT_SHAPES = [("generate", 1, 0), ("generate_stream", 1, 0), ("generate_stream", 2, 3)]


@pytest.mark.parametrize("call, engines, status", EXIT_SHAPES)
def test_the_process_exits_as_asked_while_daemon_threads_compute(vt, fixtures_dir, tmp_path, call, engines, status):
    script = tmp_path / "exit_mid_computation.py"
    script.write_text(EXIT_MID_COMPUTATION)
    failures = []
    for delay in (0.0, 0.03, 0.07, 0.11, 0.15, 0.2):
        # Calls run to the end of the context, a few hundred steps.
        done = subprocess.run([sys.executable, str(script), str(fixtures_dir / "tiny-transformer"), call,
                               str(engines), "4096", str(delay), str(status)],
                              env=module_env(vt), capture_output=True, text=True, timeout=120)
        if done.returncode != status:
            failures.append((delay, done.returncode, done.stderr[-1000:]))
    assert failures == []
