"""The Responses API (`function_call` items) through the official `openai` library."""

from __future__ import annotations

from typing import Any

from .._types import Reply
from ._base import OpenAIModel, arguments_text, content_text, parse_arguments, usage_of

INCOMPLETE = {"max_output_tokens": "max_tokens", "content_filter": "refused"}


def to_response_tools(tools: list[dict[str, Any]]) -> list[dict[str, Any]]:
    return [{"type": "function", "name": tool["name"], "description": tool.get("description", ""),
             "parameters": tool.get("input_schema") or {"type": "object", "properties": {}},
             "strict": False} for tool in tools]


def to_response_input(messages: list[Any]) -> list[dict[str, Any]]:
    """The engine's conversation -> Responses input items.

    Text becomes messages of the same role, tool_use blocks `function_call` items and
    tool_result blocks `function_call_output` items, in conversation order.
    """
    items: list[dict[str, Any]] = []
    for message in messages:
        role = message.get("role", "user")
        content = message.get("content", "")
        if not isinstance(content, list):
            items.append({"role": role, "content": content_text(content)})
            continue
        for block in content:
            kind = block.get("type") if isinstance(block, dict) else None
            if kind == "tool_use":
                items.append({"type": "function_call", "call_id": block["id"], "name": block["name"],
                              "arguments": arguments_text(block.get("input", {}))})
            elif kind == "tool_result":
                items.append({"type": "function_call_output", "call_id": block["tool_use_id"],
                              "output": content_text(block.get("content", ""))})
            else:
                text = str(block.get("text", "")) if kind == "text" else content_text(block)
                if text:
                    items.append({"role": role, "content": text})
    return items


def from_response(response: dict[str, Any]) -> Reply:
    """A response (as plain JSON) -> a Reply."""
    blocks: list[dict[str, Any]] = []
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
            blocks.append({"type": "tool_use", "id": item.get("call_id") or item.get("id", ""),
                           "name": item.get("name", ""), "input": parse_arguments(item.get("arguments"))})
    calls = any(b["type"] == "tool_use" for b in blocks)
    if not blocks:
        blocks.append({"type": "text", "text": ""})
    status = response.get("status")
    if status == "incomplete":
        reason = (response.get("incomplete_details") or {}).get("reason")
        stop = INCOMPLETE.get(reason, reason) if isinstance(reason, str) else "incomplete"
    elif refused:
        stop = "refused"
    elif status in (None, "completed"):
        stop = "tool_use" if calls else "end"
    else:
        stop = status
    return Reply(blocks, stop, usage_of(response))


class OpenAIResponses(OpenAIModel):
    """The Responses API with function tools."""

    def request(self, system_prompt: str, messages: list[Any], tools: list[dict[str, Any]]) -> Reply:
        kwargs: dict[str, Any] = {"model": self.model, "input": to_response_input(messages), "store": False}
        if system_prompt:
            kwargs["instructions"] = system_prompt
        if tools:
            kwargs["tools"] = to_response_tools(tools)
        if not self.stream:
            response = self.client.responses.create(**kwargs)
        else:
            final = None
            with self.client.responses.stream(**kwargs) as events:
                for event in events:
                    if event.type == "response.output_text.delta":
                        self.text(event.delta)
                    elif event.type == "response.incomplete":  # cut off: the helper wants "completed"
                        final = event.response
                response = final if final is not None else events.get_final_response()
        return from_response(response.model_dump(mode="json", exclude_none=True, warnings=False))
