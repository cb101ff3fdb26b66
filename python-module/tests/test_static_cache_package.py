"""A decoder package whose graph writes its own fixed-capacity KV cache, through the shipped module:
greedy ids equal the ONNX Runtime loop the fixture script ran over the same graph, and generation
ends at the cache's capacity."""
import json

import pytest

# The tiny word-level tokenizer's words, by id.
WORDS = ["<eos>", "<unk>", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
         "eleven", "twelve", "thirteen", "fourteen", "fifteen"]
CAPACITY = 32


@pytest.fixture(scope="session")
def vt():
    return pytest.importorskip("_vantro")


@pytest.fixture(scope="module")
def package(fixtures_dir):
    return fixtures_dir / "static-cache-package"


@pytest.fixture(scope="module")
def expected(package):
    return json.loads((package / "expected.json").read_text(encoding="utf-8"))


def text(ids):
    return " ".join(WORDS[i] for i in ids)


def test_greedy_ids_equal_the_onnxruntime_loop(vt, package, expected):
    engine = vt.Engine.from_dir(str(package))
    for prompt, want in zip(expected["prompts"], expected["greedy"]):
        assert engine.tokenize(text(prompt)) == prompt
        result = engine.generate(text(prompt), max_tokens=expected["max_new_tokens"])
        assert (result.token_ids, result.finish_reason) == (want, "max_tokens"), prompt


def test_generation_ends_at_the_cache_capacity(vt, package, expected):
    engine = vt.Engine.from_dir(str(package))
    prompt = expected["prompts"][1]
    result = engine.generate(text(prompt), max_tokens=100)
    assert result.finish_reason == "length"
    assert len(prompt) + len(result.token_ids) == CAPACITY
    assert result.token_ids[:expected["max_new_tokens"]] == expected["greedy"][1]
