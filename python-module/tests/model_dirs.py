"""Model directories for the engine's Python tests: the independent ONNX Runtime greedy loop that
judges generation, and edits of a copied directory."""
import json
import shutil

import numpy as np
import onnxruntime as ort

NUMPY_TYPES = {"tensor(float)": np.float32, "tensor(float16)": np.float16, "tensor(int64)": np.int64,
               "tensor(int32)": np.int32}


def eos_ids(model_dir):
    """The end ids a directory declares: the package's list, else genai_config.json's id or list."""
    if (model_dir / "inference_metadata.json").exists():
        document = json.loads((model_dir / "inference_metadata.json").read_text())
        return set(document["package"]["tokenizer"]["special_tokens"]["eos_token_id"])
    eos = json.loads((model_dir / "genai_config.json").read_text())["model"]["eos_token_id"]
    return set(eos if isinstance(eos, list) else [eos])


def reference_greedy(model_dir, prompt, max_new, context, stop_ids=None):
    """Greedy decoding over onnxruntime's Python API: feeds only the inputs the graph declares, in their
    declared element types; a graph with past KV inputs gets the new tokens and its presents back,
    one without gets the whole sequence each step."""
    stop_ids = eos_ids(model_dir) if stop_ids is None else stop_ids
    options = ort.SessionOptions()
    options.log_severity_level = 3
    graph = "model.onnx"
    if (model_dir / "genai_config.json").exists():
        graph = json.loads((model_dir / "genai_config.json").read_text())["model"]["decoder"]["filename"]
    sess = ort.InferenceSession(str(model_dir / graph), options, providers=["CPUExecutionProvider"])
    declared = {i.name: i for i in sess.get_inputs()}
    past_names = [n for n in declared if n.startswith("past_key_values")]
    present = [n.replace("past_key_values", "present") for n in past_names]
    past = {n: np.zeros((1, declared[n].shape[1], 0, declared[n].shape[3]), NUMPY_TYPES[declared[n].type])
            for n in past_names}
    tokens, start, generated = list(prompt), 0, []
    while len(generated) < max_new and len(tokens) < context:
        step = tokens[start:]
        feeds = {"input_ids": np.array([step], dtype=np.int64)}
        if "attention_mask" in declared:
            feeds["attention_mask"] = np.ones((1, len(tokens)), NUMPY_TYPES[declared["attention_mask"].type])
        if "position_ids" in declared:
            feeds["position_ids"] = np.arange(start, len(tokens),
                                              dtype=NUMPY_TYPES[declared["position_ids"].type])[None, :]
        outputs = sess.run(["logits"] + present, {**feeds, **past})
        nxt = int(np.argmax(outputs[0][0, -1]))
        if past_names:
            past = dict(zip(past_names, outputs[1:]))
            start = len(tokens)
        generated.append(nxt)
        tokens.append(nxt)
        if nxt in stop_ids:
            return generated, "eos_token"
    return generated, "max_tokens" if len(generated) == max_new else "length"


def copy_dir(source, target, edit):
    """Copies a model directory to `target` and applies `edit` to the copy."""
    shutil.copytree(source, target)
    edit(target)
    return target


def edit_json(file, change):
    value = json.loads(file.read_text())
    change(value)
    file.write_text(json.dumps(value))
