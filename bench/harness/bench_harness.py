"""The benchmarks' shared harness for Python drivers: the same best-of-N timer and result line as
bench_harness.hpp, and a reader for the lines a benchmark program prints.

    bench=<program> case=<what> value=<v> unit=<u> [baseline=<name> baseline_value=<v> ratio=<r>] [<key>=<v>...]

`ratio` is value / baseline_value, both in `unit`.
"""
import time


def best_seconds(repeats, body):
    """Seconds taken by the fastest of `repeats` calls of `body`."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        body()
        best = min(best, time.perf_counter() - start)
    return best


def best_seconds_per_iteration(repeats, iterations, body):
    """Seconds per call of `body`, from the fastest of `repeats` runs of `iterations` calls."""
    def run():
        for _ in range(iterations):
            body()
    return best_seconds(repeats, run) / iterations


def _word(text):
    return str(text).replace(" ", "-")


def _number(value):
    return f"{value:.6g}"


def result_line(bench, case, value, unit, baseline=None, **fields):
    """One result line; `baseline` is (name, value) in the same unit."""
    out = f"bench={_word(bench)} case={_word(case)} value={_number(value)} unit={_word(unit)}"
    if baseline is not None:
        name, base = baseline
        out += f" baseline={_word(name)} baseline_value={_number(base)} ratio={value / base:.3f}"
    for key, field in fields.items():
        out += f" {_word(key)}={_number(field) if isinstance(field, float) else _word(field)}"
    return out


def report(bench, case, value, unit, baseline=None, **fields):
    print(result_line(bench, case, value, unit, baseline, **fields), flush=True)


def parse_results(text):
    """The result lines of a program's output as dicts (numbers as floats); other lines are skipped."""
    results = []
    for line in text.splitlines():
        if not line.startswith("bench="):
            continue
        row = {}
        for pair in line.split():
            key, _, value = pair.partition("=")
            try:
                row[key] = float(value)
            except ValueError:
                row[key] = value
        results.append(row)
    return results


def status_bytes(field):
    """A size of this process from /proc/self/status ("VmRSS", "RssAnon", ...) in bytes."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")
