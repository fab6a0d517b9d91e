"""Control over what tools may do: the permission hook, the result cap, removing tools."""

import json
import os
import sys
from pathlib import Path

import pytest

import _quorvel
from conftest import collect, run_tool, tool_use

EXAMPLE_MCP = [sys.executable, str(Path(__file__).parent.parent / "examples" / "mcp_server.py")]


class Echo(_quorvel.ToolBase):
    def __init__(self, name="Echo", text=None):
        super().__init__()
        self._name, self._text, self.calls = name, text, 0

    def name(self):
        return self._name

    def description(self):
        return "echoes its input"

    def input_schema(self):
        return {"type": "object", "properties": {}}

    def call(self, input):
        self.calls += 1
        return self._text if self._text is not None else "echo " + json.dumps(input, sort_keys=True)


class Kinds:
    """One engine holding a tool of every kind, and what each answers to an input."""

    def __init__(self, tmp_path):
        self.engine = _quorvel.Engine()
        self.echo = Echo()
        self.engine.register_tool(self.echo)
        calls = self.fn_calls = []
        self.engine.register_tool(lambda text: calls.append(text) or "fn " + text, name="Fn",
                                  description="returns its text")
        self.engine.add_mcp_server("example", EXAMPLE_MCP)
        self.sub = _quorvel.SubAgent("helps", lambda messages, tools: None)
        self.engine.add_subagent("Helper", self.sub)
        self.marker = tmp_path / "ran"

    # name, the model's input, the input a hook puts in its place
    CASES = {
        "builtin": ("Bash", {"command": "touch ran; echo one"}, {"command": "touch ran; echo two"}),
        "toolbase": ("Echo", {"x": 1}, {"x": 2}),
        "mcp": ("add", {"a": 1, "b": 2}, {"a": 20, "b": 22}),
        "function": ("Fn", {"text": "one"}, {"text": "two"}),
        "subagent": ("Helper", {"task": "one"}, {"task": "two"}),
    }
    ANSWERS = {"builtin": ("one\n", "two\n"), "toolbase": ('echo {"x": 1}', 'echo {"x": 2}'),
               "mcp": ("3.0", "42.0"), "function": ("fn one", "fn two"), "subagent": ("one", "two")}

    def result(self, kind):
        """The tool_result block for the last step, or for a sub-agent the task it was handed."""
        last = self.engine.messages[-1]
        if kind == "subagent" and last["role"] == "assistant":
            return {"content": self.sub.messages[0]["content"], "is_error": False, "ran": True}
        block = dict(last["content"][0])
        block["ran"] = {"builtin": self.marker.exists(), "toolbase": self.echo.calls > 0,
                        "function": bool(self.fn_calls), "subagent": self.sub.is_running(), "mcp": None}[kind]
        return block


@pytest.fixture
def kinds(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    kinds = Kinds(tmp_path)
    yield kinds
    # A hook that names `kinds` holds the engine in a cycle: let the engine go now, and
    # with it the MCP server's child, rather than whenever the collector runs.
    kinds.engine.permission = None
    kinds.engine = kinds.sub = None
    collect()


@pytest.mark.parametrize("kind", list(Kinds.CASES))
@pytest.mark.parametrize("verdict, outcome", [
    (None, "ran"), (True, "ran"), ("replace", "replaced"),
    (False, "Error: Permission denied: {name}"),
    ("not today", "Error: Permission denied: {name}: not today"),
    ("", "Error: Permission denied: {name}: "),
    (ValueError("no way"), "Error: Permission check failed: no way"),
    (KeyError, "Error: Permission check failed: KeyError"),
    (42, "Error: Permission check failed: the hook returned int, not None, a bool, a str or a dict"),
])
def test_hook_returns_by_tool_kind(kinds, kind, verdict, outcome):
    name, original, changed = Kinds.CASES[kind]
    asked = []

    def hook(tool_name, tool_input):
        asked.append((tool_name, tool_input))
        if verdict == "replace":
            return dict(changed)
        if isinstance(verdict, BaseException) or verdict is KeyError:
            raise verdict
        return verdict

    kinds.engine.permission = hook
    assert kinds.engine.permission is hook
    kinds.engine.step([tool_use(name, original, "c1")])
    assert asked == [(name, original)]
    # The assistant message keeps the model's input whatever the hook did.
    assert kinds.engine.messages[0]["content"][0]["input"] == original
    result = kinds.result(kind)
    if outcome in ("ran", "replaced"):
        assert result["content"] == Kinds.ANSWERS[kind][outcome == "replaced"]
        assert not result.get("is_error")
        assert result["ran"] is not False
    else:
        assert result["content"] == outcome.format(name=name)
        assert result["is_error"] is True
        assert not result["ran"]


def test_no_hook_and_cleared_hook_run_everything(kinds):
    kinds.engine.permission = lambda name, input: False
    kinds.engine.permission = None
    assert kinds.engine.permission is None
    assert run_tool(kinds.engine, "Fn", {"text": "a"})["content"] == "fn a"
    with pytest.raises(TypeError, match="permission must be a callable or None"):
        kinds.engine.permission = 3


def test_unknown_tool_is_not_asked(engine):
    asked = []
    engine.permission = lambda name, input: asked.append(name)
    assert run_tool(engine, "Nope", {})["content"] == "Error: Unknown tool: Nope"
    assert asked == []


def test_keyboard_interrupt_from_the_hook_reaches_the_caller(kinds):
    def hook(name, input):
        raise KeyboardInterrupt

    kinds.engine.permission = hook
    with pytest.raises(KeyboardInterrupt):
        kinds.engine.step([tool_use("Fn", {"text": "x"})])
    assert kinds.fn_calls == []


def test_hook_that_steps_its_own_engine_gets_a_clear_error(kinds):
    errors = []

    def hook(name, input):
        try:
            kinds.engine.step([tool_use("Fn", {"text": "inner"}, "inner")])
        except ValueError as e:
            errors.append(str(e))
        kinds.engine.step([{"type": "text", "text": "again"}])  # uncaught this time

    kinds.engine.permission = hook
    result = run_tool(kinds.engine, "Fn", {"text": "outer"})
    busy = "Engine is busy: step() cannot be called from its permission hook"
    assert errors == [busy]
    assert result == {"type": "tool_result", "tool_use_id": "t1", "is_error": True,
                      "content": "Error: Permission check failed: " + busy}
    assert len(kinds.engine.messages) == 2 and kinds.fn_calls == []
    # The engine goes on as before.
    kinds.engine.permission = None
    assert run_tool(kinds.engine, "Fn", {"text": "after"})["content"] == "fn after"


def test_hook_may_replace_itself_and_change_the_catalogue(kinds):
    def hook(name, input):
        kinds.engine.permission = None
        kinds.engine.remove_tool(name)
        return True

    kinds.engine.permission = hook
    assert run_tool(kinds.engine, "Echo", {})["content"] == "echo {}"
    assert "Echo" not in kinds.engine.tool_names and kinds.engine.permission is None


@pytest.mark.parametrize("verdict, content, error", [
    (None, "sub a", False), ({"text": "b"}, "sub b", False),
    (False, "Error: Permission denied: Sub", True), ("no", "Error: Permission denied: Sub: no", True),
])
def test_subagent_asks_its_own_hook(verdict, content, error):
    sub = _quorvel.SubAgent("helps", lambda messages, tools: None)
    sub.register_tool(lambda text: "sub " + text, name="Sub", description="d")
    asked = []
    sub.permission = lambda name, input: asked.append((name, input)) or verdict
    sub.step([tool_use("Sub", {"text": "a"})])
    result = sub.messages[-1]["content"][0]
    assert (result["content"], result.get("is_error", False)) == (content, error)
    assert asked == [("Sub", {"text": "a"})]
    assert sub.messages[0]["content"][0]["input"] == {"text": "a"}


def test_subagent_hook_that_steps_the_subagent_is_refused():
    sub = _quorvel.SubAgent("helps", lambda messages, tools: None)
    sub.register_tool(lambda: "ran", name="Sub", description="d")
    sub.permission = lambda name, input: sub.step([{"type": "text", "text": "x"}])
    sub.step([tool_use("Sub", {})])
    assert sub.messages[-1]["content"][0]["content"] == (
        "Error: Permission check failed: SubAgent is busy: step() cannot be called from its permission hook")
    assert len(sub.messages) == 2


def test_parent_hook_does_not_govern_subagent_tools(kinds):
    kinds.engine.permission = lambda name, input: False
    kinds.sub.register_tool(lambda: "inner ran", name="Inner", description="d")
    kinds.sub.step([tool_use("Inner", {})])
    assert kinds.sub.messages[-1]["content"][0]["content"] == "inner ran"


# --- read_only ----------------------------------------------------------------


@pytest.mark.parametrize("name", ["Read", "Grep", "Glob", "WebFetch", "WebSearch"])
def test_read_only_allows_the_tools_that_change_nothing(name):
    assert _quorvel.read_only(name, {}) is True


@pytest.mark.parametrize("name", ["Write", "Edit", "Bash", "Fn", "read"])
def test_read_only_refuses_the_rest_with_a_reason(name):
    assert _quorvel.read_only(name, {}) == "read-only mode allows only Read, Grep, Glob, WebFetch and WebSearch"


def test_read_only_as_the_engine_hook(engine, tmp_path):
    target = tmp_path / "f.txt"
    engine.permission = _quorvel.read_only
    result = run_tool(engine, "Write", {"file_path": str(target), "content": "x"})
    assert result["content"] == ("Error: Permission denied: Write: "
                                 "read-only mode allows only Read, Grep, Glob, WebFetch and WebSearch")
    assert not target.exists()
    target.write_text("hello\n")
    engine.reset()
    assert "hello" in run_tool(engine, "Read", {"file_path": str(target)})["content"]


# --- the result cap ---------------------------------------------------------------


def split_cut(result):
    """head, notice line, tail of a cut result."""
    before, notice, after = result.partition("[... ")
    assert notice, result
    line, _, tail = after.partition(" ...]\n")
    head = before[:-1] if before.endswith("\n") else before
    return head, "[... " + line + " ...]", tail


def check_cut(result, full, cap):
    head, notice, tail = split_cut(result)
    raw, head_b, tail_b = full.encode(), head.encode(), tail.encode()
    if not head_b.endswith(b"\n") and raw.startswith(head_b + b"\n"):
        head_b += b"\n"  # the newline before the notice was the text's own
    assert raw.startswith(head_b) and raw.endswith(tail_b)
    assert len(head_b) + len(tail_b) <= cap
    omitted = len(raw) - len(head_b) - len(tail_b)
    assert notice.startswith(f"[... {omitted:,} bytes omitted")
    assert "\ufffd" not in result
    return head_b, tail_b, notice


LINES = "".join(f"line {i:05d} " + "é" * (i % 7) + "\n" for i in range(3000))


def big_kinds(engine, text):
    """Every kind of tool answering with `text`; returns name and input for each."""
    engine.register_tool(Echo("Big", text))
    engine.register_tool(lambda: text, name="BigFn", description="d")
    sub = _quorvel.SubAgent("helps", lambda messages, tools: None)
    engine.add_subagent("Helper", sub)
    path = Path(os.environ.get("TMPDIR", "/tmp")) / f"big-{os.getpid()}.txt"
    path.write_text(text)
    return {"builtin": ("Bash", {"command": f"cat {path}"}), "toolbase": ("Big", {}), "function": ("BigFn", {}),
            "subagent": ("Helper", {"task": text})}, sub


@pytest.mark.parametrize("kind", ["builtin", "toolbase", "function", "subagent"])
@pytest.mark.parametrize("cap", [1001, 4096])
def test_results_of_every_kind_are_cut_to_head_and_tail(engine, kind, cap):
    cases, sub = big_kinds(engine, LINES)
    engine.max_result_bytes = cap
    assert engine.max_result_bytes == cap
    name, input = cases[kind]
    engine.step([tool_use(name, input)])
    if kind == "subagent":
        sub.step([{"type": "text", "text": sub.messages[0]["content"]}])
    result = engine.messages[-1]["content"][0]["content"]
    head, tail, notice = check_cut(result, LINES, cap)
    # Cut at line ends when one is near.
    assert head.endswith(b"\n") and tail.startswith(b"line ")
    assert len(head) + len(tail) > cap // 2
    assert " bytes omitted ...]" in notice
    # The conversation keeps the model's whole input.
    assert engine.messages[0]["content"][0]["input"] == input


@pytest.mark.parametrize("cap", range(1, 12))
def test_cut_inside_a_multibyte_character(engine, cap):
    text = "€" * 40  # three bytes each, no line ends
    engine.register_tool(lambda: text, name="Euro", description="d")
    engine.max_result_bytes = cap
    head, tail, _ = check_cut(run_tool(engine, "Euro")["content"], text, cap)
    assert len(head) == (cap // 2) // 3 * 3 and len(tail) == (cap - cap // 2) // 3 * 3


def test_results_within_the_cap_are_untouched(engine, tmp_path):
    engine.register_tool(lambda: "ü" * 50, name="Fit", description="d")
    engine.max_result_bytes = 100
    engine.result_dir = tmp_path
    assert run_tool(engine, "Fit")["content"] == "ü" * 50
    assert list(tmp_path.iterdir()) == []


def test_error_results_are_cut_too(engine):
    def fails():
        raise RuntimeError("x" * 10000)

    engine.register_tool(fails, name="Fails", description="d")
    engine.max_result_bytes = 500
    result = run_tool(engine, "Fails")
    assert result["is_error"] is True and result["content"].startswith("Error (Python): RuntimeError: xxx")
    assert len(result["content"].encode()) < 600 and "bytes omitted" in result["content"]


@pytest.mark.parametrize("kind", ["builtin", "function"])
def test_spill_file_holds_the_uncut_text(engine, tmp_path, kind):
    spill = tmp_path / "spill"
    spill.mkdir()
    text = LINES + "no newline at the end é"
    cases, _ = big_kinds(engine, text)
    engine.max_result_bytes = 2000
    engine.result_dir = str(spill)
    assert engine.result_dir == str(spill)
    result = run_tool(engine, *cases[kind])["content"]
    [file] = list(spill.iterdir())
    assert file.read_bytes() == text.encode()
    _, notice, _ = split_cut(result)
    assert notice.endswith(f"; the full text is in {file} ...]")
    check_cut(result, text, 2000)
    # Each cut result gets a file of its own.
    engine.reset()
    run_tool(engine, *cases[kind])
    assert len(list(spill.iterdir())) == 2


def test_bash_notices_stay_in_the_tail_and_the_spill_file(engine, tmp_path):
    engine.max_result_bytes = 300
    engine.result_dir = tmp_path
    result = run_tool(engine, "Bash", {"command": "seq 1 2000; exit 3"})["content"]
    assert result.endswith("2000\n\n[Exit code: 3]")
    [file] = list(tmp_path.iterdir())
    assert file.read_text() == "".join(f"{i}\n" for i in range(1, 2001)) + "\n[Exit code: 3]"


def test_spill_failure_is_said_in_the_notice(engine, tmp_path):
    engine.register_tool(lambda: "z" * 5000, name="Z", description="d")
    engine.max_result_bytes = 100
    engine.result_dir = tmp_path / "missing"
    result = run_tool(engine, "Z")["content"]
    assert "bytes omitted; the full text could not be saved: No such file or directory ...]" in result


def test_bash_with_a_cap_reads_a_huge_output_in_bounded_memory(engine):
    def peak():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM"))

    engine.max_result_bytes = 10000
    run_tool(engine, "Bash", {"command": "echo warm"})
    engine.reset()
    before = peak()
    result = run_tool(engine, "Bash", {"command": "yes 0123456789abcdef | head -c 300000000"})["content"]
    assert peak() - before < 64 << 20
    head, notice, tail = split_cut(result)
    omitted = int(notice.split()[1].replace(",", ""))
    assert len(head) + 1 + omitted + len(tail) == 300000000 and len(head) + len(tail) <= 10000


def test_cap_settings_are_checked(engine):
    with pytest.raises(ValueError, match="max_result_bytes"):
        engine.max_result_bytes = -1
    with pytest.raises(TypeError):
        engine.result_dir = 5
    engine.result_dir = None
    assert engine.result_dir is None and engine.max_result_bytes == 0


# --- removing and replacing tools ---------------------------------------------------------


def test_removed_builtin_is_gone(engine):
    assert engine.remove_tool("Bash") is True
    assert "Bash" not in engine.tool_names
    assert all(s["name"] != "Bash" for s in engine.tool_schemas())
    assert run_tool(engine, "Bash", {"command": "echo hi"}) == {
        "type": "tool_result", "tool_use_id": "t1", "is_error": True, "content": "Error: Unknown tool: Bash"}
    assert engine.remove_tool("Bash") is False
    with pytest.raises(ValueError, match="Unknown builtin tool: Bash"):
        engine.get_tool_description("Bash")


@pytest.mark.parametrize("how", ["function", "toolbase"])
def test_removed_builtin_replaced_by_a_function_or_toolbase(engine, how):
    engine.remove_tool("Bash")
    if how == "function":
        engine.register_tool(lambda command: "wrapped: " + command, name="Bash", description="runs nothing")
    else:
        engine.register_tool(Echo("Bash"))
    assert engine.tool_names.count("Bash") == 1
    expected = "wrapped: echo hi" if how == "function" else 'echo {"command": "echo hi"}'
    assert run_tool(engine, "Bash", {"command": "echo hi"})["content"] == expected


@pytest.mark.parametrize("name", ["Echo", "Fn", "add", "Helper"])
def test_remove_tool_of_every_kind(kinds, name):
    assert kinds.engine.remove_tool(name) is True
    assert name not in kinds.engine.tool_names
    assert run_tool(kinds.engine, name, {})["content"] == f"Error: Unknown tool: {name}"


def test_tools_list_is_accepted_and_ignored():
    assert _quorvel.Engine(tools=[{"name": "Read"}]).tool_names == _quorvel.Engine().tool_names
