"""A package whose workflow runs three ONNX components per generated token, end to end through the
shipped module, against the same components run one after another with ONNX Runtime's Python API."""
import numpy as np
import onnxruntime as ort
import pytest

NAME = "workflow-package"


@pytest.fixture(scope="session")
def vt():
    return pytest.importorskip("_vantro")


@pytest.fixture(scope="module")
def engine(vt, fixtures_dir):
    return vt.Engine.from_dir(str(fixtures_dir / NAME))


def reference_greedy(package, prompt, max_new):
    """Each step: embed the whole sequence, score it, pick the last position's best token; the pick
    graph says whether that token ends the generation."""
    sessions = {name: ort.InferenceSession(str(package / f"{name}.onnx"), providers=["CPUExecutionProvider"])
                for name in ("embed", "lm", "pick")}
    sequence, generated = np.array([prompt], dtype=np.int64), []
    while len(generated) < max_new:
        (hidden,) = sessions["embed"].run(None, {"input_ids": sequence})
        (logits,) = sessions["lm"].run(None, {"hidden": hidden})
        outputs = dict(zip([o.name for o in sessions["pick"].get_outputs()],
                           sessions["pick"].run(None, {"logits": logits, "sequence": sequence})))
        generated.append(int(outputs["token"][0, 0]))
        sequence = outputs["next_sequence"]
        if not bool(outputs["active"][0]):
            return generated, "eos_token"
    return generated, "max_tokens"


@pytest.mark.parametrize("prompt, max_tokens", [("w3 w7 w1", 16), ("w4 w9 w13 w2", 6), ("w11", 3), ("w5 w2", 9)])
def test_greedy_ids_equal_the_components_run_in_sequence(engine, fixtures_dir, prompt, max_tokens):
    prompt_ids = engine.tokenize(prompt)
    assert prompt_ids == [int(w[1:]) for w in prompt.split()]
    want, finish = reference_greedy(fixtures_dir / NAME, prompt_ids, max_tokens)
    result = engine.generate(prompt, max_tokens=max_tokens)
    assert (result.token_ids, result.finish_reason) == (want, finish)
    assert engine.tokenize(result.text) == want


def test_streamed_tokens_are_the_result(engine):
    events = []
    result = engine.generate_stream("w11", lambda text, token, finish: events.append((token, finish)), max_tokens=5)
    assert [e[0] for e in events] == result.token_ids
    assert [e[1] for e in events] == [None] * (len(events) - 1) + [result.finish_reason]
