"""Chat completions (`tool_calls`) through the official `openai` library."""

from __future__ import annotations

from typing import Any

from .._types import Reply
from ._base import OpenAIModel, as_json, parse_arguments, read_message, tool_spec, unique_call_id, usage_of

STOP_REASONS = {"stop": "end", "tool_calls": "tool_use", "function_call": "tool_use",
                "length": "max_tokens", "content_filter": "refused"}


def to_chat_tools(tools: list[dict[str, Any]]) -> list[dict[str, Any]]:
    """Tool schemas {name, description, input_schema} -> chat-completions function tools."""
    return [{"type": "function", "function": tool_spec(tool)} for tool in tools]


def to_chat_messages(system_prompt: str, messages: list[Any]) -> list[dict[str, Any]]:
    """The engine's conversation -> chat-completions messages.

    The system prompt becomes a system message; an assistant message's tool_use blocks
    become its `tool_calls`; each tool_result block becomes one "tool" message, placed
    before any text of the same user message so that it follows the tool calls.
    """
    out: list[dict[str, Any]] = []
    if system_prompt:
        out.append({"role": "system", "content": system_prompt})
    for message in messages:
        role, content = read_message(message)
        if isinstance(content, str):
            out.append({"role": role, "content": content})
            continue
        texts: list[str] = []
        calls: list[dict[str, Any]] = []
        results: list[dict[str, Any]] = []
        for part in content:
            match part:
                case ("tool_use", call_id, name, arguments):
                    calls.append({"id": call_id, "type": "function",
                                  "function": {"name": name, "arguments": arguments}})
                case ("tool_result", call_id, text):
                    results.append({"role": "tool", "tool_call_id": call_id, "content": text})
                case ("text", text):
                    texts.append(text)
        text = "\n".join(t for t in texts if t)
        if calls:
            out.append({"role": role, "content": text or None, "tool_calls": calls})
        out.extend(results)
        if not calls and (text or not results):
            out.append({"role": role, "content": text})
    return out


def from_chat_reply(reply: dict[str, Any]) -> Reply:
    """A chat completion (as plain JSON) -> a Reply.

    Each tool call becomes a tool_use block whose input is the parsed arguments. A call
    without an id, or with an id already used in this reply, gets a generated one.
    """
    choices = reply.get("choices") or [{}]
    choice = choices[0]
    message = choice.get("message") or {}
    blocks: list[dict[str, Any]] = []
    content = message.get("content")
    if isinstance(content, list):  # some servers send content parts
        content = "".join(p.get("text", "") for p in content if isinstance(p, dict) and p.get("type") == "text")
    if content:
        blocks.append({"type": "text", "text": str(content)})
    refusal = message.get("refusal")
    if refusal:
        blocks.append({"type": "text", "text": str(refusal)})
    seen: set[str] = set()
    for n, call in enumerate(message.get("tool_calls") or [], start=1):
        function = call.get("function") or {}
        blocks.append({"type": "tool_use", "id": unique_call_id(call.get("id"), n, seen),
                       "name": str(function.get("name", "")),
                       "input": parse_arguments(function.get("arguments"))})
    if not blocks:
        blocks.append({"type": "text", "text": ""})
    raw = choice.get("finish_reason")
    stop = "refused" if refusal else STOP_REASONS.get(raw, raw)
    return Reply(blocks, stop, usage_of(reply, "prompt_tokens", "completion_tokens"))


class OpenAIChat(OpenAIModel):
    """Chat completions with `tool_calls`; any OpenAI-compatible server through `base_url`.

    A typed output goes as `response_format` `json_schema`.
    """

    native_output = True

    def request(self, system_prompt: str, messages: list[Any], tools: list[dict[str, Any]],
                output: dict[str, Any] | None = None) -> Reply:
        kwargs: dict[str, Any] = {"model": self.model, "messages": to_chat_messages(system_prompt, messages)}
        if tools:
            kwargs["tools"] = to_chat_tools(tools)
        if output is not None:
            kwargs["response_format"] = {"type": "json_schema", "json_schema": {**output, "strict": False}}
        completions = self.client.chat.completions
        if not self.stream:
            return from_chat_reply(self.post("/chat/completions", kwargs, completions.create))
        else:
            with completions.stream(**kwargs, stream_options={"include_usage": True}) as events:
                for event in events:
                    if event.type == "content.delta":
                        self.text(event.delta)
                try:
                    completion = events.get_final_completion()
                except self.lib.LengthFinishReasonError as e:  # cut off: still a reply, reported as such
                    completion = e.completion
        return from_chat_reply(as_json(completion))
