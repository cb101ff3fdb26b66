"""Calls through the owner thread, driven by the scripted test engine."""
import math
import os
import queue
import threading

import pytest

from frontend_util import threads_named

BUSY = ("engine is in use by another thread \u2014 vantro Engine is not re-entrant; serialize calls or use one "
        "Engine per thread")
OWNER_GONE = "vantro Engine owner thread stopped unexpectedly; create a new Engine instance"
TEXT_TOKENS = ["token 11 Hel", "token 12 lo", "finish eos_token"]


def generation_failed(inner):
    return (f"text generation failed: {inner}. Verify the prompt fits the model context, generation parameters "
            "are valid, and the model directory contains matching ONNX graphs, metadata/config, and tokenizer "
            "files.")


# ---- results ------------------------------------------------------------------------------------

def test_generate_builds_a_read_only_result(scripted):
    engine = scripted(TEXT_TOKENS + ["prefix 3"])
    result = engine.generate("hi")
    assert type(result).__name__ == "GenerateResult" and type(result).__module__ == "vantro"
    assert (result.text, result.token_ids, result.finish_reason, result.prefix_cache_hit_len) == (
        "Hello", [11, 12], "eos_token", 3)
    assert repr(result) == 'GenerateResult(text="Hello", token_ids=2, finish_reason="eos_token", prefix_cache_hit_len=3)'
    first, second = result.token_ids, result.token_ids
    assert first == second and first is not second
    first.append(99)
    assert result.token_ids == [11, 12]
    for name in ("text", "token_ids", "finish_reason", "prefix_cache_hit_len"):
        with pytest.raises(AttributeError):
            setattr(result, name, None)
    assert result.text == "Hello" and result.prefix_cache_hit_len == 3


@pytest.mark.parametrize("lines, text, ids, finish, shown", [
    ([], "", [], "max_tokens", 'GenerateResult(text="", token_ids=0, finish_reason="max_tokens", prefix_cache_hit_len=0)'),
    (["token 4294967295 x", "finish stop_sequence:0"], "x", [4294967295], "stop_sequence:0", None),
    (["token 1 a", "finish stop_sequence:2"], "a", [1], "stop_sequence:2", None),
    (["token 1 a", "finish length"], "a", [1], "length", None),
    (["token 1 a", "finish tool_calls"], "a", [1], "tool_calls", None),
    (['token 1 say\\s"hi"\\x0a\\xc3\\xa9t\\x09\\x5c\\x07'], 'say "hi"\n\u00e9t\t\\\x07', [1], "max_tokens",
     'GenerateResult(text="say \\"hi\\"\\n\u00e9t\\t\\\\\\u{7}", token_ids=1, finish_reason="max_tokens", '
     'prefix_cache_hit_len=0)'),
])
def test_result_values_and_repr(scripted, lines, text, ids, finish, shown):
    result = scripted(lines).generate("p")
    assert (result.text, result.token_ids, result.finish_reason) == (text, ids, finish)
    if shown is not None:
        assert repr(result) == shown


# ---- argument conversion and checks -------------------------------------------------------------

PROMPT = "prompt must not be empty; pass text containing at least one model token"
MAX_TOKENS = "max_tokens must be greater than zero; choose the maximum number of new tokens"
TEMPERATURE = "temperature must be finite and non-negative; use 0 for greedy decoding"
TOP_P = "top_p must be finite and between 0 and 1 inclusive"
CALLBACK = "callback must be callable and accept (text, token_id, finish_reason)"

BAD_CALLS = [
    # (method, args, kwargs, exception, message or the argument a TypeError must name)
    ("generate", ("",), {}, ValueError, PROMPT),
    ("generate", ("",), {"max_tokens": 0, "temperature": -1.0}, ValueError, PROMPT),
    ("generate", ("x",), {"max_tokens": 0, "temperature": -1.0}, ValueError, MAX_TOKENS),
    ("generate", ("x",), {"temperature": -1.0, "top_p": 2.0}, ValueError, TEMPERATURE),
    ("generate", ("x",), {"temperature": math.nan}, ValueError, TEMPERATURE),
    ("generate", ("x",), {"temperature": math.inf}, ValueError, TEMPERATURE),
    ("generate", ("x",), {"temperature": 1e39}, ValueError, TEMPERATURE),  # infinite as a 32-bit float
    ("generate", ("x",), {"top_p": 1.0000001}, ValueError, TOP_P),
    ("generate", ("x",), {"top_p": -0.01}, ValueError, TOP_P),
    ("generate", ("x",), {"top_p": math.nan}, ValueError, TOP_P),
    ("generate_stream", ("", 5), {}, TypeError, CALLBACK),  # the callable check comes first
    ("generate_stream", ("x", None), {}, TypeError, CALLBACK),
    ("generate_stream", ("", print), {}, ValueError, PROMPT),
    # conversion failures name the argument, in parameter order
    ("generate", (1,), {"max_tokens": "x"}, TypeError, "argument 'prompt'"),
    ("generate", ("x",), {"max_tokens": "3"}, TypeError, "argument 'max_tokens'"),
    ("generate", ("x",), {"max_tokens": None}, TypeError, "argument 'max_tokens'"),
    ("generate", ("x",), {"max_tokens": 1.5}, TypeError, "argument 'max_tokens'"),
    ("generate", ("x",), {"temperature": "hot", "top_k": "x"}, TypeError, "argument 'temperature'"),
    ("generate", ("x",), {"top_k": "x"}, TypeError, "argument 'top_k'"),
    ("generate", ("x",), {"seed": 1.0}, TypeError, "argument 'seed'"),
    ("generate", ("x",), {"stop": "a"}, TypeError, "argument 'stop'"),
    ("generate", ("x",), {"stop": ["a", 1]}, TypeError, "argument 'stop'"),
    ("generate_stream", ("", 5), {"stop": "a"}, TypeError, "argument 'stop'"),
    ("generate", ("x",), {"max_tokens": -1}, OverflowError, "argument 'max_tokens': must not be negative, got -1"),
    ("generate", ("x",), {"top_k": -5}, OverflowError, "argument 'top_k': must not be negative, got -5"),
    ("generate_stream", ("x", print), {"seed": -(2**70)}, OverflowError,
     f"argument 'seed': must not be negative, got {-(2**70)}"),
    ("generate", ("x",), {"seed": 2**64}, OverflowError,
     "argument 'seed': must be at most 18446744073709551615 (2**64 - 1), got 18446744073709551616"),
    ("generate_stream", ("x", print), {"max_tokens": 2**64, "seed": 2**64}, OverflowError,
     "argument 'max_tokens': must be at most 18446744073709551615 (2**64 - 1), got 18446744073709551616"),
    ("generate", ("x",), {"top_k": 10**5000}, OverflowError,
     "argument 'top_k': must be at most 18446744073709551615 (2**64 - 1)"),  # too long to show
    ("generate", ("x", 5), {}, TypeError, None),  # max_tokens is keyword-only
    ("generate", (), {}, TypeError, None),
    ("generate", ("x",), {"prompt": "y"}, TypeError, None),
    ("generate", ("x",), {"temp": 1.0}, TypeError, None),
    ("tokenize", (5,), {}, TypeError, "argument 'text'"),
    ("tokenize", (), {}, TypeError, None),
]


def test_bad_calls_raise_in_check_order(scripted):
    engine = scripted(["token 1 a"])
    for method, args, kwargs, exc, message in BAD_CALLS:
        with pytest.raises(exc) as info:
            getattr(engine, method)(*args, **kwargs)
        assert type(info.value) is exc, (method, args, kwargs)
        if message is not None and message.startswith("argument"):
            assert str(info.value).startswith(message), (method, args, kwargs, str(info.value))
        elif message is not None:
            assert str(info.value) == message, (method, args, kwargs)
    # Nothing reached the engine, and it is still usable.
    assert engine.generate("x").text == "a"


@pytest.mark.parametrize("kwargs, shown", [
    ({}, "greedy=true temperature=1 top_p=1 top_k=0 seed=None max_new_tokens=128 stop=[]"),
    ({"temperature": 0.0, "top_p": 0.5, "seed": 4}, "greedy=true temperature=0 top_p=0.5 top_k=0 seed=4"),
    ({"temperature": -0.0}, "greedy=true temperature=-0 top_p=1"),
    ({"temperature": 0.7}, "greedy=false temperature=0.7 top_p=1"),
    ({"seed": 9}, "greedy=false temperature=1 top_p=1 top_k=0 seed=9"),
    ({"top_k": 0}, "greedy=true temperature=1 top_p=1 top_k=0 seed=None"),
    ({"top_k": 40}, "greedy=false temperature=1 top_p=1 top_k=40 seed=None"),
    ({"top_p": 0.0}, "greedy=false temperature=1 top_p=0 top_k=0"),
    ({"top_p": 1}, "greedy=false temperature=1 top_p=1 top_k=0"),
    ({"max_tokens": 5, "stop": ("a", "b c")}, "max_new_tokens=5 stop=[a|b c]"),
    ({"stop": ["only"]}, "stop=[only]"),
])
def test_options_reach_the_engine(scripted, kwargs, shown):
    result = scripted(["echo_options", "token 1 a"]).generate("x", **kwargs)
    assert shown in result.text


@pytest.mark.parametrize("kwargs, page_size", [({}, 16), ({"page_size": None}, 16), ({"page_size": 64}, 64)])
def test_page_size_reaches_the_engine(scripted, kwargs, page_size):
    assert scripted(["echo_options"], **kwargs).generate("x").prefix_cache_hit_len == page_size


# ---- start-up -----------------------------------------------------------------------------------

@pytest.mark.parametrize("lines, inner", [
    (["load fail the model is broken"], "the model is broken"),
    (["load crash"], "Python engine owner panicked during initialization"),
])
def test_failed_start_up_leaves_no_thread(scripted, lines, inner):
    before = threads_named()
    with pytest.raises(ValueError) as info:
        scripted(lines)
    assert str(info.value).startswith("failed to load genai model from \"")
    assert f'": {inner}. Verify the directory contains compatible ONNX graph(s)' in str(info.value)
    assert threads_named() == before


def test_release_waits_for_the_owner_thread(scripted):
    before = threads_named()
    engine = scripted(["release_delay_ms 200", "token 1 a"])
    assert threads_named() == before + 1
    engine.generate("x")
    del engine
    assert threads_named() == before


def test_two_engines_from_one_directory_are_independent(vt, tmp_path):
    (tmp_path / "vantro-test-engine.txt").write_text("token 1 a\ncrash_after 1\n")
    before = threads_named()
    a = vt.Engine.from_dir(tmp_path)
    b = vt.Engine.from_dir(tmp_path)
    assert threads_named() == before + 2
    with pytest.raises(RuntimeError):
        a.generate("x")
    assert b.tokenize("ab") == [97, 98]
    del a, b
    assert threads_named() == before


# ---- failures on the owner thread ---------------------------------------------------------------

def test_generation_failure_leaves_the_engine_usable(scripted):
    engine = scripted(["token 1 a", "token 2 b", "fail_after 1 decoder ran out of room"])
    with pytest.raises(RuntimeError) as info:
        engine.generate("x")
    assert str(info.value) == generation_failed("decoder ran out of room")
    assert engine.tokenize("ab") == [97, 98]


def test_crash_in_a_command_leaves_the_owner_gone_now_and_later(scripted):
    before = threads_named()
    engine = scripted(["token 1 a", "crash_after 0"])
    for call in (lambda: engine.generate("x"), lambda: engine.tokenize("x"),
                 lambda: engine.generate_stream("x", lambda *a: None)):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == OWNER_GONE
    del engine  # releasing after the owner died does not fail
    assert threads_named() == before


def test_tokenize(scripted):
    engine = scripted([])
    assert engine.tokenize("h\u00e9") == [104, 0xC3, 0xA9]
    assert engine.tokenize("") == []
    failing = scripted(["tokenize fail unknown piece"])
    with pytest.raises(ValueError) as info:
        failing.tokenize("x")
    assert str(info.value) == ("failed to tokenize input text: unknown piece. Verify the model directory contains a "
                               "valid tokenizer.json compatible with the loaded model.")


# ---- streaming ----------------------------------------------------------------------------------

def stream(engine, prompt="x", **kwargs):
    events = []
    result = engine.generate_stream(prompt, lambda *args: events.append(args), **kwargs)
    return result, events


def test_stream_events_and_final_result(scripted):
    result, events = stream(scripted(TEXT_TOKENS))
    assert events == [("Hel", 11, None), ("lo", 12, "eos_token")]
    assert result.text == "Hello" and result.token_ids == [11, 12]


@pytest.mark.parametrize("pieces", [
    [b"\xc3", b"\xa9"],                             # one character split over two tokens
    [b"a\xe2", b"\x82", b"\xacb"],                  # a 3-byte character over three tokens
    [b"\xf0\x9f", b"\x98\x80\xf0\x9f\x98", b"\x81"],
    [b"ok\xf0\x9f"],                                # generation ends inside a character
    [b"\xe0\x80", b"\xff", b"x"],                   # invalid bytes
    [b"\xc3", b"x"],                                # an incomplete character cut short by another
])
def test_streamed_texts_concatenate_to_the_final_text(scripted, pieces):
    lines = [f"token {i + 1} " + "".join(f"\\x{b:02x}" for b in piece) for i, piece in enumerate(pieces)]
    result, events = stream(scripted(lines))
    expected = b"".join(pieces).decode("utf-8", "replace")
    assert result.text == expected
    assert "".join(text for text, _, _ in events) == expected
    assert [token for _, token, _ in events] == list(range(1, len(pieces) + 1))
    assert [finish for _, _, finish in events] == [None] * (len(pieces) - 1) + ["max_tokens"]
    if pieces[0] == b"\xc3" and pieces[1] == b"\xa9":
        assert [text for text, _, _ in events] == ["", "\u00e9"]


def test_callback_exception_ends_generation_and_is_reraised_unchanged(scripted):
    engine = scripted(["token 1 a", "token 2 b", "token 3 c"])
    raised = LookupError("mine")
    calls = []

    def callback(text, token_id, finish):
        calls.append(token_id)
        if len(calls) == 2:
            raise raised

    with pytest.raises(LookupError) as info:
        engine.generate_stream("x", callback)
    assert info.value is raised
    assert calls == [1, 2]
    assert engine.generate("x").text == "abc"  # still usable


def test_callback_calling_the_engine_gets_busy(scripted):
    engine = scripted(["token 1 a", "token 2 b"])
    seen = []

    def callback(text, token_id, finish):
        try:
            engine.generate("again")
        except RuntimeError as error:
            seen.append(str(error))

    result = engine.generate_stream("x", callback)
    assert seen == [BUSY, BUSY]
    assert result.text == "ab"

    with pytest.raises(RuntimeError) as info:
        engine.generate_stream("x", lambda *a: engine.tokenize("y"))
    assert str(info.value) == BUSY


def test_two_concurrent_callers_get_exactly_one_busy_error(scripted, tmp_path):
    gate = tmp_path / "gate"
    os.mkfifo(gate)
    engine = scripted([f"gate {gate}", "token 1 a"])
    outcomes = queue.Queue()

    def caller():
        try:
            outcomes.put(("ok", engine.generate("x").text))
        except RuntimeError as error:
            outcomes.put(("error", str(error)))

    threads = [threading.Thread(target=caller) for _ in range(2)]
    for t in threads:
        t.start()
    # The caller that got in waits at the gate (without the interpreter lock); the other fails at once.
    first = outcomes.get(timeout=60)
    with open(gate, "wb") as g:
        g.write(b"x")
    second = outcomes.get(timeout=60)
    for t in threads:
        t.join()
    assert first == ("error", BUSY)
    assert second == ("ok", "a")


class _FsPath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("form", [str, bytes, lambda p: _FsPath(str(p)), lambda p: _FsPath(bytes(p))],
                         ids=["str", "bytes", "PathLike of str", "PathLike of bytes"])
def test_from_dir_takes_the_path_forms_of_the_os_functions(vt, tmp_path, form):
    model_dir = tmp_path / "model é"
    model_dir.mkdir()
    (model_dir / "vantro-test-engine.txt").write_text("token 1 a\n", encoding="utf-8")
    assert vt.Engine.from_dir(form(model_dir)).generate("x").text == "a"
