"""Compaction: the byte-based estimate, the summarisation prompt, the summary, maybe_compact."""

import pytest

import _quorvel

HEADER = (
    "The following is a conversation history of an AI assistant. Please summarize the conversation concisely while "
    "retaining key information, completed tasks, and important decisions.\n\n<conversation>\n"
)
FOOTER = (
    "</conversation>\n\nPlease summarize the above conversation and write it inside the <result> tag. The summary "
    "will be used as future conversation context."
)


@pytest.fixture
def compact():
    return _quorvel.Compact()


def user(content):
    return {"role": "user", "content": content}


def text(t):
    return {"type": "text", "text": t}


def result(content, **extra):
    return {"type": "tool_result", "tool_use_id": "t", "content": content, **extra}


def test_fixed_texts_have_their_lengths():
    assert len(HEADER.encode()) == 195
    assert len(FOOTER.encode()) == 151


@pytest.mark.parametrize(
    "messages, tokens",
    [
        ([], 0),
        ([user("x" * 10)], 3),
        ([user("x" * 11)], 3),
        ([user("x" * 12)], 4),
        ([user("\u00e9" * 6)], 4),  # 12 UTF-8 bytes, 6 characters
        ([user("\u20ac" * 3)], 3),  # 9 bytes
        ([user("x" * 2), user("x" * 2)], 1),  # bytes are summed before dividing
        ([user([text("abc"), text("def")])], 2),
        ([user([{"type": "tool_use", "id": "t", "name": "Read", "input": {"file_path": "x" * 300}}])], 0),
        ([user([result("x" * 30)])], 10),
        ([user([result([text("x" * 30)])])], 0),  # a list content counts nothing
        ([user([{"type": "tool_result", "tool_use_id": "t"}])], 0),  # nor a missing one
        ([user([text("x" * 3), {"type": "image", "text": "x" * 30}, {"text": "x" * 30}])], 1),
        ([{"role": "user"}, None, user(None), user(42), user({"text": "x" * 30})], 0),
    ],
)
def test_estimate_counts_utf8_bytes_over_three(compact, messages, tokens):
    assert compact.estimate_tokens(messages) == tokens


@pytest.mark.parametrize(
    "messages, threshold, expected",
    [
        ([], 80000, False),
        ([], 0, True),
        ([user("x" * 12)], 4, True),  # equal to the threshold counts as exceeding it
        ([user("x" * 12)], 5, False),
        ([user("x" * 240003)], 80000, True),
        ([user("x" * 239999)], 80000, False),  # default threshold: 80000
    ],
)
def test_should_compact(compact, messages, threshold, expected):
    if threshold == 80000:
        assert compact.should_compact(messages) is expected
    assert compact.should_compact(messages, threshold) is expected
    assert compact.should_compact(messages, threshold=threshold) is expected


@pytest.mark.parametrize(
    "messages, message",
    [
        (["just a string"], "[json.exception.type_error.305] cannot use operator[] with a string argument with string"),
        ([[1]], "[json.exception.type_error.305] cannot use operator[] with a string argument with array"),
        ([user(["block"])], "[json.exception.type_error.306] cannot use value() with string"),
        ([user([text(5)])], "[json.exception.type_error.302] type must be string, but is number"),
    ],
)
def test_estimate_type_errors(compact, messages, message):
    with pytest.raises(RuntimeError) as err:
        compact.estimate_tokens(messages)
    assert str(err.value) == message


@pytest.mark.parametrize("method", ["estimate_tokens", "should_compact", "make_prompt"])
def test_messages_must_be_a_list(compact, method):
    with pytest.raises(TypeError):
        getattr(compact, method)((user("x"),))


def test_prompt_layout(compact):
    messages = [
        user("Hi"),
        {"role": "assistant", "content": [text("Hello"), {"type": "tool_use", "id": "x1", "name": "Read", "input": {"p": 1}}]},
    ]
    assert compact.make_prompt(messages) == HEADER + "[user]\nHi\n\n[assistant]\nHello\n[Tool call: Read]\n\n" + FOOTER


@pytest.mark.parametrize(
    "message, body",
    [
        ({"content": "x"}, "[unknown]\nx\n\n"),
        ({"role": "user", "content": None}, "[user]\n"),
        ({"role": "user"}, "[user]\n"),
        ({"role": "user", "content": 7}, "[user]\n"),
        ({"role": "user", "content": []}, "[user]\n\n"),
        (user([{"type": "tool_use", "id": "t"}]), "[user]\n[Tool call: ?]\n\n"),
        (user([result("x" * 20)]), "[user]\n[Tool result: " + "x" * 20 + "...]\n\n"),
        (user([result("0123456789" * 25)]), "[user]\n[Tool result: " + "0123456789" * 20 + "...]\n\n"),
        (user([result([text("inner")]), {"type": "tool_result"}]), "[user]\n\n"),
        (user([result("bad", is_error=True)]), "[user]\n[Tool result: bad...]\n\n"),
        (user([{"type": "image", "text": "hidden"}, {"text": "untyped"}]), "[user]\n\n"),
        (user([{"type": "text"}]), "[user]\n\n\n"),
    ],
)
def test_prompt_body(compact, message, body):
    assert compact.make_prompt([message]) == HEADER + body + FOOTER


def test_prompt_cut_keeps_whole_characters(compact):
    content = "a" + "\u20ac" * 83  # 250 bytes; byte 200 falls inside a character
    assert len(content.encode()) == 250
    prompt = compact.make_prompt([user([result(content)])])
    assert prompt == HEADER + "[user]\n[Tool result: " + "a" + "\u20ac" * 66 + "...]\n\n" + FOOTER
    assert "\ufffd" not in prompt


@pytest.mark.parametrize("char", ["\u00e9", "\u20ac", "\U0001f600"])
def test_prompt_cut_never_exceeds_the_limit(compact, char):
    for pad in range(4):
        content = "x" * pad + char * 100
        quoted = compact.make_prompt([user([result(content)])]).split("[Tool result: ")[1].split("...]")[0]
        assert len(quoted.encode()) <= 200
        assert len(quoted.encode()) > 196
        assert content.startswith(quoted)


@pytest.mark.parametrize(
    "messages, message",
    [
        ([None], "[json.exception.type_error.306] cannot use value() with null"),
        (["s"], "[json.exception.type_error.306] cannot use value() with string"),
        ([{"role": 1, "content": "x"}], "[json.exception.type_error.302] type must be string, but is number"),
        ([user([text(None)])], "[json.exception.type_error.302] type must be string, but is null"),
        ([user([{"type": "tool_use", "name": 3}])], "[json.exception.type_error.302] type must be string, but is number"),
        ([user([1])], "[json.exception.type_error.306] cannot use value() with number"),
    ],
)
def test_prompt_type_errors(compact, messages, message):
    with pytest.raises(RuntimeError) as err:
        compact.make_prompt(messages)
    assert str(err.value) == message


@pytest.mark.parametrize(
    "response, summary",
    [
        ("<result>first</result> and <result>second</result>", "first"),
        ("before <result>\n  kept  text \r\n\t</result> after", "kept  text"),
        ("<result>\n\n \n</result>", "<result>\n\n \n</result>"),
        ("<result></result>", "<result></result>"),
        ("  <result>open only", "  <result>open only"),
        ("no tags at all\n", "no tags at all\n"),
        ("</result>backwards<result>", "</result>backwards<result>"),
        ("<result>\u00a0nbsp</result>", "\u00a0nbsp"),
        ("<result>\fform feed </result>", "\fform feed"),
        ("<result>a<result>b</result>", "a<result>b"),
        ("<RESULT>upper</RESULT>", "<RESULT>upper</RESULT>"),
        ("<result>multi\nline</result>", "multi\nline"),
    ],
)
def test_parse_response(compact, response, summary):
    assert compact.parse_response(response) == summary


@pytest.mark.parametrize("messages", [[], [user("a"), user("b")], ["anything", 1]])
def test_apply_returns_one_user_message(compact, messages):
    before = list(messages)
    assert compact.apply(messages, "the summary") == [{"content": "the summary", "role": "user"}]
    assert messages == before


@pytest.fixture
def long_engine():
    e = _quorvel.Engine("sys", tools=False)
    e.register_tool(lambda: "r" * 250, name="fetch", description="d")
    e.add("user", "x" * 30)
    e.step([{"type": "tool_use", "id": "t1", "name": "fetch", "input": {}}])
    e.step("all done")
    return e  # 30 + 250 + 8 bytes: estimate 96


def test_maybe_compact_below_threshold_calls_nothing(long_engine):
    calls = []
    before = long_engine.messages
    assert long_engine.maybe_compact(lambda m: calls.append(m), 97) is False
    assert long_engine.maybe_compact(lambda m: calls.append(m)) is False  # default 80000
    assert calls == []
    assert long_engine.messages == before


def test_maybe_compact_replaces_the_conversation(long_engine):
    seen = []

    def model(messages):
        seen.append(messages)
        return "Here it is: <result>\n  user asked, tool fetched, done\n</result>"

    expected_prompt = _quorvel.Compact().make_prompt(long_engine.messages)
    state = (long_engine.done, long_engine.last_answer, long_engine.turn_count, long_engine.tool_names)
    assert long_engine.maybe_compact(model, 96) is True  # equal to the threshold compacts
    assert seen == [[{"content": expected_prompt, "role": "user"}]]
    assert long_engine.messages == [{"content": "user asked, tool fetched, done", "role": "user"}]
    assert (long_engine.done, long_engine.last_answer, long_engine.turn_count, long_engine.tool_names) == state
    assert long_engine.system_prompt == "sys"


@pytest.mark.parametrize(
    "reply, summary",
    [
        ("no tags here", "no tags here"),
        ({"type": "text", "text": "<result>obj</result>"}, "obj"),
        ([{"type": "tool_use"}, {"type": "text", "text": "first"}, {"type": "text", "text": "second"}], "first"),
        ([{"type": "image"}], ""),
        (None, ""),
    ],
)
def test_maybe_compact_reads_the_first_text_block(long_engine, reply, summary):
    assert long_engine.maybe_compact(lambda m: reply, 0) is True
    assert long_engine.messages == [{"content": summary, "role": "user"}]


def test_maybe_compact_keeps_messages_when_the_model_fails(long_engine):
    before = long_engine.messages

    def model(messages):
        raise ConnectionError("offline")

    assert long_engine.maybe_compact(model, 0) is False
    assert long_engine.maybe_compact("not callable", 0) is False
    assert long_engine.messages == before


@pytest.mark.parametrize(
    "reply, error",
    [
        (["loose", {"type": "text", "text": "x"}], "cannot use value() with string"),
        ({"type": "text", "text": 4}, "type must be string, but is number"),
        ({1: "int key"}, "Unable to cast"),
    ],
)
def test_maybe_compact_bad_reply_raises_and_keeps_messages(long_engine, reply, error):
    before = long_engine.messages
    with pytest.raises(RuntimeError) as err:
        long_engine.maybe_compact(lambda m: reply, 0)
    assert error in str(err.value)
    assert long_engine.messages == before


def test_maybe_compact_lets_keyboard_interrupt_through(long_engine):
    before = long_engine.messages

    def model(messages):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        long_engine.maybe_compact(model, 0)
    assert long_engine.messages == before


def test_maybe_compact_prompt_has_whole_characters():
    e = _quorvel.Engine(tools=False)
    e.messages = [user([result("a" + "\u20ac" * 83)])]
    seen = []
    e.maybe_compact(lambda m: seen.append(m[0]["content"]) or "s", 0)
    assert "[Tool result: a" + "\u20ac" * 66 + "...]\n" in seen[0]
    assert "\ufffd" not in seen[0]


@pytest.mark.parametrize("method", ["estimate_tokens", "make_prompt"])
def test_list_changed_while_converting(compact, method):
    messages = []

    class Shrinks:
        def __str__(self):
            messages.clear()
            return "xyz"

    messages.extend([user(Shrinks()), user("later"), user("last")])
    out = getattr(compact, method)(messages)
    assert out == 1 if method == "estimate_tokens" else out == HEADER + "[user]\nxyz\n\n" + FOOTER


def test_docstrings():
    assert _quorvel.Compact.__doc__ == (
        "\nContext compact utility.\n\nThe developer invokes the LLM directly.\n"
        "This class provides token estimation, compact prompt generation, and response parsing.\n"
    )
    assert _quorvel.Engine.maybe_compact.__doc__.endswith(
        "If estimated tokens exceed threshold, compact messages using model_fn.\n"
        "Returns True=compacted, False=skipped. model_fn: (messages) -> content\n"
    )
