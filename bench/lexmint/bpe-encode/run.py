"""Byte-level BPE encoding throughput, lexmint against the `tiktoken` package as baseline.

    python bench/lexmint/bpe-encode/run.py build/rel/bench/lexmint/bpe-encode/lexmint-bpe-encode-bench [MB] [REPEATS]

Writes synthetic byte-level BPE tokenizer files of 50k and 150k tokens with the fixture generator
and two texts of MB megabytes (default 10): English prose (docstrings of the Python standard
library, re-flowed into lines) and mixed-script text (Python source, CJK, emoji sequences,
accented words). The baseline is built from the same file: its vocabulary as byte strings, the
merge order as ranks, the same split pattern. Both encode each text single-threaded as many short
lines and as one string (best of REPEATS passes); one result line per row gives lexmint's MB/s,
the baseline's, and their ratio (above 1: lexmint is faster). The load rows give the tokenizer
file's load time against its target. `tiktoken` is installed for benchmarks only (see
docs/dependencies.md).
"""
import ast
import json
import pathlib
import random
import subprocess
import sys
import sysconfig
import tempfile
import textwrap

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))
sys.path.insert(0, str(ROOT / "bench" / "harness"))
import bench_harness  # noqa: E402
import tokenizer_files  # noqa: E402

VOCABS = {"50k": (50_000, 100.0), "150k": (150_000, 250.0)}  # tokens, load target in ms


def stdlib_files():
    lib = pathlib.Path(sysconfig.get_paths()["stdlib"])
    return sorted(p for p in lib.glob("*.py"))


def docstring_paragraphs():
    paragraphs = []
    for path in stdlib_files():
        try:
            tree = ast.parse(path.read_text(encoding="utf-8"))
        except (SyntaxError, UnicodeDecodeError):
            continue
        for node in ast.walk(tree):
            if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                doc = ast.get_docstring(node)
                if doc:
                    for para in doc.split("\n\n"):
                        words = para.split()
                        if len(words) >= 8:
                            paragraphs.append(" ".join(words))
    return paragraphs


def english(size, rng):
    paragraphs = docstring_paragraphs()
    out, total = [], 0
    while total < size:
        para = rng.choice(paragraphs)
        for line in textwrap.wrap(para, rng.randrange(60, 121)):
            out.append(line + "\n")
            total += len(out[-1].encode())
    return "".join(out)


ACCENTS = {"a": "àáâäå", "e": "éèêë", "i": "íîï", "o": "óôöø", "u": "úùûü", "c": "ç", "n": "ñ", "s": "ß"}
EMOJI = ["\U0001F600", "\U0001F44D\U0001F3FD", "\U0001F468\u200D\U0001F469\u200D\U0001F467", "\u2764\uFE0F",
         "\U0001F1EB\U0001F1F7", "\U0001F680", "\U0001F914", "\u2728", "\U0001F389", "\U0001F9D1\u200D\U0001F4BB"]
CJK = [chr(c) for c in range(0x4E00, 0x4E00 + 2500)] + [chr(c) for c in range(0x3041, 0x3097)] + \
      [chr(c) for c in range(0x30A1, 0x30FB)] + [chr(c) for c in range(0xAC00, 0xAC00 + 400)]


def accented(word, rng):
    return "".join(rng.choice(ACCENTS[ch]) if ch in ACCENTS and rng.random() < 0.3 else ch for ch in word)


def mixed(size, rng):
    code = []
    for path in stdlib_files()[:200]:
        code.extend(line + "\n" for line in path.read_text(encoding="utf-8", errors="replace").splitlines()
                    if line.strip())
    words = " ".join(docstring_paragraphs()[:5000]).split()
    out, total = [], 0
    while total < size:
        kind = rng.random()
        if kind < 0.35:
            start = rng.randrange(len(code) - 20)
            chunk = "".join(code[start:start + rng.randrange(1, 20)])
        elif kind < 0.55:
            chunk = "".join(rng.choice(CJK) if rng.random() < 0.9 else rng.choice("，。、！？「」 ")
                            for _ in range(rng.randrange(10, 60))) + "\n"
        elif kind < 0.7:
            chunk = " ".join(rng.choice(EMOJI) if rng.random() < 0.4 else rng.choice(words)
                             for _ in range(rng.randrange(5, 20))) + "\n"
        else:
            chunk = " ".join(accented(rng.choice(words), rng) for _ in range(rng.randrange(8, 20))) + "\n"
        out.append(chunk)
        total += len(chunk.encode())
    return "".join(out)


def baseline_encoder(tokenizer_json):
    import tiktoken
    doc = json.loads(pathlib.Path(tokenizer_json).read_text(encoding="utf-8"))
    to_byte = {ch: b for b, ch in enumerate(tokenizer_files.byte_alphabet())}
    model = doc["model"]
    # Ids of the fixture files follow the merge order: bytes first, then one token per merge.
    ranks = {bytes(to_byte[ch] for ch in token): rank for token, rank in model["vocab"].items()}
    pattern = doc["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"]
    return tiktoken.Encoding(name="bench", pat_str=pattern, mergeable_ranks=ranks, special_tokens={})


def baseline_rates(encoder, text, repeats):
    lines = text.splitlines(keepends=True)
    mb = len(text.encode()) / 1e6
    counts = {}

    def run_lines():
        counts["lines"] = sum(len(encoder.encode_ordinary(line)) for line in lines)

    def run_string():
        counts["string"] = len(encoder.encode_ordinary(text))

    return {
        "lines": (mb / bench_harness.best_seconds(repeats, run_lines), counts),
        "string": (mb / bench_harness.best_seconds(repeats, run_string), counts),
    }


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    binary = argv[1]
    size = int(float(argv[2]) * 1e6) if len(argv) > 2 else 10_000_000
    repeats = int(argv[3]) if len(argv) > 3 else 3
    texts = {"english": english(size, random.Random(11)), "mixed": mixed(size, random.Random(12))}
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        for name, text in texts.items():
            (tmp / f"{name}.txt").write_text(text, encoding="utf-8")
        for vocab, (n_tokens, target_ms) in VOCABS.items():
            path = tokenizer_files.generate(tmp / f"bpe-{vocab}.json", n_tokens)
            encoder = baseline_encoder(path)
            for name, text in texts.items():
                case = f"{name}-{vocab}"
                out = subprocess.run([binary, str(path), str(tmp / f"{name}.txt"), case, str(repeats)],
                                     check=True, capture_output=True, text=True).stdout
                rows = {row["case"]: row for row in bench_harness.parse_results(out)}
                if name == "english":
                    load = rows[f"{case}-load"]
                    bench_harness.report("lexmint-bpe-encode", f"load-{vocab}", load["value"], "ms",
                                         file_mb=load["file_mb"], target_ms=target_ms,
                                         target="ok" if load["value"] <= target_ms else "SLOW")
                base = baseline_rates(encoder, text, repeats)
                for mode in ("lines", "string"):
                    ours = rows[f"{case}-{mode}"]
                    rate, counts = base[mode]
                    bench_harness.report("lexmint-bpe-encode", f"{case}-{mode}", ours["value"], "MB/s",
                                         baseline=("tiktoken", rate), tokens=int(ours["tokens"]),
                                         baseline_tokens=counts[mode])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
