"""What one scripted coding run sends to the model, with the built-in tools in each style.

An agent with the eight built-in tools fixes a bug in a two-file project against the fake
model API on 127.0.0.1: Glob, Read, Edit, Bash (the test), then the answer, five requests
in all. Every request body the server receives is counted: bytes of its JSON, and tokens
by tiktoken's o200k_base when that encoding loads without the network (set
TIKTOKEN_CACHE_DIR to a directory that holds it); otherwise bytes only.
"""

from __future__ import annotations

import json
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import quorvel  # noqa: E402
from fake_api import FakeAPI, Turn, make_model  # noqa: E402

SYSTEM_PROMPT = (
    "You are a capable software agent. Use the tools to inspect and change files and to run "
    "commands in the working directory, then answer the user's task concisely."
)
TASK = "The test in test_calc.py fails. Find the bug, fix it and check that the test passes."
CALC = "def add(a, b):\n    return a - b\n"
TEST = "from calc import add\n\nassert add(2, 3) == 5\nprint('ok')\n"


def script(root: Path) -> list[Turn]:
    calc = str(root / "calc.py")
    return [
        Turn(calls=[("c1", "Glob", {"pattern": "**/*.py", "path": str(root)})]),
        Turn(calls=[("c2", "Read", {"file_path": calc})]),
        Turn(calls=[("c3", "Edit", {"file_path": calc, "old_string": "a - b", "new_string": "a + b"})]),
        Turn(calls=[("c4", "Bash", {"command": f"cd {root} && python3 test_calc.py"})]),
        Turn(text="Fixed: add() subtracted instead of adding; test_calc.py now prints ok."),
    ]


def encoder() -> object | None:
    try:
        import tiktoken

        return tiktoken.get_encoding("o200k_base")
    except Exception:  # not installed, or the encoding cannot be fetched offline
        return None


def run(kind: str, style: str) -> list[str]:
    """The request bodies of one run, as JSON text."""
    api = FakeAPI()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            (root / "calc.py").write_text(CALC)
            (root / "test_calc.py").write_text(TEST)
            api.turns = script(root)
            engine = quorvel.Engine(SYSTEM_PROMPT, tool_style=style)
            result = quorvel.Agent(make_model(kind, api), engine=engine).run(TASK)
            assert result.stop_reason == "end", result
            assert (root / "calc.py").read_text() == CALC.replace("a - b", "a + b")
        return [json.dumps(body) for body in api.requests]
    finally:
        api.close()


def main() -> None:
    enc = encoder()
    print(f"one scripted run, 5 requests; tokens: {'tiktoken o200k_base' if enc else 'not available (bytes only)'}")
    print(f"{'API':<10} {'style':<8} {'bytes':>8} {'tokens':>8}  tools in each request (bytes)")
    for kind in ("messages", "chat"):
        for style in ("full", "concise"):
            bodies = run(kind, style)
            size = sum(len(b.encode()) for b in bodies)
            tokens = sum(len(enc.encode(b)) for b in bodies) if enc else None  # type: ignore[attr-defined]
            tools = len(json.dumps(json.loads(bodies[0])["tools"]).encode())
            print(f"{kind:<10} {style:<8} {size:>8} {tokens if tokens is not None else '-':>8}  {tools}")


if __name__ == "__main__":
    main()
