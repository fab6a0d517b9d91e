"""The step loop seen from the developer's loop: replies in, messages and results out."""

import pytest

import _quorvel
from conftest import tool_use


class Echo(_quorvel.ToolBase):
    def __init__(self, name="Echo"):
        super().__init__()
        self._name = name

    def name(self):
        return self._name

    def description(self):
        return "echoes"

    def call(self, input):
        return f"{self._name}:{input!r}"


@pytest.fixture
def echo_engine():
    e = _quorvel.Engine(tools=False)
    e.register_tool(Echo())
    e.add("user", "go")
    return e


@pytest.mark.parametrize(
    "reply, content, answer",
    [
        ("hello", [{"text": "hello", "type": "text"}], "hello"),
        ({"type": "text", "text": "one"}, [{"text": "one", "type": "text"}], "one"),
        ([{"type": "text", "text": "a"}, {"type": "text", "text": "b"}], None, "b"),
        (None, [{"text": "", "type": "text"}], ""),
        (42, [{"text": "", "type": "text"}], ""),
        ([], [], None),
        ([{"type": "image"}], [{"type": "image"}], None),
    ],
)
def test_reply_without_tool_use_finishes(reply, content, answer):
    e = _quorvel.Engine(tools=False)
    assert e.step(reply) is True
    assert e.done
    assert e.messages[-1]["role"] == "assistant"
    if content is not None:
        assert e.messages[-1]["content"] == content
    assert e.last_answer == answer


def test_tool_round_trip(echo_engine):
    e = echo_engine
    assert e.step([{"type": "text", "text": "calling"}, tool_use("Echo", {"x": 1}, "a"), tool_use("Echo", None, "b")]) is False
    msgs = e.messages
    assert [m["role"] for m in msgs] == ["user", "assistant", "user"]
    assert msgs[2]["content"] == [
        {"content": "Echo:{'x': 1}", "tool_use_id": "a", "type": "tool_result"},
        {"content": "Echo:{}", "tool_use_id": "b", "type": "tool_result"},
    ]
    assert e.turn_count == 1 and not e.done


def test_unknown_tool_is_an_error_result(echo_engine):
    echo_engine.step([tool_use("Nope")])
    assert echo_engine.messages[-1]["content"][0] == {
        "content": "Error: Unknown tool: Nope", "is_error": True, "tool_use_id": "t1", "type": "tool_result"}


def test_duplicate_ids_are_rejected_before_any_tool_runs(echo_engine):
    calls = []
    echo_engine.register_tool(type("Rec", (Echo,), {"call": lambda self, i: calls.append(i) or "x"})("Rec"))
    with pytest.raises(ValueError, match="^Duplicate tool_use id in single step: same$"):
        echo_engine.step([tool_use("Rec", {}, "same"), tool_use("Rec", {}, "same")])
    assert calls == [] and echo_engine.turn_count == 0
    assert echo_engine.messages[-1]["role"] == "assistant"


def test_step_after_done_raises_and_changes_nothing():
    e = _quorvel.Engine(tools=False)
    e.step("done")
    with pytest.raises(ValueError, match=r"^Cannot call step\(\) after engine is done\. Call reset\(\) to start a new conversation\.$"):
        e.step("again")
    assert len(e.messages) == 1


def test_turn_limit(echo_engine):
    e = _quorvel.Engine(tools=False, max_turns=2)
    e.register_tool(Echo())
    e.step([tool_use("Echo", {}, "1")])
    e.step([tool_use("Echo", {}, "2")])
    with pytest.raises(ValueError, match=r"^Max turns \(2\) exceeded\.$"):
        e.step([tool_use("Echo", {}, "3")])
    assert e.turn_count == 3
    assert e.messages[-1]["role"] == "assistant"
    with pytest.raises(ValueError, match=r"Max turns \(2\)"):
        e.step([tool_use("Echo", {}, "4")])
    assert e.step("a text reply still finishes") is True


@pytest.mark.parametrize("limit", [0, -1, -7])
def test_no_turn_limit_at_zero_or_below(limit):
    e = _quorvel.Engine(tools=False, max_turns=limit)
    e.register_tool(Echo())
    for i in range(5):
        e.step([tool_use("Echo", {}, str(i))])
    assert e.turn_count == 5


@pytest.mark.parametrize(
    "block, message",
    [
        ({"type": 5}, "[json.exception.type_error.302] type must be string, but is number"),
        ({"type": "tool_use", "id": 1, "name": "Echo"}, "[json.exception.type_error.302] type must be string, but is number"),
        ({"type": "tool_use", "id": "1", "name": ["Echo"]}, "[json.exception.type_error.302] type must be string, but is array"),
        ({"type": "tool_use", "name": "Echo"}, "[json.exception.type_error.302] type must be string, but is null"),
        ({"type": "tool_use", "id": "1"}, "[json.exception.type_error.302] type must be string, but is null"),
    ],
)
def test_malformed_tool_use_blocks_raise_json_type_errors(echo_engine, block, message):
    with pytest.raises(RuntimeError) as err:
        echo_engine.step([block])
    assert str(err.value) == message
    assert echo_engine.messages[-1]["role"] == "assistant"


def test_text_block_with_non_string_text_raises_after_done():
    e = _quorvel.Engine(tools=False)
    with pytest.raises(RuntimeError, match="type must be string, but is number"):
        e.step([{"type": "text", "text": 3}])
    assert e.done


def test_client_library_objects_become_strings_and_backward_scan_raises():
    class Block:
        def __str__(self):
            return "TextBlock(text='hi')"

    e = _quorvel.Engine(tools=False)
    with pytest.raises(RuntimeError, match=r"^\[json.exception.type_error.306\] cannot use value\(\) with string$"):
        e.step([Block()])
    assert e.done
    assert e.messages[-1]["content"] == ["TextBlock(text='hi')"]


def test_unconvertible_reply_changes_nothing(echo_engine):
    with pytest.raises(RuntimeError, match="Unable to cast"):
        echo_engine.step([{"type": "text", "text": "\ud800"}])
    assert len(echo_engine.messages) == 1


class Failing(_quorvel.ToolBase):
    def __init__(self, result):
        super().__init__()
        self.result = result

    def name(self):
        return "F"

    def description(self):
        return ""

    def call(self, input):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


@pytest.mark.parametrize(
    "result, content, is_error",
    [
        ("Error: tools may report failures as text", "Error: tools may report failures as text", False),
        ({"a": 1}, "{'a': 1}", False),
        (None, "None", False),
        (b"bytes", "bytes", False),
        (ValueError("bad"), "Error (contrib): ValueError: bad", True),
    ],
)
def test_contrib_results_and_failures(result, content, is_error):
    e = _quorvel.Engine(tools=False)
    e.register_tool(Failing(result))
    e.step([tool_use("F", {})])
    block = e.messages[-1]["content"][0]
    assert block["content"].startswith(content)
    assert block.get("is_error", False) is is_error
    if not is_error:
        assert "is_error" not in block


def test_keyboard_interrupt_in_a_tool_reaches_the_caller():
    e = _quorvel.Engine(tools=False)
    e.register_tool(Failing(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        e.step([tool_use("F", {})])


def test_builtin_wins_over_contrib_with_the_same_name():
    e = _quorvel.Engine()
    e.register_tool(Echo("Read"))
    e.step([tool_use("Read", {"file_path": "/nonexistent/really"})])
    assert not e.messages[-1]["content"][0]["content"].startswith("Read:")
    e2 = _quorvel.Engine(tools=False)
    e2.register_tool(Echo("Read"))
    e2.step([tool_use("Read", {})])
    assert e2.messages[-1]["content"][0]["content"] == "Read:{}"


def test_a_contrib_tool_may_register_tools_while_it_runs():
    e = _quorvel.Engine(tools=False)

    class Replacer(Echo):
        def call(self, input):
            for i in range(50):  # grows the registry past any spare capacity
                e.register_tool(Echo(f"E{i}"))
            e.register_tool(Echo("Replacer"))  # and replaces itself
            return "replaced"

    e.register_tool(Replacer("Replacer"))
    e.step([tool_use("Replacer", {})])
    assert e.messages[-1]["content"][0]["content"] == "replaced"
    e.step([tool_use("Replacer", {}, "t2")])
    assert e.messages[-1]["content"][0]["content"] == "Replacer:{}"
