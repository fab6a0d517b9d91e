"""OpenTelemetry spans of a run, after the GenAI semantic conventions: a sink of the events.

    agent = quorvel.Agent(model, tracing=True)       # or tracing="content"

A run is an `invoke_agent` span, each model call a `chat <model>` span in it, each tool call
an `execute_tool <name>` span; a sub-agent's run sits in the `execute_tool` span of the call
that started it. Every span starts and ends at the times of its events. The top run's span
is a child of the span that is current when the run starts, so an application's own span
wraps it; the run's span is current while it runs, and a model call's span while the model
is asked, so that spans the application's instrumented HTTP client makes land inside. A
tool's progress reports (an MCP server's) are events of its span.

quorvel sets up no tracer provider and no exporter: the spans go wherever the application's
provider sends them, and nowhere without one. Message contents (the messages sent and
received, tool arguments and results) are recorded only with `content=True`.

Needs `opentelemetry-api` (the "otel" extra).
"""

from __future__ import annotations

import json
import threading
from dataclasses import dataclass, field
from typing import Any

from .events import Appended, Event, ModelReply, ModelRequest, RunEnd, RunStart, ToolCall, ToolProgress, ToolResult

try:
    from opentelemetry import context as otel_context
    from opentelemetry import trace
    from opentelemetry.trace import Span, SpanKind, Status, StatusCode
except ImportError:  # pragma: no cover - said plainly where it is asked for
    raise ImportError('tracing needs the opentelemetry-api package: pip install "quorvel[otel]"') from None

__all__ = ["Tracing"]

# quorvel's stop reasons as the conventions name the finish reasons.
FINISH_REASONS = {"end": "stop", "tool_use": "tool_call", "max_tokens": "length", "refused": "content_filter"}
TOOL_ERROR = "tool_error"  # error.type of a call whose result is an error


def _ns(seconds: float) -> int:
    return int(seconds * 1e9)


def _json(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, default=str)


def _parts(content: Any) -> list[dict[str, Any]]:
    """A message's content as the conventions' parts."""
    if not isinstance(content, list):
        return [{"type": "text", "content": content if isinstance(content, str) else _json(content)}]
    parts: list[dict[str, Any]] = []
    for block in content:
        kind = block.get("type") if isinstance(block, dict) else None
        if kind == "text":
            parts.append({"type": "text", "content": block.get("text", "")})
        elif kind == "tool_use":
            parts.append({"type": "tool_call", "id": block.get("id"), "name": block.get("name"),
                          "arguments": block.get("input")})
        elif kind == "tool_result":
            parts.append({"type": "tool_call_response", "id": block.get("tool_use_id"),
                          "response": block.get("content")})
        elif kind == "thinking":
            parts.append({"type": "reasoning", "content": block.get("thinking", "")})
        elif isinstance(block, dict):
            parts.append({**block, "type": str(kind)})
        else:
            parts.append({"type": "text", "content": _json(block)})
    return parts


def _messages(messages: list[Any]) -> str:
    """The conversation as `gen_ai.input.messages` holds it (JSON text)."""
    out = []
    for message in messages:
        if not isinstance(message, dict):
            continue
        parts = _parts(message.get("content"))
        role = message.get("role", "user")
        if role == "user" and parts and all(p["type"] == "tool_call_response" for p in parts):
            role = "tool"
        out.append({"role": role, "parts": parts})
    return _json(out)


def _error_type(error: str) -> str:
    """The exception's type from RunEnd.error ("ValueError: text", or only a type name)."""
    return error.split(":", 1)[0].strip() or "_OTHER"


@dataclass
class _Run:
    span: Span
    parent_run: str | None
    messages: list[Any]  # the conversation, kept only when contents are recorded
    system_prompt: str
    chat: Span | None = None
    tools: dict[str, Span] = field(default_factory=dict)
    tokens: list[tuple[Span, Any, int]] = field(default_factory=list)  # attached: span, token, thread


class Tracing:
    """A sink that turns the events of runs into OpenTelemetry spans.

    `content`: also record the messages, tool arguments and results (they may hold what
    should not leave the machine). `tracer_provider`: the provider to take the tracer from
    (by default the global one, whenever the application sets it). `provider`: the model
    API's name for `gen_ai.provider.name` ("openai", "anthropic"). `input_counts_cache`: the
    API's input count already holds the cached tokens; when it does not (the messages API),
    they are added, since `gen_ai.usage.input_tokens` counts them.
    """

    def __init__(self, content: bool = False, *, tracer_provider: Any = None, provider: str | None = None,
                 input_counts_cache: bool = False) -> None:
        from . import __version__

        self.content = content
        self.provider = provider
        self.input_counts_cache = input_counts_cache
        self.tracer = trace.get_tracer("quorvel", __version__, tracer_provider=tracer_provider)
        self._runs: dict[str, _Run] = {}
        self._lock = threading.Lock()

    @classmethod
    def for_model(cls, model: Any, content: bool = False) -> Tracing:
        """The sink for an agent of `model`: a `quorvel.models` model names its API."""
        provider = {"anthropic": "anthropic", "openai": "openai"}.get(getattr(model, "module", None) or "")
        return cls(content, provider=provider, input_counts_cache=bool(getattr(model, "input_counts_cache", False)))

    def __repr__(self) -> str:
        return f"Tracing(content={self.content})"

    def __call__(self, event: Event) -> None:
        with self._lock:
            if isinstance(event, RunStart):
                self._run_start(event)
                return
            run = self._runs.get(event.run_id)
            if run is None:
                return
            if isinstance(event, ModelRequest):
                self._model_request(run, event)
            elif isinstance(event, ModelReply):
                self._model_reply(run, event)
            elif isinstance(event, ToolCall):
                self._tool_call(run, event)
            elif isinstance(event, ToolResult):
                self._tool_result(run, event)
            elif isinstance(event, ToolProgress):
                self._tool_progress(run, event)
            elif isinstance(event, Appended):
                if self.content:
                    run.messages[event.index:] = event.messages
            elif isinstance(event, RunEnd):
                self._run_end(event.run_id, event)

    def close(self) -> None:
        """End the spans of runs that never ended (the agent was closed in the middle)."""
        with self._lock:
            for run_id in [r for r, run in self._runs.items() if run.parent_run not in self._runs]:
                self._run_end(run_id, None)

    # -- the spans --------------------------------------------------------------------------

    def _common(self, operation: str) -> dict[str, Any]:
        attributes: dict[str, Any] = {"gen_ai.operation.name": operation}
        if self.provider:
            attributes["gen_ai.provider.name"] = self.provider
        return attributes

    def _run_start(self, event: RunStart) -> None:
        parent = self._runs.get(event.parent_run_id or "")
        if parent is not None:
            span = parent.tools.get(event.parent_call_id or "", parent.span)
            ctx = trace.set_span_in_context(span)
        else:
            ctx = otel_context.get_current()
        attributes = self._common("invoke_agent")
        if event.agent:
            attributes["gen_ai.agent.name"] = event.agent
        if event.model:
            attributes["gen_ai.request.model"] = event.model
        if self.content:
            if event.system_prompt:
                attributes["gen_ai.system_instructions"] = _json([{"type": "text", "content": event.system_prompt}])
            attributes["gen_ai.input.messages"] = _json([{"role": "user",
                                                          "parts": [{"type": "text", "content": event.task}]}])
        name = f"invoke_agent {event.agent}" if event.agent else "invoke_agent"
        span = self.tracer.start_span(name, ctx, SpanKind.INTERNAL, attributes, start_time=_ns(event.time))
        run = _Run(span, event.parent_run_id if parent is not None else None,
                   list(event.messages) if self.content else [], event.system_prompt)
        self._runs[event.run_id] = run
        self._attach(run, span)

    def _model_request(self, run: _Run, event: ModelRequest) -> None:
        if run.chat is not None:  # a call that never got its reply
            self._end_chat(run, event.time, "_OTHER")
        attributes = self._common("chat")
        if event.model:
            attributes["gen_ai.request.model"] = event.model
        if self.content:
            if run.system_prompt:
                attributes["gen_ai.system_instructions"] = _json([{"type": "text", "content": run.system_prompt}])
            attributes["gen_ai.input.messages"] = _messages(run.messages[:event.messages])
        name = f"chat {event.model}" if event.model else "chat"
        run.chat = self.tracer.start_span(name, trace.set_span_in_context(run.span), SpanKind.CLIENT, attributes,
                                          start_time=_ns(event.time))
        self._attach(run, run.chat)

    def _model_reply(self, run: _Run, event: ModelReply) -> None:
        span = run.chat
        if span is None:  # no request seen: it began `seconds` before
            name = f"chat {event.model}" if event.model else "chat"
            span = self.tracer.start_span(name, trace.set_span_in_context(run.span), SpanKind.CLIENT,
                                          self._common("chat"), start_time=_ns(event.time - event.seconds))
        else:
            self._detach(run, span)
        run.chat = None
        usage = event.usage
        if event.model:
            span.set_attribute("gen_ai.response.model", event.model)
        cache = usage.cache_read_tokens + usage.cache_write_tokens
        span.set_attributes({
            "gen_ai.usage.input_tokens": usage.input_tokens + (0 if self.input_counts_cache else cache),
            "gen_ai.usage.output_tokens": usage.output_tokens,
        })
        for key, count in (("cache_read.input_tokens", usage.cache_read_tokens),
                           ("cache_creation.input_tokens", usage.cache_write_tokens),
                           ("reasoning.output_tokens", usage.reasoning_tokens)):
            if count:  # the conventions ask for these where known and not zero
                span.set_attribute(f"gen_ai.usage.{key}", count)
        finish = FINISH_REASONS.get(event.stop_reason or "", event.stop_reason or "")
        if finish:
            span.set_attribute("gen_ai.response.finish_reasons", [finish])
        if self.content:
            span.set_attribute("gen_ai.output.messages", _json([{"role": "assistant", "parts": _parts(event.content),
                                                                 "finish_reason": finish}]))
        span.end(_ns(event.time))

    def _tool_call(self, run: _Run, event: ToolCall) -> None:
        attributes = self._common("execute_tool")
        attributes.update({"gen_ai.tool.name": event.name, "gen_ai.tool.call.id": event.id,
                           "gen_ai.tool.type": "function"})
        if self.content:
            attributes["gen_ai.tool.call.arguments"] = _json(event.input)
        span = self.tracer.start_span(f"execute_tool {event.name}", trace.set_span_in_context(run.span),
                                      SpanKind.INTERNAL, attributes, start_time=_ns(event.time))
        old = run.tools.pop(event.id, None)
        if old is not None:
            old.end(_ns(event.time))
        run.tools[event.id] = span

    def _tool_result(self, run: _Run, event: ToolResult) -> None:
        span = run.tools.pop(event.id, None)
        if span is None:
            attributes = self._common("execute_tool")
            attributes.update({"gen_ai.tool.name": event.name, "gen_ai.tool.call.id": event.id})
            span = self.tracer.start_span(f"execute_tool {event.name}", trace.set_span_in_context(run.span),
                                          SpanKind.INTERNAL, attributes, start_time=_ns(event.time - event.seconds))
        if self.content:
            span.set_attribute("gen_ai.tool.call.result", event.content if isinstance(event.content, str)
                               else _json(event.content))
        if event.is_error:
            span.set_attribute("error.type", TOOL_ERROR)
            text = event.content if isinstance(event.content, str) else _json(event.content)
            span.set_status(Status(StatusCode.ERROR, text[:500] if self.content else None))
        span.end(_ns(event.time))

    def _tool_progress(self, run: _Run, event: ToolProgress) -> None:
        span = run.tools.get(event.id)
        if span is None:
            return
        attributes: dict[str, Any] = {key: value for key, value in (("progress", event.progress),
                                                                     ("total", event.total)) if value is not None}
        if self.content and event.message:
            attributes["message"] = event.message
        span.add_event("progress", attributes, _ns(event.time))

    def _run_end(self, run_id: str, event: RunEnd | None) -> None:
        run = self._runs.pop(run_id, None)
        if run is None:
            return
        for child_id in [r for r, child in self._runs.items() if child.parent_run == run_id]:
            self._run_end(child_id, event)  # a sub-agent's run that never reported its end
        at = _ns(event.time) if event is not None else None
        error = event.error if event is not None else "closed"
        kind = _error_type(error) if error else None
        if run.chat is not None:
            self._detach(run, run.chat)
            self._end(run.chat, at, kind)
        for span in run.tools.values():
            self._end(span, at, kind or "interrupted")
        self._detach(run, run.span)
        span = run.span
        if event is not None:
            usage = event.usage
            cache = usage.cache_read_tokens + usage.cache_write_tokens
            span.set_attributes({
                "gen_ai.usage.input_tokens": usage.input_tokens + (0 if self.input_counts_cache else cache),
                "gen_ai.usage.output_tokens": usage.output_tokens,
                "quorvel.turns": event.turns,
            })
            if event.stop_reason:
                span.set_attribute("quorvel.stop_reason", event.stop_reason)
            if usage.cost is not None:
                span.set_attribute("quorvel.usage.cost", usage.cost)
            if self.content and event.answer is not None:
                span.set_attribute("gen_ai.output.messages", _json([{
                    "role": "assistant", "parts": [{"type": "text", "content": event.answer}],
                    "finish_reason": FINISH_REASONS.get(event.stop_reason or "", event.stop_reason or "")}]))
        if kind is not None:
            span.set_status(Status(StatusCode.ERROR, error))
            span.set_attribute("error.type", kind)
        span.end(at)

    def _end_chat(self, run: _Run, at: float, kind: str) -> None:
        assert run.chat is not None
        self._detach(run, run.chat)
        self._end(run.chat, _ns(at), kind)
        run.chat = None

    @staticmethod
    def _end(span: Span, at: int | None, kind: str | None) -> None:
        if kind is not None:
            span.set_attribute("error.type", kind)
            span.set_status(Status(StatusCode.ERROR))
        span.end(at)

    # -- the current span -------------------------------------------------------------------

    @staticmethod
    def _attach(run: _Run, span: Span) -> None:
        token = otel_context.attach(trace.set_span_in_context(span))
        run.tokens.append((span, token, threading.get_ident()))

    @staticmethod
    def _detach(run: _Run, span: Span) -> None:
        """Undo `_attach` for `span`, in the thread and order it was made in; anything else
        (an event from another thread) leaves the context alone."""
        if not run.tokens:
            return
        attached, token, thread = run.tokens[-1]
        if attached is not span or thread != threading.get_ident():
            return
        run.tokens.pop()
        otel_context.detach(token)
