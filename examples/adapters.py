"""Model adapters for the quorvel engine: standard library only, no vendor SDK.

An adapter is a callable `adapter(system_prompt, messages, tools)` that sends one
request to a model's HTTP API and returns the reply's content as plain content
blocks, ready for `Engine.step`:

    adapter = adapter_from_env()
    while not engine.step(adapter(engine.system_prompt, engine.messages, engine.tool_schemas())):
        pass

Two wire formats are spoken:

- `BlocksAdapter`: APIs that use the engine's own content-block format (a system
  prompt, messages whose content holds text / tool_use / tool_result blocks, and
  tools given as name, description and input_schema). Messages go out unchanged.
- `ChatAdapter`: APIs that use the chat-completions format with `tool_calls`.
  Tool schemas, assistant tool calls and tool results are converted both ways.

`to_plain(value)` turns reply objects of client libraries (objects with
`model_dump()` or `to_dict()`) into plain dicts and lists; the engine itself
converts objects it does not know to their `str()` text.

Configuration from the environment (see `adapter_from_env`):

    QUORVEL_API_URL          full endpoint URL (http or https)
    QUORVEL_MODEL            model name sent with each request
    QUORVEL_API_KEY          API key (optional for servers that need none); never printed
    QUORVEL_API_STYLE        "blocks" or "chat"; by default "chat" when the URL path ends
                             in /chat/completions, otherwise "blocks"
    QUORVEL_API_AUTH_HEADER  header that carries the key ("x-api-key" for blocks,
                             "Authorization" with "Bearer <key>" for chat)
    QUORVEL_API_HEADERS      extra request headers as a JSON object, e.g. a version header
    QUORVEL_MAX_TOKENS       max_tokens of each request (default 4096)
    QUORVEL_API_TIMEOUT      seconds to wait for a reply (default 120)
"""

from __future__ import annotations

import json
import os
import socket
import urllib.error
import urllib.parse
import urllib.request
from collections.abc import Mapping
from typing import Any

__all__ = [
    "BlocksAdapter",
    "ChatAdapter",
    "ConfigError",
    "ModelAPIError",
    "adapter_from_env",
    "from_chat_reply",
    "to_chat_messages",
    "to_chat_tools",
    "to_plain",
]

DEFAULT_MAX_TOKENS = 4096
DEFAULT_TIMEOUT = 120.0
RAW_ARGUMENTS_KEY = "_raw"  # tool input that held arguments which were not a JSON object
_ERROR_BODY_LIMIT = 500


class ConfigError(ValueError):
    """The adapter's settings are missing or invalid."""


class ModelAPIError(RuntimeError):
    """The model API could not be reached or answered with an error."""


# -- reply objects of client libraries -------------------------------------------------


def to_plain(value: Any) -> Any:
    """Return `value` as plain dicts, lists and scalars.

    Objects with `model_dump()` (pydantic models) or `to_dict()` are replaced by what
    that method returns; dicts, lists and tuples are walked recursively. Anything else
    is returned unchanged.
    """
    if isinstance(value, (str, bytes, int, float, bool)) or value is None:
        return value
    if isinstance(value, Mapping):
        return {key: to_plain(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_plain(item) for item in value]
    dump = getattr(value, "model_dump", None)
    if callable(dump):
        try:
            dumped = dump(mode="json")  # JSON-ready values (enums as their values)
        except TypeError:
            dumped = dump()
        return to_plain(dumped)
    to_dict = getattr(value, "to_dict", None)
    if callable(to_dict):
        return to_plain(to_dict())
    return value


# -- chat-completions conversions ------------------------------------------------------


def to_chat_tools(tools: list[dict]) -> list[dict]:
    """Tool schemas {name, description, input_schema} -> chat-completions function tools."""
    converted = []
    for tool in tools:
        parameters = tool.get("input_schema") or {"type": "object", "properties": {}}
        converted.append({
            "type": "function",
            "function": {
                "name": tool["name"],
                "description": tool.get("description", ""),
                "parameters": parameters,
            },
        })
    return converted


def _as_text(value: Any) -> str:
    """The text of a tool_result's content or of a non-block message content."""
    if isinstance(value, str):
        return value
    if value is None:
        return ""
    if isinstance(value, list) and all(isinstance(b, dict) and b.get("type") == "text" for b in value):
        return "".join(str(b.get("text", "")) for b in value)
    return json.dumps(value, ensure_ascii=False)


def _arguments_text(tool_input: Any) -> str:
    """A tool_use input as the JSON text of a tool call's arguments."""
    if isinstance(tool_input, dict) and set(tool_input) == {RAW_ARGUMENTS_KEY} \
            and isinstance(tool_input[RAW_ARGUMENTS_KEY], str):
        # arguments that did not parse go back to the model exactly as it wrote them
        return tool_input[RAW_ARGUMENTS_KEY]
    return json.dumps({} if tool_input is None else tool_input, ensure_ascii=False)


def to_chat_messages(system_prompt: str, messages: list[dict]) -> list[dict]:
    """The engine's conversation -> chat-completions messages.

    The system prompt becomes a system message; an assistant message's tool_use blocks
    become its `tool_calls`; each tool_result block becomes one "tool" message, placed
    before any text of the same user message so that it follows the tool calls.
    """
    out: list[dict] = []
    if system_prompt:
        out.append({"role": "system", "content": system_prompt})
    for message in messages:
        role = message.get("role", "user")
        content = message.get("content", "")
        if isinstance(content, str):
            out.append({"role": role, "content": content})
            continue
        if not isinstance(content, list):
            out.append({"role": role, "content": _as_text(content)})
            continue
        texts: list[str] = []
        calls: list[dict] = []
        results: list[dict] = []
        for block in content:
            kind = block.get("type") if isinstance(block, dict) else None
            if kind == "text":
                texts.append(str(block.get("text", "")))
            elif kind == "tool_use":
                calls.append({
                    "id": block["id"],
                    "type": "function",
                    "function": {"name": block["name"], "arguments": _arguments_text(block.get("input", {}))},
                })
            elif kind == "tool_result":
                results.append({
                    "role": "tool",
                    "tool_call_id": block["tool_use_id"],
                    "content": _as_text(block.get("content", "")),
                })
            else:
                # no counterpart in this format: kept as text rather than dropped
                texts.append(_as_text(block))
        text = "\n".join(t for t in texts if t)
        if calls:
            out.append({"role": role, "content": text or None, "tool_calls": calls})
        out.extend(results)
        if not calls and (text or not results):
            out.append({"role": role, "content": text})
    return out


def _parse_arguments(arguments: Any) -> Any:
    if isinstance(arguments, dict):
        return arguments
    if arguments is None:
        return {}
    if not isinstance(arguments, str):
        return {RAW_ARGUMENTS_KEY: json.dumps(arguments)}
    if not arguments.strip():
        return {}
    try:
        parsed = json.loads(arguments)
    except ValueError:
        return {RAW_ARGUMENTS_KEY: arguments}
    return parsed if isinstance(parsed, dict) else {RAW_ARGUMENTS_KEY: arguments}


def from_chat_reply(reply: dict) -> list[dict]:
    """A chat-completions response -> the engine's content blocks.

    The message's text becomes a text block and each tool call a tool_use block whose
    id is the call's id and whose input is the parsed arguments. Arguments that are not
    a JSON object are passed as {"_raw": text}. A call without an id, or with an id
    already used in this reply, gets a generated one ("call_<n>").
    """
    try:
        message = reply["choices"][0]["message"]
    except (KeyError, IndexError, TypeError):
        raise ModelAPIError(f"reply has no choices[0].message: {_excerpt(json.dumps(reply))}") from None
    blocks: list[dict] = []
    content = message.get("content")
    if isinstance(content, list):  # some servers send content parts
        content = "".join(p.get("text", "") for p in content if isinstance(p, dict) and p.get("type") == "text")
    if content:
        blocks.append({"type": "text", "text": str(content)})
    seen: set[str] = set()
    for n, call in enumerate(message.get("tool_calls") or [], start=1):
        function = call.get("function") or {}
        call_id = call.get("id")
        if not isinstance(call_id, str) or not call_id or call_id in seen:
            call_id = f"call_{n}"
            while call_id in seen:
                call_id += "_"
        seen.add(call_id)
        blocks.append({
            "type": "tool_use",
            "id": call_id,
            "name": str(function.get("name", "")),
            "input": _parse_arguments(function.get("arguments")),
        })
    if not blocks:
        blocks.append({"type": "text", "text": ""})
    return blocks


# -- HTTP ------------------------------------------------------------------------------


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    """Redirects are not followed: they would carry the key's header to another address."""

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None


def _excerpt(text: str) -> str:
    text = text.strip()
    return text if len(text) <= _ERROR_BODY_LIMIT else text[:_ERROR_BODY_LIMIT] + "..."


def _check_url(url: str) -> str:
    parts = urllib.parse.urlsplit(url or "")
    if parts.scheme not in ("http", "https") or not parts.netloc:
        raise ConfigError(f"API URL must be an http:// or https:// URL, got {_public_url(url)!r}")
    return url


def _public_url(url: str) -> str:
    """The URL without user info, query or fragment (they may carry secrets)."""
    parts = urllib.parse.urlsplit(url or "")
    host = parts.hostname or ""
    if parts.port:
        host = f"{host}:{parts.port}"
    return urllib.parse.urlunsplit((parts.scheme, host, parts.path, "", ""))


class _HttpAdapter:
    """Shared HTTP plumbing: one JSON POST per model call, with a timeout."""

    default_auth_header = "x-api-key"

    def __init__(self, url: str, model: str, api_key: str | None = None, *,
                 max_tokens: int | None = DEFAULT_MAX_TOKENS, timeout: float = DEFAULT_TIMEOUT,
                 auth_header: str | None = None, headers: Mapping[str, str] | None = None):
        self.url = _check_url(url)
        if not model:
            raise ConfigError("a model name is required")
        if timeout is None or timeout <= 0:
            raise ConfigError("timeout must be a positive number of seconds")
        self.model = model
        self.max_tokens = max_tokens
        self.timeout = timeout
        self.auth_header = auth_header or self.default_auth_header
        self.headers = dict(headers or {})
        self._api_key = api_key or None
        self._opener = urllib.request.build_opener(_NoRedirect)

    def __repr__(self) -> str:
        return f"{type(self).__name__}(url={_public_url(self.url)!r}, model={self.model!r})"

    def __call__(self, system_prompt: str, messages: list, tools: list) -> list[dict]:
        """One model call: returns the reply's content blocks as plain dicts."""
        body = self.request_body(system_prompt, messages, tools)
        return self.parse_reply(self.post(body))

    def request_body(self, system_prompt: str, messages: list, tools: list) -> dict:
        raise NotImplementedError

    def parse_reply(self, reply: dict) -> list[dict]:
        raise NotImplementedError

    def _request_headers(self) -> dict[str, str]:
        headers = {"Content-Type": "application/json", "Accept": "application/json",
                   "User-Agent": "quorvel-example-adapter/0.1"}
        headers.update(self.headers)
        if self._api_key:
            if self.auth_header.lower() == "authorization":
                headers["Authorization"] = f"Bearer {self._api_key}"
            else:
                headers[self.auth_header] = self._api_key
        return headers

    def _redact(self, text: str) -> str:
        return text.replace(self._api_key, "***") if self._api_key else text

    def post(self, body: dict) -> dict:
        """POST `body` as JSON and return the decoded JSON reply."""
        data = json.dumps(body, ensure_ascii=False).encode("utf-8")
        request = urllib.request.Request(self.url, data=data, headers=self._request_headers(), method="POST")
        where = _public_url(self.url)
        try:
            with self._opener.open(request, timeout=self.timeout) as response:
                raw = response.read()
        except urllib.error.HTTPError as e:
            try:
                detail = e.read().decode("utf-8", "replace")
            except OSError:
                detail = ""
            finally:
                e.close()
            if 300 <= e.code < 400:
                detail = f"redirect to {_public_url(e.headers.get('Location', ''))!r} not followed"
            raise ModelAPIError(self._redact(f"{where} answered HTTP {e.code}: {_excerpt(detail)}")) from None
        except (TimeoutError, socket.timeout):
            raise ModelAPIError(f"{where} did not answer within {self.timeout:g} s") from None
        except urllib.error.URLError as e:
            reason = e.reason
            if isinstance(reason, (TimeoutError, socket.timeout)):
                raise ModelAPIError(f"{where} did not answer within {self.timeout:g} s") from None
            raise ModelAPIError(self._redact(f"cannot reach {where}: {reason}")) from None
        except OSError as e:
            raise ModelAPIError(self._redact(f"cannot reach {where}: {e}")) from None
        text = raw.decode("utf-8", "replace")
        try:
            reply = json.loads(text)
        except ValueError:
            raise ModelAPIError(self._redact(f"{where} answered with non-JSON text: {_excerpt(text)}")) from None
        if not isinstance(reply, dict):
            raise ModelAPIError(self._redact(f"{where} answered with JSON that is not an object: {_excerpt(text)}"))
        return reply


class BlocksAdapter(_HttpAdapter):
    """Adapter for APIs that speak the engine's content-block format.

    Request: {"model", "max_tokens", "system", "messages", "tools"} with the engine's
    messages and tool schemas unchanged. Reply: the `content` array of the response.
    The key goes in the "x-api-key" header unless `auth_header` says otherwise.
    """

    default_auth_header = "x-api-key"

    def request_body(self, system_prompt: str, messages: list, tools: list) -> dict:
        body: dict[str, Any] = {"model": self.model, "messages": to_plain(list(messages))}
        if self.max_tokens is not None:
            body["max_tokens"] = self.max_tokens
        if system_prompt:
            body["system"] = system_prompt
        if tools:
            body["tools"] = [{"name": t["name"], "description": t.get("description", ""),
                              "input_schema": t.get("input_schema") or {"type": "object", "properties": {}}}
                             for t in tools]
        return body

    def parse_reply(self, reply: dict) -> list[dict]:
        content = reply.get("content")
        if not isinstance(content, list):
            raise ModelAPIError(self._redact(f"reply has no content array: {_excerpt(json.dumps(reply))}"))
        return to_plain(content)


class ChatAdapter(_HttpAdapter):
    """Adapter for APIs that speak the chat-completions format with `tool_calls`.

    The key goes in "Authorization: Bearer <key>" unless `auth_header` says otherwise.
    """

    default_auth_header = "Authorization"

    def request_body(self, system_prompt: str, messages: list, tools: list) -> dict:
        body: dict[str, Any] = {"model": self.model,
                                "messages": to_chat_messages(system_prompt, to_plain(list(messages)))}
        if self.max_tokens is not None:
            body["max_tokens"] = self.max_tokens
        if tools:
            body["tools"] = to_chat_tools(tools)
        return body

    def parse_reply(self, reply: dict) -> list[dict]:
        return from_chat_reply(reply)


STYLES: dict[str, type[BlocksAdapter] | type[ChatAdapter]] = {"blocks": BlocksAdapter, "chat": ChatAdapter}


def _number(env: Mapping[str, str], name: str, default: float, kind: type) -> Any:
    text = env.get(name, "").strip()
    if not text:
        return default
    try:
        value = kind(text)
    except ValueError:
        raise ConfigError(f"{name} must be a number, got {text!r}") from None
    if value <= 0:
        raise ConfigError(f"{name} must be positive, got {text!r}")
    return value


def adapter_from_env(env: Mapping[str, str] | None = None) -> BlocksAdapter | ChatAdapter:
    """Build the adapter that the QUORVEL_* environment variables describe."""
    env = os.environ if env is None else env
    missing = [name for name in ("QUORVEL_API_URL", "QUORVEL_MODEL") if not env.get(name, "").strip()]
    if missing:
        raise ConfigError(
            "missing environment variable" + ("s " if len(missing) > 1 else " ") + ", ".join(missing)
            + " (set QUORVEL_API_URL to the endpoint URL, QUORVEL_MODEL to the model name,"
            " QUORVEL_API_KEY to the key if the server needs one and QUORVEL_API_STYLE to blocks or chat)")
    url = env["QUORVEL_API_URL"].strip()
    style = env.get("QUORVEL_API_STYLE", "").strip().lower()
    if not style:
        style = "chat" if urllib.parse.urlsplit(url).path.rstrip("/").endswith("/chat/completions") else "blocks"
    if style not in STYLES:
        raise ConfigError(f"QUORVEL_API_STYLE must be 'blocks' or 'chat', got {style!r}")
    headers_text = env.get("QUORVEL_API_HEADERS", "").strip()
    headers: dict[str, str] = {}
    if headers_text:
        try:
            headers = json.loads(headers_text)
        except ValueError:
            headers = None  # type: ignore[assignment]
        if not isinstance(headers, dict) or not all(isinstance(k, str) and isinstance(v, str)
                                                     for k, v in headers.items()):
            # the value is not echoed: it may hold a secret
            raise ConfigError("QUORVEL_API_HEADERS must be a JSON object of header names to string values")
    return STYLES[style](
        url,
        env["QUORVEL_MODEL"].strip(),
        env.get("QUORVEL_API_KEY", "").strip() or None,
        max_tokens=_number(env, "QUORVEL_MAX_TOKENS", DEFAULT_MAX_TOKENS, int),
        timeout=_number(env, "QUORVEL_API_TIMEOUT", DEFAULT_TIMEOUT, float),
        auth_header=env.get("QUORVEL_API_AUTH_HEADER", "").strip() or None,
        headers=headers,
    )
