"""Engine construction, the conversation state and reset."""

import pytest

import _quorvel

BUILTINS = ["Read", "Write", "Edit", "Bash", "Grep", "Glob", "WebFetch", "WebSearch"]


def test_new_engine_defaults():
    e = _quorvel.Engine()
    assert (e.system_prompt, e.max_turns, e.turn_count, e.done, e.last_answer, e.messages) == ("", -1, 0, False, None, [])
    assert e.tool_names == BUILTINS
    assert repr(e) == 'Engine(system_prompt="", messages=0, done=False)'


@pytest.mark.parametrize("tools, names", [(False, []), (True, BUILTINS), (None, BUILTINS), ([], BUILTINS),
                                          ([{"name": "x"}], BUILTINS), (0, BUILTINS), ("no", BUILTINS)])
def test_only_the_boolean_false_disables_builtins(tools, names):
    assert _quorvel.Engine(tools=tools).tool_names == names


def test_constructor_docstring_names_the_arguments():
    lines = _quorvel.Engine.__init__.__doc__.splitlines()
    assert "tools: True(default, enables builtins) | False | list[dict](compat, enables builtins)" in lines
    assert (
        "max_turns: -1(default, unlimited) | positive int -> ValueError when step count with tool_use exceeds limit"
        in lines
    )


@pytest.mark.parametrize("bad", [2**31, -(2**31) - 1, 1.5, "3"])
def test_max_turns_must_be_a_32_bit_int(bad):
    with pytest.raises(TypeError):
        _quorvel.Engine(max_turns=bad)


def test_add_does_not_validate_role_or_content():
    e = _quorvel.Engine(tools=False)
    e.add("system", 42)
    assert e.messages == [{"content": 42, "role": "system"}]
    assert list(e.messages[0]) == ["content", "role"]


def test_messages_are_copies():
    e = _quorvel.Engine(tools=False)
    e.add("user", {"a": [1]})
    got = e.messages
    got.append("x")
    got[0]["content"]["a"].append(2)
    assert e.messages == [{"content": {"a": [1]}, "role": "user"}]


def test_messages_setter_replaces_and_accepts_any_value():
    e = _quorvel.Engine(tools=False)
    e.add("user", "old")
    e.messages = ["x", 1, {"role": "user", "content": "y"}]
    assert e.messages == ["x", 1, {"content": "y", "role": "user"}]
    with pytest.raises(TypeError):
        e.messages = ("not", "a", "list")


def test_messages_setter_keeps_what_converted_before_a_failure():
    e = _quorvel.Engine(tools=False)
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type <class 'int'>"):
        e.messages = [{"role": "user"}, {"role": "assistant"}, {"bad": {1: 2}}]
    assert len(e.messages) == 2


def test_system_prompt_is_writable_and_in_repr():
    e = _quorvel.Engine('say "hi"\n')
    assert repr(e) == 'Engine(system_prompt="say \\"hi\\"\\n", messages=0, done=False)'
    e.system_prompt = "hi"
    e.add("user", "x")
    assert repr(e) == 'Engine(system_prompt="hi", messages=1, done=False)'


def test_repr_of_a_non_utf8_prompt_raises():
    e = _quorvel.Engine(tools=False)
    e.system_prompt = b"\xff"
    with pytest.raises(RuntimeError, match=r"json.exception.type_error.316"):
        repr(e)


def test_reset_clears_the_conversation_but_keeps_registrations():
    e = _quorvel.Engine("prompt", max_turns=5)

    class T(_quorvel.ToolBase):
        def name(self):
            return "T"

        def description(self):
            return ""

    e.register_tool(T())
    e.add("user", "x")
    e.step([{"type": "tool_use", "id": "1", "name": "T"}])
    e.step("final")
    assert (e.done, e.last_answer, e.turn_count) == (True, "final", 1)
    names = e.tool_names
    e.reset()
    assert (e.done, e.last_answer, e.turn_count, e.messages) == (False, None, 0, [])
    assert (e.system_prompt, e.max_turns, e.tool_names) == ("prompt", 5, names)
    assert e.step("again") is True


def test_messages_setter_survives_a_list_that_shrinks_while_converting():
    msgs = []

    class Shrinker:
        def __str__(self):
            msgs.clear()
            return "shrunk"

    msgs.extend([Shrinker(), "a", "b", "c"])
    e = _quorvel.Engine(tools=False)
    e.messages = msgs
    assert e.messages == ["shrunk"]


@pytest.mark.parametrize("use", [repr, lambda o: o.messages, lambda o: o.reset(), lambda o: o.step([])],
                         ids=["repr", "messages", "reset", "step"])
@pytest.mark.parametrize("cls", [_quorvel.Engine, _quorvel.SubAgent])
def test_an_instance_made_without_init_refuses_its_methods(cls, use):
    # Made through __new__ alone it holds no object: every method raises, none crashes.
    obj = cls.__new__(cls)
    with pytest.raises(TypeError, match=rf"^_quorvel\.{cls.__name__}\.__init__\(\) was not called$"):
        use(obj)
