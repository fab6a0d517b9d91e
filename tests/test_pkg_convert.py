"""The conversions between the engine's conversation and each API's wire format."""

import pytest

import quorvel
from quorvel.models._base import parse_arguments
from quorvel.models._openai_chat import from_chat_reply, to_chat_messages
from quorvel.models._openai_responses import from_response, to_response_input

CONVERSATION = [
    {"role": "user", "content": "task"},
    {"role": "assistant", "content": [
        {"type": "text", "text": "Looking."},
        {"type": "tool_use", "id": "c1", "name": "Read", "input": {"file_path": "a.txt"}},
        {"type": "tool_use", "id": "c2", "name": "Bash", "input": "{not json"},
    ]},
    {"role": "user", "content": [
        {"type": "tool_result", "tool_use_id": "c1", "content": "text of a"},
        {"type": "tool_result", "tool_use_id": "c2", "content": "Error: bad", "is_error": True},
        {"type": "text", "text": "and hurry"},
    ]},
    {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "c3",
                                  "content": [{"type": "text", "text": "x"}, {"type": "text", "text": "y"}]}]},
]


def test_chat_messages_from_engine_conversation():
    assert to_chat_messages("sys", CONVERSATION) == [
        {"role": "system", "content": "sys"},
        {"role": "user", "content": "task"},
        {"role": "assistant", "content": "Looking.", "tool_calls": [
            {"id": "c1", "type": "function", "function": {"name": "Read", "arguments": '{"file_path": "a.txt"}'}},
            # arguments that did not parse are sent back as the model wrote them
            {"id": "c2", "type": "function", "function": {"name": "Bash", "arguments": "{not json"}}]},
        {"role": "tool", "tool_call_id": "c1", "content": "text of a"},
        {"role": "tool", "tool_call_id": "c2", "content": "Error: bad"},
        {"role": "user", "content": "and hurry"},
        {"role": "tool", "tool_call_id": "c3", "content": "xy"},
    ]


def test_response_input_from_engine_conversation():
    assert to_response_input(CONVERSATION) == [
        {"role": "user", "content": "task"},
        {"role": "assistant", "content": "Looking."},
        {"type": "function_call", "call_id": "c1", "name": "Read", "arguments": '{"file_path": "a.txt"}'},
        {"type": "function_call", "call_id": "c2", "name": "Bash", "arguments": "{not json"},
        {"type": "function_call_output", "call_id": "c1", "output": "text of a"},
        {"type": "function_call_output", "call_id": "c2", "output": "Error: bad"},
        {"role": "user", "content": "and hurry"},
        {"type": "function_call_output", "call_id": "c3", "output": "xy"},
    ]


@pytest.mark.parametrize("arguments, expected", [
    ('{"a": 1}', {"a": 1}),
    ({"a": 1}, {"a": 1}),            # servers that send an object
    ("", {}),
    (None, {}),
    ("{not json", "{not json"),      # kept as written: the agent answers it with an error
    ("[1, 2]", "[1, 2]"),            # valid JSON, but not an object
])
def test_arguments_become_tool_input(arguments, expected):
    assert parse_arguments(arguments) == expected


def chat(content=None, tool_calls=None, finish="stop"):
    message = {"role": "assistant", "content": content}
    if tool_calls is not None:
        message["tool_calls"] = tool_calls
    return {"choices": [{"index": 0, "message": message, "finish_reason": finish}]}


def test_chat_reply_text_parts_and_missing_or_repeated_ids():
    reply = from_chat_reply(chat([{"type": "text", "text": "a"}, {"type": "text", "text": "b"}], [
        {"type": "function", "function": {"name": "T", "arguments": "{}"}},
        {"id": "same", "type": "function", "function": {"name": "T", "arguments": "{}"}},
        {"id": "same", "type": "function", "function": {"name": "T", "arguments": "{}"}}], "tool_calls"))
    assert reply.content[0] == {"type": "text", "text": "ab"}
    ids = [b["id"] for b in reply.content[1:]]
    assert ids[1] == "same" and len(set(ids)) == 3  # the engine rejects repeated ids
    assert reply.stop_reason == "tool_use"


@pytest.mark.parametrize("reply, stop", [
    (chat(None), "end"),
    (chat("", finish="length"), "max_tokens"),
    (chat("no", finish="content_filter"), "refused"),
    (chat("odd", finish="something_new"), "something_new"),
    ({"choices": []}, None),
])
def test_chat_stop_reasons_and_empty_replies(reply, stop):
    converted = from_chat_reply(reply)
    assert converted.stop_reason == stop
    assert converted.content[-1]["type"] == "text"


@pytest.mark.parametrize("response, stop", [
    ({"status": "completed", "output": [{"type": "message", "content": [{"type": "output_text", "text": "hi"}]}]},
     "end"),
    ({"status": "incomplete", "incomplete_details": {"reason": "max_output_tokens"}, "output": []}, "max_tokens"),
    ({"status": "completed", "output": [{"type": "message", "content": [{"type": "refusal", "refusal": "no"}]}]},
     "refused"),
    ({"status": "completed", "output": [{"type": "reasoning", "summary": []},
                                        {"type": "function_call", "call_id": "c", "name": "T", "arguments": "{}"}]},
     "tool_use"),
])
def test_response_stop_reasons(response, stop):
    assert from_response(response).stop_reason == stop


class Dumped:
    """Like a pydantic model: model_dump(mode=..., exclude_none=...)."""

    def __init__(self, **fields):
        self.fields = fields
        self.calls = []

    def model_dump(self, **options):
        self.calls.append(options)
        return dict(self.fields)

    def __str__(self):
        return "Dumped(...)"


class OldDumped:
    """model_dump() without keyword arguments."""

    def __init__(self, **fields):
        self.fields = fields

    def model_dump(self):
        return dict(self.fields)


class ToDict:
    def __init__(self, **fields):
        self.fields = fields

    def to_dict(self):
        return dict(self.fields)


def test_to_plain_lets_the_engine_see_tool_use():
    text = Dumped(type="text", text="Calling.")
    reply = [text, OldDumped(type="tool_use", id="t1", name="Read", input=ToDict(file_path="/no/such"))]
    plain = quorvel.to_plain(reply)
    assert plain == [{"type": "text", "text": "Calling."},
                     {"type": "tool_use", "id": "t1", "name": "Read", "input": {"file_path": "/no/such"}}]
    assert text.calls == [{"mode": "json", "exclude_none": True}]

    engine = quorvel.Engine()
    assert engine.step(plain) is False
    assert engine.messages[-1]["content"][0]["tool_use_id"] == "t1"
    # the engine itself keeps its rule: an object it does not know is its str() text
    other = quorvel.Engine()
    assert other.step(text) is True and other.last_answer == "Dumped(...)"


@pytest.mark.parametrize("value", ["s", 3, 2.5, True, None, {"a": (1, [2])}])
def test_to_plain_keeps_plain_values(value):
    expected = {"a": [1, [2]]} if isinstance(value, dict) else value
    assert quorvel.to_plain(value) == expected
