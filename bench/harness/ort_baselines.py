"""Baselines the engine's benches measure against: plain ONNX Runtime loops over the same graph."""
import numpy as np


def greedy_ids(sess, prompt, steps, kv_heads, head_dim, past_names=None):
    """Greedy decoding with onnxruntime and numpy over past/present KV: prefill, then one token per
    run. Returns the new ids."""
    if past_names is None:
        past_names = [i.name for i in sess.get_inputs() if i.name.startswith("past_key_values")]
    present = [n.replace("past_key_values", "present") for n in past_names]
    past = {n: np.zeros((1, kv_heads, 0, head_dim), dtype=np.float32) for n in past_names}
    tokens, start, out = list(prompt), 0, []
    for _ in range(steps):
        step = tokens[start:]
        feeds = {"input_ids": np.array([step], dtype=np.int64),
                 "attention_mask": np.ones((1, start + len(step)), dtype=np.int64),
                 "position_ids": np.arange(start, start + len(step), dtype=np.int64)[None, :]}
        outputs = sess.run(["logits"] + present, {**feeds, **past})
        nxt = int(np.argmax(outputs[0][0, -1]))
        past = dict(zip(past_names, outputs[1:]))
        start = len(tokens)
        tokens.append(nxt)
        out.append(nxt)
    return out
