"""quorvel.models.LiteLLM against the fake APIs, through LiteLLM's OpenAI-compatible and Anthropic routes."""

import json
import os

import pytest

import quorvel
from fake_api import KEY, LITELLM_KINDS, Turn, make_model

# litellm's own types, built on first use, warn under pydantic; that is no fault of ours
LITELLM_WARNINGS = [
    pytest.mark.filterwarnings("ignore:Item .* is using the `ReadOnly` qualifier:UserWarning"),
    pytest.mark.filterwarnings("ignore:Accessing the 'model_.*' attribute on the instance:DeprecationWarning"),
]
pytestmark = [*LITELLM_WARNINGS, pytest.mark.usefixtures("direct_connections")]




@pytest.mark.parametrize("stream", [False, True], ids=["plain", "stream"])
@pytest.mark.parametrize("kind", LITELLM_KINDS)
def test_tools_streaming_and_usage(api, kind, stream):
    engine = quorvel.Engine("Be brief.", tools=False)

    @engine.tool("plus", "Add two integers")
    def plus(a: int, b: int) -> int:
        return a + b

    texts = []
    api.script(Turn("Adding.", [("c1", "plus", {"a": 2, "b": 3}), ("c2", "plus", '{"a": 1, "b": 1}')], cache=(4, 2)),
               Turn("It is 5 and 2.", usage=(20, 7), cache=(8, 0)))
    agent = quorvel.Agent(make_model(kind, api, stream=stream, on_text=texts.append), engine=engine)
    result = agent.run("2+3 and 1+1?")
    assert (result.answer, result.stop_reason, result.turns) == ("It is 5 and 2.", "end", 1)
    assert [b["content"] for b in result.messages[2]["content"]] == ["5", "2"]
    assert (result.usage.output_tokens, result.usage.cache_read_tokens) == (12, 12)
    if kind == "litellm-messages":  # the messages API reports cache writes too
        assert result.usage.cache_write_tokens == 2
    assert "".join(texts) == ("Adding.It is 5 and 2." if stream else "")
    # the second request carried the calls and their results, in the route's own format
    sent = json.dumps(api.requests[1])
    assert '"c1"' in sent and '"c2"' in sent and "Be brief." in sent
    assert api.requests[0]["model"] == "fake-model"


@pytest.mark.parametrize("kind", LITELLM_KINDS)
def test_errors_never_show_the_key(api, kind):
    api.script(*[Turn(status=401)] * 3)
    model = make_model(kind, api)
    with pytest.raises(Exception) as info:
        quorvel.Agent(model).run("hello")
    assert type(info.value).__module__.split(".")[0] == "litellm"
    shown = str(info.value) + repr(info.value) + repr(model)
    assert KEY not in shown and "401" in shown
    assert KEY in json.dumps(api.headers)


@pytest.mark.parametrize("kind", LITELLM_KINDS)
def test_max_tokens_and_a_conversation_that_goes_on(api, kind):
    agent = quorvel.Agent(make_model(kind, api))
    api.script(Turn("The answer is", stop="max_tokens"), Turn("Short."))
    assert agent.run("long").stop_reason == "max_tokens"
    assert agent.run("shorter").answer == "Short."
