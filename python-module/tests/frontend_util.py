"""Helpers shared by the front end's Python tests."""
import pathlib


def threads_named(name="vantro-python-e"):
    """Threads of this process whose OS name is `name` (Linux keeps 15 bytes of it)."""
    count = 0
    for task in pathlib.Path("/proc/self/task").iterdir():
        try:
            if (task / "comm").read_text().strip() == name:
                count += 1
        except OSError:
            pass
    return count
