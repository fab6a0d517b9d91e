"""Sub-agents: delegation from the parent, the developer's loop, forwarding the answer."""

import gc

import pytest

import _quorvel
from conftest import tool_use


def scripted(replies):
    """A stand-in model: the next reply on each call, recording what it was shown."""
    seen = []
    it = iter(replies)

    def model(messages, tools):
        seen.append((messages, tools))
        return next(it)

    model.seen = seen
    return model


@pytest.fixture
def parent():
    e = _quorvel.Engine("parent", tools=False)
    e.add("user", "what is 6 times 7?")
    return e


@pytest.fixture
def sub():
    s = _quorvel.SubAgent("You multiply numbers.", scripted([]))

    @s.tool("mul", "Multiply two integers")
    def mul(a: int, b: int) -> int:
        return a * b

    return s


def test_fresh_subagent(sub):
    assert sub.description == sub.system_prompt == "You multiply numbers."
    assert sub.messages == []
    assert sub.messages_with_system == [{"content": "You multiply numbers.", "role": "system"}]
    assert sub.last_answer is None
    assert sub.is_running() is False
    assert repr(sub) == 'SubAgent(description="You multiply numbers.", running=False)'
    assert sub.tool_schemas() == [
        {
            "description": "Multiply two integers",
            "input_schema": {
                "properties": {"a": {"type": "integer"}, "b": {"type": "integer"}},
                "required": ["a", "b"],
                "type": "object",
            },
            "name": "mul",
        }
    ]


def test_model_is_stored_not_called():
    calls = []
    model = lambda messages, tools: calls.append(1)  # noqa: E731
    s = _quorvel.SubAgent("d", model)
    assert s.model is model
    s.step("done")
    assert calls == []


def test_parent_sees_the_subagent_as_a_tool(parent, sub):
    parent.register_tool(lambda: "x", name="fn", description="d")
    parent.add_subagent("calc", sub)
    assert parent.tool_names == ["fn", "calc"]
    assert parent.tool_schemas(False)[-1] == {
        "description": "You multiply numbers.",
        "input_schema": {
            "properties": {"task": {"description": "Task to delegate to the agent", "type": "string"}},
            "required": ["task"],
            "type": "object",
        },
        "name": "calc",
    }


def test_life_cycle_from_the_developers_loop(parent, sub):
    parent.add_subagent("calc", sub)
    parent_model = scripted(
        [
            [{"type": "text", "text": "Delegating."}, tool_use("calc", {"task": "6*7"}, "p1")],
            "The answer is 42.",
        ]
    )
    sub_model = scripted(
        [
            [tool_use("mul", {"a": 6, "b": 7}, "s1")],
            [{"type": "text", "text": "thinking"}, {"type": "text", "text": "42"}],
        ]
    )

    assert parent.step(parent_model(parent.messages, parent.tool_schemas())) is False
    # Waiting for the sub-agent: no tool_result yet.
    assert parent.messages[-1]["role"] == "assistant"
    assert sub.is_running()
    assert repr(sub).endswith("running=True)")
    (active,) = parent.active_subagents()
    assert active is sub
    assert sub.messages == [{"content": "6*7", "role": "user"}]

    while True:
        for agent in parent.active_subagents():
            done = agent.step(sub_model(agent.messages_with_system, agent.tool_schemas()))
        if not parent.active_subagents():
            break
    assert done is True

    # The sub-agent's model saw the system message, the task and its function tool's result.
    shown, tools = sub_model.seen[1]
    assert shown[0] == {"content": "You multiply numbers.", "role": "system"}
    assert shown[-1] == {"content": [{"content": "42", "tool_use_id": "s1", "type": "tool_result"}], "role": "user"}
    assert [t["name"] for t in tools] == ["mul"]

    assert sub.last_answer == "42"
    assert not sub.is_running()
    assert parent.messages[-1] == {
        "content": [{"content": "42", "tool_use_id": "p1", "type": "tool_result"}],
        "role": "user",
    }
    assert parent.step(parent_model(parent.messages, parent.tool_schemas())) is True
    assert parent.last_answer == "The answer is 42."


@pytest.mark.parametrize(
    "input, task",
    [
        ({"task": "do it", "extra": 1}, "do it"),
        ({"what": "x", "n": 2}, '{"n":2,"what":"x"}'),
        ({}, "{}"),
        (None, "{}"),  # no input at all
    ],
)
def test_task_text(parent, sub, input, task):
    parent.add_subagent("calc", sub)
    parent.step([tool_use("calc", input)])
    assert sub.messages == [{"content": task, "role": "user"}]


@pytest.mark.parametrize(
    "input, message",
    [
        ([1], "[json.exception.type_error.306] cannot use value() with array"),
        ("task", "[json.exception.type_error.306] cannot use value() with string"),
        ({"task": 5}, "[json.exception.type_error.302] type must be string, but is number"),
    ],
)
def test_bad_delegation_input_raises(parent, sub, input, message):
    parent.add_subagent("calc", sub)
    with pytest.raises(RuntimeError) as err:
        parent.step([tool_use("calc", input)])
    assert str(err.value) == message
    assert not sub.is_running()


def test_delegation_discards_the_earlier_conversation(parent, sub):
    parent.add_subagent("calc", sub)
    sub.step([tool_use("mul", {"a": 1, "b": 2}, "old")])
    sub.step("old answer")
    assert sub.last_answer == "old answer"
    parent.step([tool_use("calc", {"task": "new"})])
    assert sub.messages == [{"content": "new", "role": "user"}]
    assert sub.last_answer is None


def test_mixed_reply_flushes_when_the_subagent_delivers(parent, sub):
    parent.register_tool(lambda: "fn result", name="fn", description="d")
    parent.add_subagent("calc", sub)
    parent.step([tool_use("calc", {"task": "t"}, "a"), tool_use("fn", {}, "b")])
    assert parent.messages[-1]["role"] == "assistant"
    sub.step("sub result")
    assert parent.messages[-1]["content"] == [
        {"content": "sub result", "tool_use_id": "a", "type": "tool_result"},
        {"content": "fn result", "tool_use_id": "b", "type": "tool_result"},
    ]


def test_two_delegations_to_one_subagent_never_flush(parent, sub):
    parent.add_subagent("calc", sub)
    parent.step([tool_use("calc", {"task": "first"}, "a"), tool_use("calc", {"task": "second"}, "b")])
    assert sub.messages == [{"content": "second", "role": "user"}]
    count = len(parent.messages)
    assert sub.step("done") is True
    assert len(parent.messages) == count


@pytest.mark.parametrize(
    "reply, answer",
    [
        ("plain", "plain"),
        ([{"type": "text", "text": "a"}, {"type": "image"}, {"type": "text", "text": "b"}], "b"),
        ([{"type": "image"}], ""),
        ([], ""),
        (None, ""),
    ],
)
def test_final_text(sub, reply, answer):
    assert sub.step(reply) is True
    assert sub.last_answer == answer
    assert sub.messages[-1]["role"] == "assistant"


def test_subagent_tool_errors_become_results(sub):
    sub.register_tool(lambda: 1 / 0, name="boom", description="d")
    assert sub.step([tool_use("boom", {}, "1"), tool_use("Read", {"file_path": "/etc/hostname"}, "2"), "skipped"]) is False
    boom, unknown = sub.messages[-1]["content"]
    assert boom["is_error"] is True
    assert boom["content"].startswith("Error (Python): ZeroDivisionError: division by zero")
    # The sub-agent has only its own function tools.
    assert unknown == {"content": "Error: Unknown tool: Read", "is_error": True, "tool_use_id": "2", "type": "tool_result"}


@pytest.mark.parametrize(
    "reply, message",
    [
        ([{"type": "tool_use", "name": "mul"}], "type must be string, but is null"),
        ([{"type": "tool_use", "id": 3, "name": "mul"}], "type must be string, but is number"),
        ([{"type": "text", "text": 5}], "type must be string, but is number"),
        (["not a block"], "cannot use value() with string"),
    ],
)
def test_malformed_replies_raise_and_keep_the_assistant_message(sub, reply, message):
    with pytest.raises(RuntimeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        sub.step(reply)
    assert sub.messages[-1]["role"] == "assistant"


def test_reset_keeps_tools_and_registration(parent, sub):
    parent.add_subagent("calc", sub)
    parent.step([tool_use("calc", {"task": "t"})])
    sub.reset()
    assert (sub.messages, sub.last_answer, sub.is_running()) == ([], None, False)
    assert [t["name"] for t in sub.tool_schemas()] == ["mul"]
    assert parent.tool_names == ["calc"]
    assert parent.active_subagents() == []


def test_engine_reset_resets_subagents(parent, sub):
    parent.add_subagent("calc", sub)
    parent.step([tool_use("calc", {"task": "t"})])
    parent.reset()
    assert (sub.messages, sub.is_running()) == ([], False)
    # The cleared pending id means a later finish forwards nothing.
    parent.add("user", "again")
    sub.step("late")
    assert parent.messages == [{"content": "again", "role": "user"}]


def test_registering_under_an_existing_name_replaces(parent, sub):
    other = _quorvel.SubAgent("other", None)
    parent.add_subagent("calc", sub)
    parent.register_tool(lambda: 1, name="fn", description="d")
    parent.add_subagent("calc", other)
    assert parent.tool_names == ["fn", "calc"]
    assert parent.tool_schemas()[-1]["description"] == "other"
    parent.step([tool_use("calc", {"task": "t"})])
    assert parent.active_subagents() == [other]
    assert not sub.is_running()


def test_repr_escapes_the_description():
    assert repr(_quorvel.SubAgent('say "hi"\n', None)) == 'SubAgent(description="say \\"hi\\"\\n", running=False)'


def test_subagent_outlives_its_parent(sub):
    parent = _quorvel.Engine(tools=False)
    parent.add_subagent("calc", sub)
    parent.step([tool_use("calc", {"task": "t"})])
    del parent
    gc.collect()
    assert sub.is_running()
    assert sub.step([tool_use("mul", {"a": 2, "b": 3}, "m")]) is False
    assert sub.step("6") is True
    assert sub.last_answer == "6"


def test_subagent_kept_alive_by_its_parent(parent):
    s = _quorvel.SubAgent("kept", None)
    parent.add_subagent("kept", s)
    del s
    gc.collect()
    parent.step([tool_use("kept", {"task": "t"}, "k")])
    (active,) = parent.active_subagents()
    assert active.description == "kept"
    active.step("fine")
    assert parent.messages[-1]["content"][0]["content"] == "fine"


def test_forward_goes_to_the_engine_that_registered_it_last(sub):
    first, second = _quorvel.Engine(tools=False), _quorvel.Engine(tools=False)
    first.add_subagent("calc", sub)
    second.add_subagent("calc", sub)
    first.step([tool_use("calc", {"task": "t"}, "x")])
    second.step([tool_use("calc", {"task": "t"}, "x")])
    sub.step("answer")
    assert second.messages[-1]["content"][0]["content"] == "answer"
    assert first.messages[-1]["role"] == "assistant"


def test_add_subagent_rejects_none(parent):
    with pytest.raises(TypeError):
        parent.add_subagent("x", None)
    assert parent.tool_names == []


def test_docstrings():
    assert _quorvel.SubAgent.__doc__ == (
        "\nDeveloper-defined subagent.\n\ndescription: serves as parent LLM tool schema + child system_prompt\n"
        "model: (messages, tools) -> response_content callable\n"
    )
    assert _quorvel.SubAgent.messages_with_system.__doc__ == (
        "Message list with description prepended as the system role.\n"
        "Usage: my_model(sub.messages_with_system, sub.tool_schemas())"
    )
    assert "True=done (result auto-forwarded to parent), False=continue" in _quorvel.SubAgent.step.__doc__
