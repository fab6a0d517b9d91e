"""What the model adapters send, and the HTTP client they share."""

import pytest

openai = pytest.importorskip("openai")

from openai._utils import maybe_transform  # noqa: E402
from openai.types.chat import completion_create_params  # noqa: E402
from openai.types.responses import response_create_params  # noqa: E402

from quorvel.models import OpenAIChat  # noqa: E402
from quorvel.models._openai_chat import to_chat_messages, to_chat_tools  # noqa: E402
from quorvel.models._openai_responses import to_response_input, to_response_tools  # noqa: E402

CONVERSATION = [
    {"role": "user", "content": "fix the bug in é.py"},
    {"role": "assistant", "content": [{"type": "text", "text": "looking"},
                                      {"type": "tool_use", "id": "c1", "name": "Bash", "input": {"command": "ls"}},
                                      {"type": "tool_use", "id": "c2", "name": "Read", "input": "not json"}]},
    {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "c1", "content": "a.py\n"},
                                 {"type": "tool_result", "tool_use_id": "c2", "content": [{"type": "text", "text": "x"}]},
                                 {"type": "text", "text": "and then?"}]},
]
TOOLS = [{"name": "Bash", "description": "run", "input_schema": {"type": "object", "properties": {"command": {"type": "string"}}}}]
OUTPUT = {"name": "answer", "schema": {"type": "object", "properties": {"n": {"type": "integer"}}}}


@pytest.mark.parametrize("body, params", [
    ({"model": "m", "messages": to_chat_messages("be brief", CONVERSATION), "tools": to_chat_tools(TOOLS),
      "response_format": {"type": "json_schema", "json_schema": {**OUTPUT, "strict": False}}},
     completion_create_params.CompletionCreateParamsNonStreaming),
    ({"model": "m", "input": to_response_input(CONVERSATION), "store": False, "instructions": "be brief",
      "tools": to_response_tools(TOOLS), "text": {"format": {"type": "json_schema", **OUTPUT, "strict": False}}},
     response_create_params.ResponseCreateParamsNonStreaming),
], ids=["chat", "responses"])
def test_the_library_would_send_our_bodies_unchanged(body, params):
    """The adapters post their bodies as built; the library's typed transform must agree."""
    assert maybe_transform(body, params) == body


def test_models_share_one_http_client(monkeypatch):
    url = "http://127.0.0.1:9/v1"
    a, b = OpenAIChat("m", api_key="k1", base_url=url), OpenAIChat("m", api_key="k2", base_url=url)
    assert a.client._client is b.client._client and (a.client.api_key, b.client.api_key) == ("k1", "k2")
    monkeypatch.setenv("HTTPS_PROXY", "http://127.0.0.1:9")
    assert OpenAIChat("m", api_key="k", base_url=url).client._client is not a.client._client
    given = openai.DefaultHttpxClient()
    assert OpenAIChat("m", api_key="k", base_url=url, http_client=given).client._client is given
