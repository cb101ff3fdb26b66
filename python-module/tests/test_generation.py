"""Generation end to end through the shipped module, against ONNX Runtime's own Python API.

Each fixture decoder is opened on both roads: its genai_config.json directory and the pipeline
package declaring the same decoder in inference metadata."""
import json
import os

import pytest

import model_dirs
from frontend_util import load_failure_text

EOS = 0
CONTEXT = 64
MODELS = ["tiny-nokv", "tiny-kv", "tiny-nokv-package", "tiny-kv-package"]
KV_MODELS = ["tiny-kv", "tiny-kv-package"]
WORDS = ["<eos>", "<unk>", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven",
         "twelve", "thirteen", "fourteen", "fifteen"]


@pytest.fixture(scope="session")
def vt():
    return pytest.importorskip("_vantro")


@pytest.fixture(scope="session")
def engines(vt, fixtures_dir):
    opened = {}

    def open_engine(name):
        if name not in opened:
            opened[name] = vt.Engine.from_dir(str(fixtures_dir / name))
        return opened[name]

    return open_engine


def words(ids):
    return " ".join(WORDS[i] for i in ids)


def reference_greedy(model_dir, prompt, max_new, context=CONTEXT):
    return model_dirs.reference_greedy(model_dir, prompt, max_new, context)


def model_dir(fixtures_dir, name):
    return fixtures_dir / name


@pytest.mark.parametrize("name", MODELS)
@pytest.mark.parametrize("prompt, max_tokens", [
    ("two three", 24), ("five seven nine", 20), ("twelve", 6), ("two " * 58, 10),
])
def test_greedy_ids_equal_the_onnxruntime_loop(engines, fixtures_dir, name, prompt, max_tokens):
    engine = engines(name)
    prompt_ids = engine.tokenize(prompt)
    assert prompt_ids == [WORDS.index(w) for w in prompt.split()]
    want, finish = reference_greedy(model_dir(fixtures_dir, name), prompt_ids, max_tokens)
    result = engine.generate(prompt, max_tokens=max_tokens)
    assert result.token_ids == want
    assert result.finish_reason == finish
    assert result.text == words(t for t in want if t != EOS)


@pytest.mark.parametrize("name", ["tiny-transformer", "tiny-transformer-package"])
@pytest.mark.parametrize("prompt", ["the model generate attention cache", "weight number sequence " * 12])
def test_transformer_greedy_ids_equal_the_onnxruntime_loop(engines, fixtures_dir, name, prompt):
    engine = engines(name)
    prompt_ids = engine.tokenize(prompt)
    want, finish = reference_greedy(model_dir(fixtures_dir, name), prompt_ids, 24, context=256)
    result = engine.generate(prompt, max_tokens=24)
    assert (result.token_ids, result.finish_reason) == (want, finish)
    streamed = []
    engine.generate_stream(prompt, lambda text, token, finish: streamed.append(text), max_tokens=24)
    assert "".join(streamed) == result.text


def test_the_finish_reasons_each_occur(engines, fixtures_dir):
    # tiny-nokv counts up to the end-of-sequence token; a prompt near the context fills it.
    assert engines("tiny-nokv").generate("twelve", max_tokens=20).finish_reason == "eos_token"
    assert engines("tiny-nokv").generate("two", max_tokens=3).finish_reason == "max_tokens"
    full = engines("tiny-kv").generate("two " * 60, max_tokens=10)
    assert (full.finish_reason, len(full.token_ids)) == ("length", 4)


def _vm_peak():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmPeak:"))


@pytest.mark.parametrize("name", MODELS)
@pytest.mark.parametrize("prompt", ["two three", "two " * 60])
def test_a_max_tokens_past_the_context_gives_what_the_context_allows(engines, name, prompt):
    # The context of 64 ends generation first: nothing is set aside for the tokens it cannot hold.
    engine = engines(name)
    want = engine.generate(prompt, max_tokens=10**6)
    assert len(want.token_ids) <= CONTEXT
    for max_tokens in (2**32, 2**33, 2**63, 2**64 - 1):
        before = _vm_peak()
        got = engine.generate(prompt, max_tokens=max_tokens)
        assert (got.token_ids, got.finish_reason, got.text) == (want.token_ids, want.finish_reason, want.text), max_tokens
        assert _vm_peak() - before < 2**30, f"max_tokens={max_tokens} raised the address-space peak"


@pytest.mark.parametrize("name", MODELS)
def test_streamed_pieces_concatenate_to_the_result(engines, name):
    engine = engines(name)
    events = []
    result = engine.generate_stream("five seven", lambda text, token, finish: events.append((text, token, finish)),
                                    max_tokens=12)
    assert [e[1] for e in events] == result.token_ids
    assert "".join(e[0] for e in events) == result.text == words(t for t in result.token_ids if t != EOS)
    assert [e[2] for e in events] == [None] * (len(events) - 1) + [result.finish_reason]


def test_characters_split_over_byte_tokens_stream_whole(engines):
    # tiny-bytes writes its byte script after any one-token prompt (tests/fixtures/tiny_models.py):
    # lead bytes that form no character, stray continuation bytes, characters split over byte tokens.
    engine = engines("tiny-bytes")
    for max_tokens in range(1, 29):
        events = []
        result = engine.generate_stream("x", lambda text, token, finish: events.append(text), max_tokens=max_tokens)
        assert "".join(events) == result.text, max_tokens
    assert result.text == "\ufffd" * 7 + "你x" + "\ufffd" * 7 + "你x\U0001F600"
    assert events[8:10] == ["", "你"]


GRIN = "\U0001F600"


@pytest.mark.parametrize("stream", [False, True])
@pytest.mark.parametrize("prompt, stop, ids, pieces", [
    # tiny-byte-fallback writes "a", U+1F600 in four byte tokens, "b", then U+1F600 twenty times (80
    # byte tokens), from position n - 1 after a prompt of n tokens (tests/fixtures/tiny_models.py).
    ("a" * 7, GRIN, [243, 162, 155, 131], ["", "", "", GRIN]),
    ("a", "a" + GRIN, [260, 243, 162, 155, 131], ["a", "", "", "", GRIN]),
    # Stops outside the run, as before: the run is held until "b" settles it.
    ("a", "b", [260, 243, 162, 155, 131, 261], ["a", "", "", "", "", GRIN + "b"]),
])
def test_a_stop_text_completed_inside_a_run_of_byte_tokens_ends_there(engines, prompt, stop, ids, pieces, stream):
    engine = engines("tiny-byte-fallback")
    events = []
    if stream:
        result = engine.generate_stream(prompt, lambda text, token, finish: events.append(text), max_tokens=100,
                                        stop=["zz", stop])
        assert events == pieces
    else:
        result = engine.generate(prompt, max_tokens=100, stop=["zz", stop])
    assert (result.token_ids, result.finish_reason, result.text) == (ids, "stop_sequence:1", "".join(pieces))


@pytest.mark.parametrize("name", ["tiny-nokv", "tiny-kv-package"])
def test_stop_sequences_report_their_index(engines, fixtures_dir, name):
    engine = engines(name)
    full = engine.generate("two three", max_tokens=16)
    stop_word = WORDS[full.token_ids[3]]
    result = engine.generate("two three", max_tokens=16, stop=["zzz", stop_word])
    assert result.finish_reason == "stop_sequence:1"
    cut = next(i for i, t in enumerate(full.token_ids) if stop_word in "".join(WORDS[x] for x in full.token_ids[:i + 1]))
    assert result.token_ids == full.token_ids[:cut + 1]


@pytest.mark.parametrize("name", ["tiny-kv", "tiny-nokv-package"])
def test_the_same_seed_draws_the_same_ids(engines, name):
    engine = engines(name)
    draw = lambda seed: engine.generate("two three", max_tokens=24, temperature=1.5, seed=seed).token_ids
    first = draw(7)
    assert draw(7) == first
    assert any(draw(seed) != first for seed in (8, 9, 10))


@pytest.mark.parametrize("name", KV_MODELS)
def test_a_shared_prompt_prefix_is_reported_as_reused(vt, fixtures_dir, name):
    engine = vt.Engine.from_dir(str(fixtures_dir / name))
    first = engine.generate("two five seven", max_tokens=8)
    assert first.prefix_cache_hit_len == 0
    again = engine.generate("two five seven", max_tokens=8)
    assert again.prefix_cache_hit_len == 3 and again.token_ids == first.token_ids
    longer = engine.generate("two five eight", max_tokens=8)
    assert longer.prefix_cache_hit_len == 2


def _copy(fixtures_dir, tmp_path, name, edit):
    return model_dirs.copy_dir(fixtures_dir / name, tmp_path / name, edit)


def _with_defaults(defaults):
    return lambda d: model_dirs.edit_json(d / "inference_metadata.json", lambda v: v["generation"]["defaults"].update(defaults))


def test_package_generation_defaults_lie_under_the_call_values(vt, engines, fixtures_dir, tmp_path):
    plain = engines("tiny-kv-package")
    greedy = plain.generate("two three", max_tokens=24).token_ids
    sampled = [plain.generate("two three", max_tokens=24, seed=s).token_ids for s in (7, 8, 9)]
    assert any(ids != greedy for ids in sampled)  # a seed alone samples at the engine's defaults
    # Sampling with the package's top_k of 1 always draws the greedy token.
    top1 = vt.Engine.from_dir(str(_copy(fixtures_dir, tmp_path, "tiny-kv-package", _with_defaults(
        {"do_sample": True, "top_k": 1}))))
    assert [top1.generate("two three", max_tokens=24, seed=s).token_ids for s in (7, 8, 9)] == [greedy] * 3
    # The call's own top_k replaces the package's.
    assert top1.generate("two three", max_tokens=24, seed=7, top_k=50).token_ids == sampled[0]
    # A package temperature is used unless the call gives its own; 0 from the call means greedy.
    (tmp_path / "hot").mkdir()
    hot = vt.Engine.from_dir(str(_copy(fixtures_dir, tmp_path / "hot", "tiny-kv-package", _with_defaults(
        {"do_sample": True, "temperature": 0.05}))))
    assert hot.generate("two three", max_tokens=24, seed=7, temperature=1.0).token_ids == sampled[0]
    assert hot.generate("two three", max_tokens=24, temperature=0).token_ids == greedy


def _eos_facts(version, listed, directory_eos):
    def edit(d):
        def change(v):
            v["schema_version"] = version
            tokens = v["package"]["tokenizer"]["special_tokens"]
            if listed is not None:
                tokens["eos_token_id"] = listed
            elif version == "v1.2":
                del tokens["eos_token_id"]
            else:  # token facts arrived with 1.2
                del v["package"]["tokenizer"]["special_tokens"]
        model_dirs.edit_json(d / "inference_metadata.json", change)
        if directory_eos is not None:
            (d / "generation_config.json").write_text(json.dumps({"eos_token_id": directory_eos}))
    return edit


# tiny-nokv counts up to its end-of-sequence token (0); which ids stop a request is the package's to say.
@pytest.mark.parametrize("case, version, listed, directory_eos, finish", [
    ("a list", "v1.2", [EOS], None, "eos_token"),
    ("a list wins over the directory", "v1.2", [14], EOS, "eos_token"),
    # A 1.2 generation loop states its ids: without a list the package does not load.
    ("no list at 1.2: refused, whatever the directory says", "v1.2", None, EOS, None),
    ("no list below 1.2: the directory's", "v1.1", None, 14, "eos_token"),
])
def test_the_package_decides_the_end_of_sequence_ids(vt, engines, fixtures_dir, tmp_path, case, version, listed,
                                                     directory_eos, finish):
    name = "tiny-nokv-package"
    plain = engines(name).generate("twelve", max_tokens=20)
    assert plain.finish_reason == "eos_token"
    package = str(_copy(fixtures_dir, tmp_path, name, _eos_facts(version, listed, directory_eos)))
    if finish is None:
        with pytest.raises(ValueError, match="a `generation_eos` workflow loop must declare non-empty "
                                             "`package.tokenizer.special_tokens.eos_token_id`"):
            vt.Engine.from_dir(package)
        return
    result = vt.Engine.from_dir(package).generate("twelve", max_tokens=20)
    assert result.finish_reason == finish, case
    stop = listed[0] if listed else directory_eos
    assert result.token_ids[-1] == stop and stop not in result.token_ids[:-1], case


NO_WORKFLOW = ("{d}: this package declares no pipeline.workflow.\n\nA single decoder is declared exactly like every "
               "other pipeline: a workflow with one ONNX component whose ports carry roles, a state_service group "
               "owning its KV cache, and a generation loop. Packages carrying the retired `model.io` block are no "
               "longer loadable.\n\nConvert the package once, offline:\n    migrate_model_io {d}\n")
NO_DOCUMENT = ("\nNeither genai_config.json nor an inference-metadata document (inference_metadata.yaml, "
               "inference_metadata.yml or inference_metadata.json) is in {d}, so nothing declares the decoder's "
               "workflow: put the genai_config.json that the model's exporter wrote beside its graph into that "
               "directory, or add an inference_metadata.yaml whose pipeline.workflow declares the decoder.")
GRAPH_INPUTS = ('["input_ids", "attention_mask", "position_ids", "past_key_values.0.key", '
                '"past_key_values.0.value", "past_key_values.1.key", "past_key_values.1.value"]')


def _halved(name):
    def edit(d):
        data = (d / name).read_bytes()
        (d / name).write_bytes(data[:len(data) // 2])
    return edit


def _with_byte_order_mark(name):
    def edit(d):
        (d / name).write_bytes(b"\xef\xbb\xbf" + (d / name).read_bytes())
    return edit


def _yaml_metadata(text):
    def edit(d):
        (d / "inference_metadata.json").unlink()
        (d / "inference_metadata.yaml").write_text(text)
    return edit


def _accelerator_variants(d):
    # The directory becomes a package whose every variant names an accelerator's provider.
    files = list(d.iterdir())
    for variant in ("gpu", "npu"):
        (d / variant).mkdir()
        for f in files:
            (d / variant / f.name).write_bytes(f.read_bytes())
    for f in files:
        f.unlink()
    variants = {name: {"variant_directory": name, "ep": ep, "executor_info": {"ort": {"model_file": "model.onnx"}}}
                for name, ep in (("gpu", "CUDAExecutionProvider"), ("npu", "QNNExecutionProvider"))}
    (d / "manifest.json").write_text(json.dumps(
        {"schema_version": "1.0", "components": {"model": {"component_name": "model", "variants": variants}}}))


BOM_REMEDY = "starts with a UTF-8 byte-order mark; save the file as UTF-8 without a byte-order mark"


def _not_a_file(name, make):
    """`name` replaced by what `make(path)` puts there: a directory or a FIFO."""
    def edit(d):
        (d / name).unlink()
        make(d / name)
    return edit


def _external_data(spoil=lambda d: None, location="model.onnx.data"):
    """The decoder's initializer vocab_f (64 bytes) moved into a data file at `location` ("{d}": the
    directory), the directories on its way made, then spoiled by `spoil(directory)`."""
    def edit(d):
        import onnx
        model = onnx.load(str(d / "model.onnx"))
        tensor = next(t for t in model.graph.initializer if t.name == "vocab_f")
        place = location.format(d=d)
        (d / place).parent.mkdir(parents=True, exist_ok=True)
        (d / place).write_bytes(tensor.raw_data)
        entries = {"location": place, "offset": "0", "length": str(len(tensor.raw_data))}
        tensor.ClearField("raw_data")
        tensor.data_location = onnx.TensorProto.EXTERNAL
        for key, value in entries.items():
            tensor.external_data.add(key=key, value=value)
        onnx.save(model, str(d / "model.onnx"))
        spoil(d)
    return edit


def _linked_out_of_the_directory(d):
    outside = d.parent / "outside"
    outside.mkdir()
    (d / "model.onnx.data").rename(outside / "model.onnx.data")
    (d / "model.onnx.data").symlink_to(outside / "model.onnx.data")


def _moved_offset(offset):
    def spoil(d):
        import onnx
        model = onnx.load(str(d / "model.onnx"), load_external_data=False)
        for entry in next(t for t in model.graph.initializer if t.name == "vocab_f").external_data:
            if entry.key == "offset":
                entry.value = str(offset)
        onnx.save(model, str(d / "model.onnx"))
    return spoil


NOT_A_GRAPH = ("Failed to resolve model directory: IO error: no .onnx model found in {d}; {d}/model.onnx is {kind}, "
               "not a regular file")
NO_DOCUMENT_BUT = ("\n{d}/genai_config.json is {kind}, not a regular file, and no inference-metadata document "
                   "(inference_metadata.yaml, inference_metadata.yml or inference_metadata.json) is in {d}, so nothing "
                   "declares the decoder's workflow: put the genai_config.json that the model's exporter wrote beside "
                   "its graph into that directory, or add an inference_metadata.yaml whose pipeline.workflow declares "
                   "the decoder.")
DIRECTORY, FIFO = "a directory", "a FIFO (named pipe)"

BROKEN = [
    ("no tokenizer", "tiny-kv", lambda d: (d / "tokenizer.json").unlink(),
     "Failed to resolve model directory: IO error: tokenizer.json not found in {d}"),
    ("unreadable genai_config", "tiny-kv", lambda d: (d / "genai_config.json").write_text('{"model": '),
     "Failed to convert genai_config.json: failed to parse genai_config.json: EOF while parsing a value at line 1 "
     "column 10"),
    ("no metadata at all", "tiny-kv", lambda d: (d / "genai_config.json").unlink(), NO_WORKFLOW + NO_DOCUMENT),
    ("genai_config.json is a directory", "tiny-kv", _not_a_file("genai_config.json", os.mkdir),
     NO_WORKFLOW + NO_DOCUMENT_BUT.replace("{kind}", DIRECTORY)),
    ("genai_config.json is a FIFO", "tiny-kv", _not_a_file("genai_config.json", os.mkfifo),
     NO_WORKFLOW + NO_DOCUMENT_BUT.replace("{kind}", FIFO)),
    ("decoder graph is a directory", "tiny-kv", _not_a_file("model.onnx", os.mkdir),
     NOT_A_GRAPH.replace("{kind}", DIRECTORY)),
    ("decoder graph is a FIFO", "tiny-kv", _not_a_file("model.onnx", os.mkfifo), NOT_A_GRAPH.replace("{kind}", FIFO)),
    ("external data shorter than its window", "tiny-kv",
     _external_data(lambda d: os.truncate(d / "model.onnx.data", 40)),
     "{d}/model.onnx: weight mmap failed: external initializer vocab_f: window [0, 64) exceeds file "
     "{d}/model.onnx.data (40 bytes)"),
    ("external offset past the end of its file", "tiny-kv", _external_data(_moved_offset(4096)),
     "{d}/model.onnx: weight mmap failed: external initializer vocab_f: window [4096, 4160) exceeds file "
     "{d}/model.onnx.data (64 bytes)"),
    # The exporter's road refuses what ONNX Runtime refuses; a package keeps the loader's own rule.
    ("external data outside the directory", "tiny-kv", _external_data(location="../outside/model.onnx.data"),
     "{d}/model.onnx: external data path rejected (the location resolves outside the model directory): "
     "../outside/model.onnx.data"),
    ("external data linked from outside the directory", "tiny-kv", _external_data(_linked_out_of_the_directory),
     "{d}/model.onnx: external data path rejected (the location resolves outside the model directory): "
     "model.onnx.data"),
    ("external data at an absolute path", "tiny-kv", _external_data(location="{d}/model.onnx.data"),
     "{d}/model.onnx: external data path rejected (absolute paths are not allowed): {d}/model.onnx.data"),
    ("external data through a missing directory's ..", "tiny-kv",
     _external_data(lambda d: (d / "sub").rmdir(), location="sub/../model.onnx.data"),
     "{d}/model.onnx: external data file not found: {d}/sub/../model.onnx.data"),
    ("package external data through ..", "tiny-kv-package", _external_data(location="sub/../model.onnx.data"),
     "{d}/model.onnx: external data path rejected (parent-directory (`..`) traversal is not allowed): "
     "sub/../model.onnx.data"),
    ("empty decoder graph", "tiny-kv", lambda d: (d / "model.onnx").write_bytes(b""),
     "Failed to read decoder graph I/O for KV geometry: ONNX model {d}/model.onnx has no graph (the file is empty)"),
    ("accelerator variants only", "tiny-kv", _accelerator_variants,
     "Failed to resolve model directory: Invalid argument: no variant in component 'model' matches execution provider "
     "'CPUExecutionProvider'; the variants of component 'model' in {d}/manifest.json are 'gpu' "
     "(CUDAExecutionProvider), 'npu' (QNNExecutionProvider): add one whose \"ep\" is \"CPUExecutionProvider\", "
     "or one without \"ep\""),
    ("missing graph input", "tiny-kv",
     lambda d: model_dirs.edit_json(d / "genai_config.json",
                          lambda v: v["model"]["decoder"]["inputs"].update(position_ids="positions")),
     "{d}/model.onnx: io.position_ids_input declares input 'positions' but the graph does not expose it; graph "
     "inputs: " + GRAPH_INPUTS),
    ("validation finding", "tiny-kv-package",
     lambda d: model_dirs.edit_json(d / "inference_metadata.json", lambda v: v.update(schema_version="1.0")),
     "Invalid argument: Invalid inference metadata: this package declares `package.tokenizer.special_tokens`, "
     "which schema version v1.2 introduced, but declares schema_version '1.0' (v1.0); declare schema_version "
     "'v1.2' so an older reader refuses the package as a newer contract rather than reporting `special_tokens` as "
     "an unknown field"),
    ("no pipeline", "tiny-kv-package",
     lambda d: model_dirs.edit_json(d / "inference_metadata.json", lambda v: v.pop("pipeline")),
     "Invalid argument: metadata has no pipeline section"),
    ("truncated decoder graph", "tiny-kv", _halved("model.onnx"),
     "Failed to read decoder graph I/O for KV geometry: {d}/model.onnx: failed to parse ONNX protobuf: failed to "
     "decode Protobuf message: ModelProto.graph: length exceeds the remaining data"),
    ("truncated package metadata", "tiny-kv-package",
     lambda d: (d / "inference_metadata.json").write_text(
         '{"schema_version": "v1.2", "generation": {"defaults": {"do_sample": "tr'),
     "Invalid argument: {d}/inference_metadata.json: Parse error: generation.defaults.do_sample: EOF while parsing "
     "a string at line 1 column 71"),
    ("invalid package metadata", "tiny-kv-package", _yaml_metadata("schema_version: 'v1.2'\npipeline: [\n"),
     "Invalid argument: {d}/inference_metadata.yaml: Parse error: did not find expected node content while parsing "
     "a flow node at line 3 column 1"),
    ("genai_config.json with a byte-order mark", "tiny-kv", _with_byte_order_mark("genai_config.json"),
     "Failed to convert genai_config.json: failed to parse genai_config.json: {d}/genai_config.json " + BOM_REMEDY),
    ("tokenizer.json with a byte-order mark", "tiny-kv-package", _with_byte_order_mark("tokenizer.json"),
     "Failed to load tokenizer: Tokenizer error: {d}/tokenizer.json " + BOM_REMEDY),
    ("inference_metadata.json with a byte-order mark", "tiny-kv-package",
     _with_byte_order_mark("inference_metadata.json"),
     "Invalid argument: {d}/inference_metadata.json: Parse error: expected value at line 1 column 1 (the file "
     + BOM_REMEDY + ")"),
    ("truncated YAML package metadata", "tiny-kv-package",
     _yaml_metadata("schema_version: 'v1.2'\npipeline:\n  workflow:\n    manifest: {}\n    inputs:\n      input_ids:\n"
                    "        contract: {dtype: int64, shape: [batch, sequence]}\n"),
     "Invalid argument: {d}/inference_metadata.yaml: Parse error: pipeline.workflow.inputs.input_ids: "
     "pipeline.workflow.inputs.input_ids: missing field `role` at line 7 column 9"),
    # Below the root the YAML reader writes its own key path after the document's.
    ("out-of-range YAML package metadata", "tiny-kv-package",
     _yaml_metadata("schema_version: 'v1.2'\nmodel:\n  max_sequence_length: -1\n"),
     "Invalid argument: {d}/inference_metadata.yaml: Parse error: model.max_sequence_length: "
     "model.max_sequence_length: invalid value: integer `-1`, expected usize at line 3 column 24"),
]


@pytest.mark.parametrize("case, name, edit, inner", BROKEN, ids=[b[0] for b in BROKEN])
def test_broken_directories_are_refused_with_the_reason(vt, fixtures_dir, tmp_path, case, name, edit, inner):
    target = _copy(fixtures_dir, tmp_path, name, edit)
    with pytest.raises(ValueError) as raised:
        vt.Engine.from_dir(str(target))
    inner = inner.format(d=target)
    assert str(raised.value) == load_failure_text(target, inner)


# Locations that ONNX Runtime's own session loads: `..` steps that stay inside the directory.
@pytest.mark.parametrize("location", ["sub/../model.onnx.data", "../tiny-kv/sub/../model.onnx.data"])
def test_external_data_the_runtime_loads_loads_on_the_exporters_road(vt, fixtures_dir, tmp_path, location):
    target = _copy(fixtures_dir, tmp_path, "tiny-kv", _external_data(location=location))
    engine = vt.Engine.from_dir(str(target))
    want, finish = reference_greedy(target, engine.tokenize("two three"), 12)
    result = engine.generate("two three", max_tokens=12)
    assert (result.token_ids, result.finish_reason) == (want, finish)


def test_an_environment_interpreter_finds_onnxruntime_without_its_variables(vt, fixtures_dir):
    # The environment's own interpreter, run directly (no VIRTUAL_ENV or CONDA_PREFIX), still finds
    # the onnxruntime package on its import path.
    import os
    import subprocess
    import sys

    env = {k: v for k, v in os.environ.items() if k not in ("VIRTUAL_ENV", "CONDA_PREFIX", "VANTRO_ORT_LIB",
                                                            "VANTRO_ORT_LIB_DIR", "LD_LIBRARY_PATH")}
    code = ("import sys, _vantro\n"
            "r = _vantro.Engine.from_dir(sys.argv[1]).generate('two three', max_tokens=3)\n"
            "print(r.token_ids)\n")
    done = subprocess.run([sys.executable, "-c", code, str(fixtures_dir / "tiny-kv")], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert len(eval(done.stdout.strip())) == 3


IGNORED = "expected key=value entries separated by commas"


@pytest.mark.parametrize("env, loads, stderr_lines, error", [
    ({"VANTRO_INTRA_OP_THREADS": "four"}, True,
     ["vantro: Ignoring invalid VANTRO_INTRA_OP_THREADS=four; expected a positive integer"], None),
    ({"VANTRO_ORT_SESSION_OPTIONS": "session.intra_op.allow_spinning=0,spinning"}, True,
     [f"vantro: Ignoring VANTRO_ORT_SESSION_OPTIONS entry 'spinning'; {IGNORED}"], None),
    ({"VANTRO_INTRA_OP_THREADS": "2", "VANTRO_ORT_SESSION_OPTIONS": "session.intra_op.allow_spinning=0"}, True, [],
     None),
    # The cause is placed unchanged: one that ends its own sentence is followed by a second period.
    ({"VANTRO_ORT_LIB": "/nonexistent/libonnxruntime.so"}, False, [],
     "or unset them and ensure the library is discoverable through PATH/LD_LIBRARY_PATH.. Verify the directory"),
], ids=["thread count", "session entry", "valid values", "runtime library"])
def test_process_settings_that_are_not_used_are_named(vt, fixtures_dir, env, loads, stderr_lines, error):
    # Settings are read once per process: a fresh interpreter opens two engines, and a notice comes once.
    import os
    import subprocess
    import sys

    code = ("import sys, _vantro\n"
            "for _ in range(2):\n"
            "    try:\n"
            "        _vantro.Engine.from_dir(sys.argv[1]).generate('two three', max_tokens=2)\n"
            "        print('loaded')\n"
            "    except ValueError as e:\n"
            "        print(str(e))\n")
    done = subprocess.run([sys.executable, "-c", code, str(fixtures_dir / "tiny-kv")],
                          env={**os.environ, **env}, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    outcomes = done.stdout.splitlines()
    if loads:
        assert outcomes == ["loaded", "loaded"], done.stdout
    else:
        assert error in done.stdout, done.stdout
    notices = [line for line in done.stderr.splitlines() if line.startswith("vantro: Ignoring")]
    assert notices == stderr_lines, done.stderr
