"""The README's Python blocks run as printed, against the fake model API on 127.0.0.1.

The blocks run in order in one namespace, as a reader pastes them into one session, in a
scratch directory. The client libraries find the fake server through their usual settings
(OPENAI_BASE_URL without a key, as the quick start says; ANTHROPIC_BASE_URL with the fake
key), and the example address of a local server stands for the fake one. A block that cannot
run here is marked in the README by the comment line `<!-- not run: why -->` just before it.
"""

import ast
import asyncio
import contextlib
import io
import json
import os
import pathlib
import re
import sys

import pytest

from fake_api import KEY, FakeAPI, Turn

ROOT = pathlib.Path(__file__).resolve().parent.parent
LOCAL_SERVER = "http://127.0.0.1:8080/v1"  # the README's example of a local server
SKIP = re.compile(r"<!-- not run: (.+) -->")


def readme_blocks(text):
    """[(line, code, why not run or None)] for each ```python block."""
    blocks, lines = [], text.splitlines()
    n = 0
    while n < len(lines):
        if lines[n].strip() == "```python":
            start = n + 1
            end = lines.index("```", start)
            mark = SKIP.fullmatch(lines[n - 1].strip()) if n else None
            blocks.append((start + 1, "\n".join(lines[start:end]) + "\n", mark and mark.group(1)))
            n = end
        n += 1
    return blocks


def run_block(code, namespace, line):
    compiled = compile(code, f"README.md:{line}", "exec", flags=ast.PyCF_ALLOW_TOP_LEVEL_AWAIT)
    result = eval(compiled, namespace)  # a coroutine when the block awaits at top level
    if asyncio.iscoroutine(result):
        asyncio.run(result)


@pytest.fixture
def api(monkeypatch, tmp_path):
    server = FakeAPI()
    for name in list(os.environ):
        if name.startswith(("OPENAI_", "ANTHROPIC_", "QUORVEL_")) or name.lower().endswith("_proxy"):
            monkeypatch.delenv(name)
    monkeypatch.setenv("OPENAI_BASE_URL", server.base_url)
    monkeypatch.setenv("ANTHROPIC_BASE_URL", server.base_url[:-3])  # the library adds /v1
    monkeypatch.setenv("ANTHROPIC_API_KEY", KEY)
    monkeypatch.chdir(tmp_path)
    (tmp_path / "notes.py").write_text("x = 1  # TODO: name it\n")
    for repo in "abc":  # the repositories the examples name
        (tmp_path / "repos" / repo).mkdir(parents=True)
    yield server
    server.close()


def test_quick_start_runs_as_printed(api, capsys):
    line, code, why = readme_blocks((ROOT / "README.md").read_text())[0]
    assert why is None and "OpenAIChat" in code
    api.script(Turn(None, [("c1", "Grep", {"pattern": "TODO"})]), Turn("notes.py mentions TODO."))
    run_block(code, {}, line)
    assert capsys.readouterr().out == "notes.py mentions TODO.\n"
    assert api.headers[0]["authorization"] == "Bearer none"  # the placeholder key: no key is set
    results = [m for m in api.requests[1]["messages"] if m["role"] == "tool"]
    assert "notes.py" in results[0]["content"]


def schema_asked(body):
    """The JSON schema a chat request asks the answer to follow, if any."""
    return (body.get("response_format") or {}).get("json_schema", {}).get("schema")


def example_of(schema):
    """A small value that `schema` accepts: the required fields, each of its type."""
    kind = schema.get("type")
    if kind == "object":
        props = schema.get("properties", {})
        return {name: example_of(props.get(name, {})) for name in schema.get("required", [])}
    return {"array": [], "string": "x", "integer": 1, "number": 1.0, "boolean": False}.get(kind)


def test_every_block_runs(api, monkeypatch):
    blocks = readme_blocks((ROOT / "README.md").read_text())
    assert len(blocks) > 5
    monkeypatch.syspath_prepend(str(ROOT / "examples"))
    # Each model call ends its run: with "Done.", or with a value of the schema asked for.
    api.respond = lambda path, body: Turn(json.dumps(example_of(schema_asked(body))) if schema_asked(body) else "Done.")
    namespace: dict = {}
    with contextlib.redirect_stdout(io.StringIO()):
        for line, code, why in blocks:
            if why is None:
                run_block(code.replace(LOCAL_SERVER, api.base_url), namespace, line)
    assert api.requests, "no block reached the model"
