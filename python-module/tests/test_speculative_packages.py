"""Speculative packages (a candidate-tree one and a DFlash one) through the shipped module: greedy
speculation gives the target's plain greedy decoding, as the fixture script computed it with ONNX
Runtime's Python API, and seeded sampling repeats itself."""
import json

import pytest

PACKAGES = [("ctree-package", "ctree"), ("dflash-package", "dflash")]


@pytest.fixture(scope="session")
def vt():
    return pytest.importorskip("_vantro")


@pytest.fixture(scope="module")
def expected(fixtures_dir):
    return json.loads((fixtures_dir / "speculative-packages-expected.json").read_text(encoding="utf-8"))


def words(ids):
    return " ".join(f"t{i}" for i in ids)


@pytest.mark.parametrize("name, key", PACKAGES)
def test_greedy_speculation_is_plain_greedy_decoding(vt, fixtures_dir, expected, name, key):
    engine = vt.Engine.from_dir(str(fixtures_dir / name))
    case = expected[key]
    for prompt_name, prompt in case["prompts"].items():
        want = case["greedy"][prompt_name]
        result = engine.generate(words(prompt), max_tokens=case["max_new_tokens"])
        assert (result.token_ids, result.finish_reason) == (want, "max_tokens"), prompt_name
        assert engine.tokenize(result.text) == want
    one = engine.generate(words(case["prompts"]["short"]), max_tokens=1)
    assert one.token_ids == case["greedy"]["short"][:1]


@pytest.mark.parametrize("name, key", PACKAGES)
def test_streams_and_seeded_sampling(vt, fixtures_dir, expected, name, key):
    engine = vt.Engine.from_dir(str(fixtures_dir / name))
    prompt = words(expected[key]["prompts"]["long"])
    events = []
    result = engine.generate_stream(prompt, lambda text, token, finish: events.append((token, finish)), max_tokens=9)
    assert [e[0] for e in events] == result.token_ids == expected[key]["greedy"]["long"][:9]
    assert [e[1] for e in events] == [None] * (len(events) - 1) + [result.finish_reason]
    runs = {seed: engine.generate(prompt, max_tokens=10, temperature=1.0, seed=seed).token_ids for seed in (1, 2, 3)}
    for seed, ids in runs.items():
        assert len(ids) == 10
        assert engine.generate(prompt, max_tokens=10, temperature=1.0, seed=seed).token_ids == ids
