"""An engine of the shipped module across os.fork() and at interpreter exit."""
import gc
import multiprocessing
import os
import signal
import subprocess
import sys
import textwrap

import pytest

OWNER_GONE = "vantro Engine owner thread stopped unexpectedly; create a new Engine instance"
PROMPT = "two three"


@pytest.fixture(scope="module")
def vt():
    return pytest.importorskip("_vantro")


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
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.dirname(vt.__file__), env.get("PYTHONPATH")]))
    failures = []
    for _ in range(20):
        done = subprocess.run([sys.executable, str(script), str(fixtures_dir / "tiny-kv")], env=env,
                              capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            failures.append((done.returncode, done.stderr[-1000:]))
    assert failures == []
