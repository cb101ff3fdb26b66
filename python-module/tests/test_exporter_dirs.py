"""Model directories as exporters write them, each against an independent ONNX Runtime greedy loop.

The directories (tests/fixtures/exporter_dirs.py) vary one thing each around a small transformer
decoder; they sit under a path with spaces and non-ASCII characters."""
import importlib.util
import json
import pathlib

import pytest

import model_dirs
from frontend_util import load_failure_text

_spec = importlib.util.spec_from_file_location(
    "exporter_dirs", pathlib.Path(__file__).resolve().parents[2] / "tests" / "fixtures" / "exporter_dirs.py")
exporter_dirs = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(exporter_dirs)

CONTEXT = exporter_dirs.CONTEXT
PROMPT = "the model generate attention cache"


@pytest.fixture(scope="session")
def vt():
    return pytest.importorskip("_vantro")


@pytest.fixture(scope="session")
def exported(tmp_path_factory):
    """Writes a variant once per session: exported(name) -> its directory."""
    root = tmp_path_factory.mktemp("exports") / "exported models ünïcødé"
    written = {}

    def write(name):
        if name not in written:
            written[name] = exporter_dirs.write_variant(root, name, f"{name} dir")
        return written[name]

    return write


@pytest.fixture(scope="session")
def engines(vt, exported):
    opened = {}

    def open_engine(name):
        if name not in opened:
            opened[name] = vt.Engine.from_dir(str(exported(name)))
        return opened[name]

    return open_engine


def reference_greedy(model_dir, prompt, max_new, context=CONTEXT, stop_ids=None):
    return model_dirs.reference_greedy(model_dir, prompt, max_new, context, stop_ids)


GRAPH_VARIANTS = ["plain", "external-data", "renamed-external-data", "float16-logits", "float16-kv",
                  "int32-mask-positions", "no-position-ids", "gqa-shared-buffer", "concat-shared-buffer",
                  "eos-list", "no-pad-no-context", "side-files", "metaspace", "package", "int32-package"]


@pytest.mark.parametrize("name", GRAPH_VARIANTS)
def test_greedy_ids_equal_the_onnxruntime_loop(engines, exported, name):
    engine = engines(name)
    prompt_ids = engine.tokenize(PROMPT)
    for max_new in (12, CONTEXT):
        want, finish = reference_greedy(exported(name), prompt_ids, max_new)
        result = engine.generate(PROMPT, max_tokens=max_new)
        assert (result.token_ids, result.finish_reason) == (want, finish)
        assert engine.tokenize(PROMPT + result.text)[:len(prompt_ids)] == prompt_ids


SHARED_BUFFER = "decode_path: past-present kv=shared-buffer (fixed capacity, capture-eligible) max_len=48 "
REBINDING = "decode_path: past-present kv=zero-copy-rebind (growing past, capture-ineligible) "

# (graph, the KV group's declared aliasing, the decode path the load announces): the concatenating
# graph's present outgrows any fixed-capacity buffer, so only GroupQueryAttention gets one.
ALIASING = [
    ("gqa-package", "permitted", SHARED_BUFFER),
    ("gqa-package", "required", SHARED_BUFFER),
    ("gqa-package", "forbidden", REBINDING),
    ("package", "permitted", REBINDING),
]


def _declare_aliasing(aliasing):
    def change(document):
        document["pipeline"]["workflow"]["serving"]["state_service"]["groups"]["decoder_kv"]["aliasing"] = aliasing
    return lambda d: model_dirs.edit_json(d / "inference_metadata.json", change)


@pytest.mark.parametrize("name, aliasing, path", ALIASING, ids=[f"{a[0]}-{a[1]}" for a in ALIASING])
@pytest.mark.parametrize("min_bucket", [None, "16"], ids=["one bucket", "growing"])
def test_the_declared_kv_aliasing_picks_the_path_and_ids_equal_the_onnxruntime_loop(
        vt, exported, tmp_path, capfd, monkeypatch, name, aliasing, path, min_bucket):
    # A smallest capacity bucket of 16 makes the shared buffers grow twice within the context.
    if min_bucket:
        monkeypatch.setenv("VANTRO_KV_MIN_BUCKET", min_bucket)
    directory = _copy(exported, tmp_path, name, _declare_aliasing(aliasing))
    capfd.readouterr()
    engine = vt.Engine.from_dir(str(directory))
    assert path in capfd.readouterr().err
    prompt_ids = engine.tokenize(PROMPT)
    for max_new in (12, CONTEXT):
        want, finish = reference_greedy(directory, prompt_ids, max_new)
        result = engine.generate(PROMPT, max_tokens=max_new)
        assert (result.token_ids, result.finish_reason) == (want, finish)


def test_required_aliasing_on_a_graph_that_cannot_alias_is_refused(vt, exported, tmp_path):
    directory = _copy(exported, tmp_path, "package", _declare_aliasing("required"))
    with pytest.raises(ValueError) as failure:
        vt.Engine.from_dir(str(directory))
    assert ("aliasing is 'required', but this deployment cannot alias present onto past: execution-provider "
            "fixed-capacity present binding is unavailable, and the resolved KV capacity is 48.") in str(failure.value)


def _copy(exported, tmp_path, name, edit):
    return model_dirs.copy_dir(exported(name), tmp_path / f"{name} copy é", edit)


def _set_eos(ids):
    return lambda d: model_dirs.edit_json(d / "genai_config.json", lambda v: v["model"].update(eos_token_id=ids))


def _declare_eos(ids):
    return lambda d: model_dirs.edit_json(d / "inference_metadata.json",
                                lambda v: v["package"]["tokenizer"]["special_tokens"].update(eos_token_id=ids))


# The end ids a directory declares, given the generated ids; one of them is the fifth generated id.
EOS_FORMS = [
    ("genai_config number", "eos-list", lambda full: _set_eos(full[4])),
    ("genai_config list", "eos-list", lambda full: _set_eos([max(full) + 1, full[4]])),
    ("package list", "package", lambda full: _declare_eos([max(full) + 1, full[4]])),
]


@pytest.mark.parametrize("form, name, declare", EOS_FORMS, ids=[f[0] for f in EOS_FORMS])
def test_every_declared_end_token_ends_generation(vt, engines, exported, tmp_path, form, name, declare):
    full = engines(name).generate(PROMPT, max_tokens=12).token_ids
    cut = full.index(full[4])
    engine = vt.Engine.from_dir(str(_copy(exported, tmp_path, name, declare(full))))
    result = engine.generate(PROMPT, max_tokens=12)
    assert (result.token_ids, result.finish_reason) == (full[:cut + 1], "eos_token")


def test_streamed_pieces_seeds_and_a_stop_across_two_tokens(engines):
    engine = engines("side-files")
    events = []
    full = engine.generate_stream(PROMPT, lambda text, token, finish: events.append((text, token, finish)),
                                  max_tokens=16)
    assert [e[1] for e in events] == full.token_ids
    assert "".join(e[0] for e in events) == full.text
    # A stop text made of the end of one token's text and the whole text of the next.
    pieces = [e[0] for e in events]
    i = next(i for i in range(1, len(pieces) - 1) if pieces[i] and pieces[i + 1]
             and (pieces[i][-1] + pieces[i + 1]) not in "".join(pieces[:i + 1]))
    stop = pieces[i][-1] + pieces[i + 1]
    result = engine.generate(PROMPT, max_tokens=16, stop=["never in the text", stop])
    assert (result.token_ids, result.finish_reason) == (full.token_ids[:i + 2], "stop_sequence:1")
    draw = lambda seed: engine.generate(PROMPT, max_tokens=16, temperature=2.0, top_k=1000, seed=seed).token_ids
    first = draw(3)
    assert draw(3) == first
    assert any(draw(seed) != first for seed in (4, 5, 6))


def _special_ids(model_dir):
    return {t["content"]: t["id"] for t in json.loads((model_dir / "tokenizer.json").read_text())["added_tokens"]}


def _vocab(model_dir):
    return json.loads((model_dir / "tokenizer.json").read_text(encoding="utf-8"))["model"]["vocab"]


TOKENIZE_CASES = [
    ("side-files", "<|im_start|>the model<|im_end|>",
     lambda d: [_special_ids(d)["<|im_start|>"], _vocab(d)["the"], _vocab(d)["\u0120model"],
                _special_ids(d)["<|im_end|>"]]),
    ("metaspace", "hello world", lambda d: [_vocab(d)["\u2581hello"], _vocab(d)["\u2581world"]]),
    ("metaspace", "hello é", lambda d: [_vocab(d)["\u2581hello"], _vocab(d)["\u2581"], _vocab(d)["<0xC3>"],
                                        _vocab(d)["<0xA9>"]]),
]


@pytest.mark.parametrize("name, text, want", TOKENIZE_CASES, ids=[f"{c[0]}-{c[1]}" for c in TOKENIZE_CASES])
def test_tokenizer_styles_encode_as_exporters_expect(engines, exported, name, text, want):
    assert engines(name).tokenize(text) == want(exported(name))


def metaspace_text(tokens):
    """The tokenizer's decoder chain: the marker becomes a blank; a run of <0xNN> tokens becomes its bytes
    read as UTF-8, or one U+FFFD per token when they are not valid UTF-8; then the pieces join and one
    leading blank goes."""
    pieces, run = [], []
    for token in tokens + [None]:
        if token is not None and len(token) == 6 and token.startswith("<0x") and token.endswith(">"):
            run.append(int(token[3:5], 16))
            continue
        if run:
            try:
                pieces.append(bytes(run).decode("utf-8"))
            except UnicodeDecodeError:
                pieces.append("\ufffd" * len(run))
            run = []
        if token is not None:
            pieces.append(token.replace("\u2581", " "))
    text = "".join(pieces)
    return text[1:] if text.startswith(" ") else text


def test_a_metaspace_tokenizer_decodes_generated_byte_tokens(engines, exported):
    engine = engines("metaspace")
    by_id = {i: t for t, i in _vocab(exported("metaspace")).items()}
    assert engine.tokenize("hello é world") != []
    for prompt in ("hello é world", "the cache model", "token a b c"):
        result = engine.generate(prompt, max_tokens=24)
        assert result.text == metaspace_text([by_id[i] for i in result.token_ids if i > 2])


def _drop_inputs(*names):
    return lambda d: model_dirs.edit_json(d / "genai_config.json",
                                lambda v: [v["model"]["decoder"]["inputs"].pop(n) for n in names])


REFUSED = [
    ("graph input genai_config does not name", "plain", _drop_inputs("attention_mask"),
     "workflow invocation of 'decoder' is missing input port 'attention_mask'; name the graph input under "
     "model.decoder.inputs in genai_config.json"),
    ("no decoder inputs named at all", "no-position-ids", lambda d: model_dirs.edit_json(
        d / "genai_config.json", lambda v: v["model"]["decoder"].pop("inputs")),
     "workflow invocation of 'decoder' is missing input port 'attention_mask'; name the graph input under "
     "model.decoder.inputs in genai_config.json"),
]


@pytest.mark.parametrize("case, name, edit, reason", REFUSED, ids=[r[0] for r in REFUSED])
def test_directories_the_decoder_cannot_run_are_refused_at_load(vt, exported, tmp_path, case, name, edit, reason):
    target = _copy(exported, tmp_path, name, edit)
    with pytest.raises(ValueError) as raised:
        vt.Engine.from_dir(str(target))
    assert str(raised.value) == load_failure_text(target, reason)


# One directory per tokenizer style: byte-level BPE, byte-level BPE with chat specials, Metaspace BPE
# with byte fallback (whose decoder drops the leading blank of the first token it decodes).
# A byte-fallback run that is not UTF-8 decodes whole to one U+FFFD per byte token (even its ASCII
# bytes), so the stream holds a run back until it ends.
TOKENIZER_STYLES = ["plain", "side-files", "metaspace"]


@pytest.mark.parametrize("name", TOKENIZER_STYLES)
def test_streamed_pieces_join_to_the_result_text(engines, name):
    # Draws at a high temperature reach byte tokens and characters split over them.
    engine = engines(name)
    calls = [{"max_tokens": 24}] + [{"max_tokens": 24, "temperature": 3.0, "top_k": 1000, "seed": s}
                                    for s in range(8)]
    for prompt in (PROMPT, "hello é world"):
        for kwargs in calls:
            events = []
            result = engine.generate_stream(prompt, lambda text, token, finish: events.append((text, token, finish)),
                                            **kwargs)
            assert [e[1] for e in events] == result.token_ids
            assert "".join(e[0] for e in events) == result.text, (prompt, kwargs)
            assert [e[2] for e in events] == [None] * (len(events) - 1) + [result.finish_reason]


@pytest.mark.parametrize("name", ["side-files", "metaspace"])
def test_a_stop_text_ending_inside_a_token_ends_generation_there(engines, name):
    engine = engines(name)
    events = []
    full = engine.generate_stream(PROMPT, lambda text, token, finish: events.append(text), max_tokens=24)
    pieces = events
    # The last character of one piece and the first of the next, longer one: the stop ends inside it.
    i = next(i for i in range(1, len(pieces)) if pieces[i - 1] and len(pieces[i]) > 1
             and (pieces[i - 1][-1] + pieces[i][0]) not in "".join(pieces[:i]) + pieces[i][1:])
    stop = pieces[i - 1][-1] + pieces[i][0]
    result = engine.generate(PROMPT, max_tokens=24, stop=["never in the text", stop])
    assert (result.token_ids, result.finish_reason) == (full.token_ids[:i + 1], "stop_sequence:1")
    assert result.text == "".join(pieces[:i + 1])
