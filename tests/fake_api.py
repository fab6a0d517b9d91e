"""A fake model API on 127.0.0.1 that speaks three wire formats, plain and streamed.

Each test scripts the turns in one neutral form; the server writes each turn in the
format of the endpoint that was asked (chat completions, Responses, messages), as
server-sent events when the request asked for a stream. Like the real APIs it answers
400 when a conversation holds a tool call without its result.
"""

from __future__ import annotations

import dataclasses
import http.server
import json
import os
import sys
import threading
import time
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any

KEY = "sk-test-5ecret-key"

# What a hostile model writes to hide a command from the person asked to allow it: a carriage
# return and erase-line that overwrite what was shown, a bell, a window title and a clipboard
# write (OSC 0 and 52), an 8-bit CSI, bidi overrides and isolates, zero-width characters, a
# line separator, a line long enough to be cut, and a second command line.
HOSTILE_COMMAND = ("echo shown\r\x1b[2K\x1b[1Gtouch hidden.txt\x07\x1b]0;title\x07\x1b]52;c;c2VjcmV0\x07"
                   "\x9b2J \u202etxt.fdp\u202c \u2066x\u2069 a\u200bb\ufeff\u2028" + "x" * 150 + " TAIL"
                   "\necho second line")
HOSTILE_TEXT = "Done.\x1b[2J\x1b]0;pwned\x07\r\u202eevil\u200b"


@dataclass
class Turn:
    text: str | None = None
    calls: list[tuple[str, str, Any]] = field(default_factory=list)  # (id, name, arguments: text or object)
    stop: str = "end"  # or "max_tokens"; "pause_turn" (messages only)
    status: int = 200  # an error status answers with an error body instead
    usage: tuple[int, int] = (10, 5)
    cache: tuple[int, int] = (0, 0)  # input tokens read from the prompt cache, written to it
    reasoning: int = 0  # of the output tokens, those spent thinking (the OpenAI APIs report them)
    wait: threading.Event | None = None  # held until set
    blocks: list[dict[str, Any]] = field(default_factory=list)  # more content blocks (messages only)
    response: dict[str, Any] | None = None  # fields that replace a response's own (Responses only)
    flood: int = 0  # the reply carries this many more bytes: padding in its text, or SSE comments
    endless: bool = False  # the reply never ends: a byte of its body, or a comment, every 10 ms


STOPS = {
    "chat": {"end": "stop", "tool_use": "tool_calls", "max_tokens": "length"},
    "messages": {"end": "end_turn", "tool_use": "tool_use", "max_tokens": "max_tokens", "pause_turn": "pause_turn"},
}
FILL = "@@fill@@"  # where a flooded plain reply's padding goes


def _args_text(arguments: Any) -> str:
    return arguments if isinstance(arguments, str) else json.dumps(arguments)


def _stop(turn: Turn) -> str:
    return "tool_use" if turn.calls and turn.stop == "end" else turn.stop


# -- the conversation check the real APIs make -----------------------------------------------


def conversation_error(path: str, body: dict[str, Any], paused: bool = False) -> str | None:
    """Why the API would refuse this conversation, or None. After a paused turn the
    conversation may end with that turn, sent back for the model to go on."""
    open_ids: list[str] = []
    for ids in call_ids(body):
        if len(set(ids)) != len(ids) or not all(ids):
            return f"the tool call ids of a turn must be unique and not empty: {ids}"
    if path.endswith("/chat/completions"):
        for m in body["messages"]:
            if m["role"] == "tool":
                if m["tool_call_id"] not in open_ids:
                    return f"tool message for unknown call {m['tool_call_id']}"
                open_ids.remove(m["tool_call_id"])
                continue
            if open_ids:
                return f"tool_calls without results: {open_ids}"
            open_ids = [c["id"] for c in m.get("tool_calls") or []]
    elif path.endswith("/responses"):
        for item in body["input"]:
            kind = item.get("type", "message")
            if kind == "function_call_output":
                if item["call_id"] not in open_ids:
                    return f"output for unknown call {item['call_id']}"
                open_ids.remove(item["call_id"])
            elif kind == "function_call":
                open_ids.append(item["call_id"])
            elif open_ids:
                return f"function_call without output: {open_ids}"
    else:
        for m in body["messages"]:
            blocks = m["content"] if isinstance(m["content"], list) else []
            if m["role"] == "user":
                answered = [b["tool_use_id"] for b in blocks if b.get("type") == "tool_result"]
                if sorted(answered) != sorted(open_ids):
                    return f"tool_use ids {open_ids} answered by {answered}"
                open_ids = []
            else:
                if open_ids:
                    return f"tool_use without tool_result: {open_ids}"
                for b in blocks:
                    if b.get("type") == "tool_use":
                        if not isinstance(b.get("input"), dict):
                            return "tool_use input must be an object"
                        open_ids.append(b["id"])
                    if b.get("type") == "text" and not b.get("text"):
                        return "text content blocks must be non-empty"
        if body["messages"][-1]["role"] != "user" and not paused:
            return "the last message must be the user's"
    return f"tool calls without results: {open_ids}" if open_ids else None


def call_ids(body: dict[str, Any]) -> Iterator[list[str]]:
    """The tool call ids of each assistant turn of a request."""
    for m in body.get("messages") or []:
        yield [c["id"] for c in m.get("tool_calls") or []]
        if isinstance(m.get("content"), list):
            yield [b["id"] for b in m["content"] if b.get("type") == "tool_use"]
    turn: list[str] = []
    for item in body.get("input") or []:
        if item.get("type") == "function_call":
            turn.append(item["call_id"])
        elif turn:
            yield turn
            turn = []
    yield turn


# -- replies in each format ------------------------------------------------------------------


def chat_reply(turn: Turn, model: str) -> dict[str, Any]:
    message: dict[str, Any] = {"role": "assistant", "content": turn.text}
    if turn.calls:
        message["tool_calls"] = [{"id": i, "type": "function", "function": {"name": n, "arguments": _args_text(a)}}
                                 for i, n, a in turn.calls]
    return {"id": "chatcmpl-1", "object": "chat.completion", "created": 0, "model": model,
            "choices": [{"index": 0, "message": message, "finish_reason": STOPS["chat"][_stop(turn)]}],
            "usage": chat_usage(turn)}


def chat_usage(turn: Turn) -> dict[str, Any]:
    return {"prompt_tokens": turn.usage[0], "completion_tokens": turn.usage[1], "total_tokens": sum(turn.usage),
            "prompt_tokens_details": {"cached_tokens": turn.cache[0]},
            "completion_tokens_details": {"reasoning_tokens": turn.reasoning}}


def chat_events(turn: Turn, model: str) -> list[tuple[str | None, dict[str, Any]]]:
    def chunk(delta: dict[str, Any], finish: str | None = None) -> tuple[None, dict[str, Any]]:
        return None, {"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 0, "model": model,
                      "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}

    out = [chunk({"role": "assistant", "content": ""})]
    text = turn.text or ""
    for piece in (text[: len(text) // 2], text[len(text) // 2:]):
        if piece:
            out.append(chunk({"content": piece}))
    for n, (i, name, arguments) in enumerate(turn.calls):
        args = _args_text(arguments)
        out.append(chunk({"tool_calls": [{"index": n, "id": i, "type": "function",
                                          "function": {"name": name, "arguments": args[:3]}}]}))
        out.append(chunk({"tool_calls": [{"index": n, "function": {"arguments": args[3:]}}]}))
    out.append(chunk({}, STOPS["chat"][_stop(turn)]))
    out.append((None, {"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 0, "model": model,
                       "choices": [], "usage": chat_usage(turn)}))
    return out


def response_items(turn: Turn) -> list[dict[str, Any]]:
    items: list[dict[str, Any]] = []
    if turn.text is not None:
        items.append({"type": "message", "id": "msg_1", "status": "completed", "role": "assistant",
                      "content": [{"type": "output_text", "text": turn.text, "annotations": []}]})
    for n, (i, name, arguments) in enumerate(turn.calls):
        items.append({"type": "function_call", "id": f"fc_{n}", "call_id": i, "name": name,
                      "arguments": _args_text(arguments), "status": "completed"})
    return items


def response_reply(turn: Turn, model: str, items: list[dict[str, Any]] | None = None) -> dict[str, Any]:
    cut = turn.stop == "max_tokens"
    return {**_response_reply(turn, model, items, cut), **(turn.response or {})}


def _response_reply(turn: Turn, model: str, items: list[dict[str, Any]] | None, cut: bool) -> dict[str, Any]:
    return {"id": "resp_1", "object": "response", "created_at": 0, "model": model,
            "status": "incomplete" if cut else "completed",
            "incomplete_details": {"reason": "max_output_tokens"} if cut else None,
            "output": response_items(turn) if items is None else items,
            "parallel_tool_calls": True, "tool_choice": "auto", "tools": [],
            "usage": {"input_tokens": turn.usage[0], "output_tokens": turn.usage[1],
                      "total_tokens": sum(turn.usage), "input_tokens_details": {"cached_tokens": turn.cache[0]},
                      "output_tokens_details": {"reasoning_tokens": turn.reasoning}}}


def response_events(turn: Turn, model: str) -> list[tuple[str | None, dict[str, Any]]]:
    out: list[tuple[str | None, dict[str, Any]]] = []

    def event(kind: str, **data: Any) -> None:
        out.append((kind, {"type": kind, "sequence_number": len(out), **data}))

    event("response.created", response={**response_reply(turn, model, []), "status": "in_progress"})
    for n, item in enumerate(response_items(turn)):
        if item["type"] == "message":
            event("response.output_item.added", output_index=n, item={**item, "content": [], "status": "in_progress"})
            event("response.content_part.added", output_index=n, item_id=item["id"], content_index=0,
                  part={"type": "output_text", "text": "", "annotations": []})
            text = item["content"][0]["text"]
            for piece in (text[: len(text) // 2], text[len(text) // 2:]):
                event("response.output_text.delta", output_index=n, item_id=item["id"], content_index=0,
                      delta=piece, logprobs=[])
            event("response.output_text.done", output_index=n, item_id=item["id"], content_index=0,
                  text=text, logprobs=[])
        else:
            event("response.output_item.added", output_index=n, item={**item, "arguments": ""})
            event("response.function_call_arguments.delta", output_index=n, item_id=item["id"],
                  delta=item["arguments"])
            event("response.function_call_arguments.done", output_index=n, item_id=item["id"],
                  arguments=item["arguments"], name=item["name"])
        event("response.output_item.done", output_index=n, item=item)
    final = response_reply(turn, model)
    event({"incomplete": "response.incomplete", "failed": "response.failed"}.get(final["status"], "response.completed"),
          response=final)
    return out


def message_reply(turn: Turn, model: str) -> dict[str, Any]:
    content: list[dict[str, Any]] = []
    if turn.text:
        content.append({"type": "text", "text": turn.text})
    for i, name, arguments in turn.calls:
        content.append({"type": "tool_use", "id": i, "name": name,
                        "input": json.loads(arguments) if isinstance(arguments, str) else arguments})
    content += turn.blocks
    return {"id": "msg_1", "type": "message", "role": "assistant", "model": model, "content": content,
            "stop_reason": STOPS["messages"][_stop(turn)], "stop_sequence": None,
            "usage": {"input_tokens": turn.usage[0], "output_tokens": turn.usage[1],
                      "cache_read_input_tokens": turn.cache[0], "cache_creation_input_tokens": turn.cache[1]}}


def message_events(turn: Turn, model: str) -> list[tuple[str | None, dict[str, Any]]]:
    reply = message_reply(turn, model)
    out: list[tuple[str | None, dict[str, Any]]] = [("message_start", {"type": "message_start", "message": {
        **reply, "content": [], "stop_reason": None, "usage": {**reply["usage"], "output_tokens": 0}}})]
    for n, block in enumerate(reply["content"]):
        if block["type"] == "text":
            out.append(("content_block_start", {"type": "content_block_start", "index": n,
                                                 "content_block": {"type": "text", "text": ""}}))
            text = block["text"]
            for piece in (text[: len(text) // 2], text[len(text) // 2:]):
                out.append(("content_block_delta", {"type": "content_block_delta", "index": n,
                                                     "delta": {"type": "text_delta", "text": piece}}))
        elif "input" in block:
            out.append(("content_block_start", {"type": "content_block_start", "index": n,
                                                 "content_block": {**block, "input": {}}}))
            out.append(("content_block_delta", {"type": "content_block_delta", "index": n, "delta": {
                "type": "input_json_delta", "partial_json": json.dumps(block["input"])}}))
        else:
            out.append(("content_block_start", {"type": "content_block_start", "index": n, "content_block": block}))
        out.append(("content_block_stop", {"type": "content_block_stop", "index": n}))
    out.append(("message_delta", {"type": "message_delta", "delta": {"stop_reason": reply["stop_reason"],
                                                                      "stop_sequence": None},
                                  "usage": {"output_tokens": turn.usage[1]}}))
    out.append(("message_stop", {"type": "message_stop"}))
    return out


FORMATS = {
    "/v1/chat/completions": (chat_reply, chat_events),
    "/v1/responses": (response_reply, response_events),
    "/v1/messages": (message_reply, message_events),
}


class FakeAPI:
    """Answers each request with the next scripted Turn, or with `respond(path, body)` when given
    (for many conversations at once); records every request body."""

    def __init__(self, respond: Any = None) -> None:
        self.respond = respond
        self.turns: list[Turn] = []
        self.requests: list[dict[str, Any]] = []
        self.headers: list[dict[str, str]] = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # A real API server sends its body without waiting for the ACK of the headers: with
            # Nagle on, every reply of this one stalled ~40 ms on the client's delayed ACK.
            disable_nagle_algorithm = True

            def do_POST(self) -> None:
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))))
                server.requests.append(body)
                server.headers.append({k.lower(): v for k, v in self.headers.items()})
                formats = FORMATS.get(self.path)
                if formats is None:
                    return self.send(404, {"error": {"message": f"no such path {self.path}"}})
                problem = conversation_error(self.path, body, server.paused)
                if problem:
                    return self.send(400, {"type": "error", "error": {"type": "invalid_request_error",
                                                                      "message": problem}})
                if server.respond is not None:
                    turn = server.respond(self.path, body)
                else:
                    turn = server.turns.pop(0) if server.turns else Turn(status=500)
                server.paused = turn.stop == "pause_turn"
                if turn.wait is not None:
                    turn.wait.wait(30)
                if turn.status != 200:
                    return self.send(turn.status, {"type": "error", "error": {
                        "type": "api_error", "message": f"status {turn.status}, key "
                        f"{self.headers.get('x-api-key') or self.headers.get('authorization')}"}},
                        {"retry-after-ms": "10"})
                reply, events = formats
                if not body.get("stream"):
                    if turn.flood or turn.endless:
                        return self.send_padded(reply(dataclasses.replace(turn, text=FILL), body["model"]), turn)
                    return self.send(200, reply(turn, body["model"]))
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Connection", "close")
                self.end_headers()
                for piece in padding(turn, b": " + b"x" * (1 << 20) + b"\n\n", b": ping\n\n"):
                    self.wfile.write(piece)
                for kind, data in events(turn, body["model"]):
                    head = f"event: {kind}\n" if kind else ""
                    self.wfile.write(f"{head}data: {json.dumps(data)}\n\n".encode())
                if self.path.endswith("/chat/completions"):
                    self.wfile.write(b"data: [DONE]\n\n")
                self.close_connection = True

            def send(self, status: int, body: dict[str, Any], headers: dict[str, str] | None = None) -> None:
                data = json.dumps(body).encode()
                self.send_response(status)
                for name, value in (headers or {}).items():
                    self.send_header(name, value)
                if server.close_connections:
                    self.send_header("Connection", "close")
                    self.close_connection = True
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def send_padded(self, body: dict[str, Any], turn: Turn) -> None:
                head, tail = (part.encode() for part in json.dumps(body).split(FILL))
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                size = len(head) + len(tail) + (32 << 20 if turn.endless else turn.flood)
                self.send_header("Content-Length", str(size))
                self.end_headers()
                self.wfile.write(head)
                for piece in padding(turn, b"x" * (1 << 20), b"x"):
                    self.wfile.write(piece)
                self.wfile.write(tail)

            def log_message(self, *args: Any) -> None:
                pass

        class Server(http.server.ThreadingHTTPServer):
            def handle_error(self, request: Any, client_address: Any) -> None:
                # A client that went away (a run interrupted mid-call) is no failure here.
                if not isinstance(sys.exc_info()[1], ConnectionError):
                    super().handle_error(request, client_address)

        self.paused = False  # the last reply paused its turn
        self.models: list[Any] = []  # made by make_model
        self.close_connections = False  # for clients kept out of reach (LiteLLM's), which cannot be closed
        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.httpd.server_address[1]}/v1"

    def script(self, *turns: Turn) -> None:
        self.turns.extend(turns)

    def close(self) -> None:
        for model in self.models:  # their pooled connections, closed before they are collected
            if model.client is not None:
                model.client.close()
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


def padding(turn: Turn, chunk: bytes, tick: bytes) -> Iterator[bytes]:
    """A flooded reply's `flood` bytes in chunks, or an endless reply's ticks."""
    if turn.endless:
        while True:
            yield tick
            time.sleep(0.01)
    for start in range(0, turn.flood, len(chunk)):
        yield chunk[: turn.flood - start]


KINDS = ("chat", "responses", "messages")
LITELLM_KINDS = ("litellm-chat", "litellm-messages")  # through LiteLLM's OpenAI-compatible and Anthropic routes


def make_model(kind: str, api: FakeAPI, **options: Any) -> Any:
    """A quorvel model of one kind aimed at the fake server, with fast retries."""
    from quorvel import models

    if kind.startswith("litellm-"):
        os.environ["LITELLM_LOCAL_MODEL_COST_MAP"] = "True"  # its price list from the package, not the network
        provider, base_url = ("openai", api.base_url) if kind == "litellm-chat" else ("anthropic", api.base_url[:-3])
        model = models.LiteLLM(f"{provider}/fake-model", api_key=KEY, api_base=base_url, **options)
        api.close_connections = True
    elif kind == "messages":
        # the anthropic library adds /v1 itself
        model = models.Anthropic("fake-model", api_key=KEY, base_url=api.base_url[:-3], **options)
    else:
        cls = models.OpenAIChat if kind == "chat" else models.OpenAIResponses
        model = cls("fake-model", api_key=KEY, base_url=api.base_url, **options)
    api.models.append(model)
    return model
