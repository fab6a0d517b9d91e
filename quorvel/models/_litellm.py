"""Every provider LiteLLM reaches, through the `litellm` library, in chat-completions form."""

from __future__ import annotations

import os
from typing import Any

from .._types import Reply
from . import _limits
from ._base import Model, TextCallback, as_json, require
from ._openai_chat import from_chat_reply, to_chat_messages, to_chat_tools


class LiteLLM(Model):
    """A model named "provider/model" (`"anthropic/..."`, `"gemini/..."`, `"bedrock/..."`,
    `"ollama_chat/..."`, `"openai/..."` for any OpenAI-compatible server with `api_base`).

    `completion_kwargs` go to `litellm.completion` (`api_key`, `api_base`, `num_retries`,
    `timeout`, provider settings). Its exceptions (the `openai` library's classes) propagate
    with the API key removed from their text. A typed output goes through the final-answer
    tool, or, with `structured_output=True`, as `response_format` `json_schema`, which
    LiteLLM hands on to the providers that take it. The agent's `model_timeout` goes as
    LiteLLM's `timeout`, and is checked with the size of the reply as a stream arrives.
    """

    module = "litellm"
    extra = "litellm"
    input_counts_cache = True  # LiteLLM reports every provider in the chat API's terms

    def __init__(self, model: str, *, stream: bool = False, on_text: TextCallback | None = None,
                 structured_output: bool = False, **completion_kwargs: Any) -> None:
        # Unless told otherwise, litellm reads its model table from the package rather than
        # fetching it from the network when it is imported: a model call needs none of it.
        os.environ.setdefault("LITELLM_LOCAL_MODEL_COST_MAP", "True")
        super().__init__(model, stream=stream, on_text=on_text, **completion_kwargs)
        setattr(self.lib, "suppress_debug_info", True)  # else it prints provider lists on stdout
        self.native_output = structured_output
        self.errors: type[BaseException] = require("openai", "litellm").APIError

    def make_client(self, **completion_kwargs: Any) -> Any:
        self.completion_kwargs = completion_kwargs
        return None

    def api_key(self) -> str | None:
        key = self.completion_kwargs.get("api_key")
        return key if isinstance(key, str) else None

    def request(self, system_prompt: str, messages: list[Any], tools: list[dict[str, Any]],
                output: dict[str, Any] | None = None) -> Reply:
        kwargs: dict[str, Any] = {**self.completion_kwargs, "model": self.model,
                                  "messages": to_chat_messages(system_prompt, messages)}
        if tools:
            kwargs["tools"] = to_chat_tools(tools)
        if output is not None:
            kwargs["response_format"] = {"type": "json_schema", "json_schema": {**output, "strict": False}}
        limits = _limits.CURRENT.get()
        left = None if limits is None else limits.left()
        if left is not None:
            kwargs["timeout"] = min(float(kwargs.get("timeout") or left), max(left, 0.001))
        if not self.stream:
            return from_chat_reply(as_json(self.lib.completion(**kwargs)))
        chunks = []
        received = 0
        for chunk in self.lib.completion(**kwargs, stream=True, stream_options={"include_usage": True}):
            chunks.append(chunk)
            choices = getattr(chunk, "choices", None) or []
            delta = getattr(choices[0], "delta", None) if choices else None
            text = getattr(delta, "content", None)
            if isinstance(text, str):
                self.text(text)
            received += len(str(chunk))
            if limits is not None:
                limits.check(received)
        return from_chat_reply(as_json(self.lib.stream_chunk_builder(chunks, messages=kwargs["messages"])))

    def __repr__(self) -> str:
        base = self.completion_kwargs.get("api_base") or self.completion_kwargs.get("base_url")
        where = f", api_base={str(base)!r}" if base is not None else ""
        return f"LiteLLM(model={self.model!r}{where})"
