"""The messages API (`tool_use` blocks) through the official `anthropic` library."""

from __future__ import annotations

from typing import Any

from .._types import Reply
from ._base import Model, as_json, tool_spec, unique_call_id, usage_of, with_shared_http_client

STOP_REASONS = {"end_turn": "end", "stop_sequence": "end", "tool_use": "tool_use",
                "max_tokens": "max_tokens", "refusal": "refused"}
# "pause_turn" is kept as it is: the agent sends the paused turn back for the model to go on.


def from_message(message: dict[str, Any]) -> Reply:
    """A message (as plain JSON) -> a Reply.

    A tool_use block without an id, or with one already used in this message, gets a
    generated one.
    """
    content = []
    seen: set[str] = set()
    for block in message.get("content") or []:
        if isinstance(block, dict) and block.get("type") == "tool_use":
            block = {**block, "id": unique_call_id(block.get("id"), len(seen) + 1, seen)}
        content.append(block)
    raw = message.get("stop_reason")
    stop = STOP_REASONS.get(raw, raw) if isinstance(raw, str) else None
    return Reply(content or [{"type": "text", "text": ""}], stop, usage_of(message))


def to_anthropic_messages(messages: list[Any]) -> list[Any]:
    """The engine's conversation, with what the API refuses mended.

    A tool_use whose arguments did not parse keeps its text only in our record: the API
    takes an object there. Empty text blocks are dropped where other blocks remain.
    """
    out = []
    for message in messages:
        content = message.get("content") if isinstance(message, dict) else None
        if isinstance(content, list):
            blocks = []
            for block in content:
                if isinstance(block, dict) and block.get("type") == "tool_use" \
                        and not isinstance(block.get("input", {}), dict):
                    block = {**block, "input": {}}
                if isinstance(block, dict) and block.get("type") == "text" and not block.get("text"):
                    continue
                blocks.append(block)
            message = {**message, "content": blocks or [{"type": "text", "text": "(empty)"}]}
        out.append(message)
    return out


class Anthropic(Model):
    """The messages API.

    A typed output goes through the final-answer tool, or, with `structured_output=True`
    for a model that offers it, as `output_config.format` `json_schema`.
    """

    module = "anthropic"
    extra = "anthropic"

    def __init__(self, model: str, *, client: Any = None, max_tokens: int = 4096, stream: bool = False,
                 on_text: Any = None, structured_output: bool = False, **client_kwargs: Any) -> None:
        super().__init__(model, client=client, stream=stream, on_text=on_text, **client_kwargs)
        self.max_tokens = max_tokens
        self.native_output = structured_output

    def make_client(self, **client_kwargs: Any) -> Any:
        return self.lib.Anthropic(**with_shared_http_client(self.lib, client_kwargs))

    def request(self, system_prompt: str, messages: list[Any], tools: list[dict[str, Any]],
                output: dict[str, Any] | None = None) -> Reply:
        kwargs: dict[str, Any] = {"model": self.model, "max_tokens": self.max_tokens,
                                  "messages": to_anthropic_messages(messages)}
        if system_prompt:
            kwargs["system"] = system_prompt
        if tools:
            kwargs["tools"] = [tool_spec(t, "input_schema") for t in tools]
        if output is not None:
            kwargs["output_config"] = {"format": {"type": "json_schema", "schema": output["schema"]}}
        if not self.stream:
            message = self.client.messages.create(**kwargs)
        else:
            with self.client.messages.stream(**kwargs) as events:
                for delta in events.text_stream:
                    self.text(delta)
                message = events.get_final_message()
        return from_message(as_json(message))
