"""The Responses API (`function_call` items) through the official `openai` library."""

from __future__ import annotations

from typing import Any

from .._types import ModelError, Reply
from ._base import OpenAIModel, as_json, parse_arguments, read_message, tool_spec, unique_call_id, usage_of

# A response ends "completed", or "incomplete" when it was cut off at max_output_tokens;
# any other status (failed, incomplete for another reason, cancelled, queued, in progress)
# carries no answer.
ENDED = "the model's response ended with status {status!r}{detail}; it holds no answer"


def to_response_tools(tools: list[dict[str, Any]]) -> list[dict[str, Any]]:
    return [{"type": "function", **tool_spec(tool), "strict": False} for tool in tools]


def to_response_input(messages: list[Any]) -> list[dict[str, Any]]:
    """The engine's conversation -> Responses input items.

    Text becomes messages of the same role, tool_use blocks `function_call` items and
    tool_result blocks `function_call_output` items, in conversation order.
    """
    items: list[dict[str, Any]] = []
    for message in messages:
        role, content = read_message(message)
        if isinstance(content, str):
            items.append({"role": role, "content": content})
            continue
        for part in content:
            match part:
                case ("tool_use", call_id, name, arguments):
                    items.append({"type": "function_call", "call_id": call_id, "name": name,
                                  "arguments": arguments})
                case ("tool_result", call_id, text):
                    items.append({"type": "function_call_output", "call_id": call_id, "output": text})
                case ("text", text) if text:
                    items.append({"role": role, "content": text})
    return items


def _failure(response: dict[str, Any]) -> str | None:
    """Why a response holds no answer, or None when it does."""
    status = response.get("status")
    if status in (None, "completed"):
        return None
    reason = (response.get("incomplete_details") or {}).get("reason")
    if status == "incomplete" and reason == "max_output_tokens":
        return None
    error = response.get("error") or {}
    detail = ": ".join(str(part) for part in (reason, error.get("code"), error.get("message")) if part)
    return ENDED.format(status=status, detail=f" ({detail})" if detail else "")


def from_response(response: dict[str, Any]) -> Reply:
    """A response (as plain JSON) -> a Reply.

    A function call without a call id, or with one already used in this response, gets a
    generated one. A response whose status says it holds no answer raises `ModelError`.
    """
    failure = _failure(response)
    if failure is not None:
        raise ModelError(failure)
    blocks: list[dict[str, Any]] = []
    seen: set[str] = set()
    refused = False
    for item in response.get("output") or []:
        if item.get("type") == "message":
            for part in item.get("content") or []:
                if part.get("type") == "output_text":
                    blocks.append({"type": "text", "text": part.get("text", "")})
                elif part.get("type") == "refusal":
                    refused = True
                    blocks.append({"type": "text", "text": part.get("refusal", "")})
        elif item.get("type") == "function_call":
            given = item.get("call_id") or item.get("id")
            blocks.append({"type": "tool_use", "id": unique_call_id(given, len(seen) + 1, seen),
                           "name": item.get("name", ""), "input": parse_arguments(item.get("arguments"))})
    if not blocks:
        blocks.append({"type": "text", "text": ""})
    if response.get("status") == "incomplete":
        stop = "max_tokens"
    elif refused:
        stop = "refused"
    else:
        stop = "tool_use" if seen else "end"
    return Reply(blocks, stop, usage_of(response))


class OpenAIResponses(OpenAIModel):
    """The Responses API with function tools. A typed output goes as `text.format` `json_schema`."""

    native_output = True

    def request(self, system_prompt: str, messages: list[Any], tools: list[dict[str, Any]],
                output: dict[str, Any] | None = None) -> Reply:
        kwargs: dict[str, Any] = {"model": self.model, "input": to_response_input(messages), "store": False}
        if system_prompt:
            kwargs["instructions"] = system_prompt
        if tools:
            kwargs["tools"] = to_response_tools(tools)
        if output is not None:
            kwargs["text"] = {"format": {"type": "json_schema", **output, "strict": False}}
        if not self.stream:
            return from_response(self.post("/responses", kwargs, self.client.responses.create))
        else:
            final = None
            with self.client.responses.stream(**kwargs) as events:
                for event in events:
                    if event.type == "response.output_text.delta":
                        self.text(event.delta)
                    elif event.type in ("response.incomplete", "response.failed"):  # the helper wants "completed"
                        final = event.response
                response = final if final is not None else events.get_final_response()
        return from_response(as_json(response))
