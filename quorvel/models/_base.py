"""What every model adapter shares: the call protocol, streaming options, key hygiene."""

from __future__ import annotations

import importlib
import json
import os
import threading
from collections.abc import Callable
from types import ModuleType
from typing import Any

from .._types import MODEL_TIMEOUT, ON_TEXT, ModelError, Reply, Usage, to_plain
from . import _limits

TextCallback = Callable[[str], None]


def require(module: str, extra: str) -> ModuleType:
    """Import a client library, or say which extra installs it."""
    try:
        return importlib.import_module(module)
    except ImportError:
        raise ImportError(f"this model needs the {module!r} package: pip install \"quorvel[{extra}]\"") from None


def parse_arguments(arguments: Any) -> Any:
    """A tool call's arguments text -> its input.

    Arguments that are not a JSON object stay as the text the model wrote; the agent
    answers such a call with an error result that says so.
    """
    if not isinstance(arguments, str):
        return {} if arguments is None else arguments
    if not arguments.strip():
        return {}
    try:
        parsed = json.loads(arguments)
    except ValueError:
        return arguments
    return parsed if isinstance(parsed, dict) else arguments


def unique_call_id(given: Any, n: int, seen: set[str]) -> str:
    """The id of the `n`th tool call of a reply: the one given, or a generated one when it
    is missing or already used in this reply (the engine and the APIs want them unique)."""
    if isinstance(given, str) and given and given not in seen:
        seen.add(given)
        return given
    new = f"call_{n}"
    while new in seen:
        new += "_"
    seen.add(new)
    return new


def arguments_text(tool_input: Any) -> str:
    """A tool_use input as the arguments text sent back to the API."""
    if isinstance(tool_input, str):
        return tool_input  # as the model wrote it, when it did not parse
    return json.dumps({} if tool_input is None else tool_input, ensure_ascii=False)


def content_text(value: Any) -> str:
    """The text of a tool_result's content or of a non-block message content."""
    if isinstance(value, str):
        return value
    if value is None:
        return ""
    if isinstance(value, list) and all(isinstance(b, dict) and b.get("type") == "text" for b in value):
        return "".join(str(b.get("text", "")) for b in value)
    return json.dumps(value, ensure_ascii=False)


def tool_spec(tool: dict[str, Any], schema_key: str = "parameters") -> dict[str, Any]:
    """A tool schema {name, description, input_schema} with its input schema under the key
    the API names it (an object without properties when there is none)."""
    return {"name": tool["name"], "description": tool.get("description", ""),
            schema_key: tool.get("input_schema") or {"type": "object", "properties": {}}}


def read_message(message: dict[str, Any]) -> tuple[str, str | list[tuple[str, ...]]]:
    """A message of the engine's conversation as (role, content) for the OpenAI APIs.

    The content is the text of a content that is not a list of blocks; else each block as
    ("text", text), ("tool_use", id, name, arguments text) or ("tool_result", tool_use_id,
    text). A block of another kind has no counterpart there: it is kept as its JSON text.
    """
    role = message.get("role", "user")
    content = message.get("content", "")
    if not isinstance(content, list):
        return role, content_text(content)
    parts: list[tuple[str, ...]] = []
    for block in content:
        kind = block.get("type") if isinstance(block, dict) else None
        if kind == "tool_use":
            parts.append(("tool_use", block["id"], block["name"], arguments_text(block.get("input", {}))))
        elif kind == "tool_result":
            parts.append(("tool_result", block["tool_use_id"], content_text(block.get("content", ""))))
        else:
            parts.append(("text", str(block.get("text", "")) if kind == "text" else content_text(block)))
    return role, parts


def as_json(reply: Any) -> Any:
    """A client library's reply object as plain JSON."""
    return reply.model_dump(mode="json", exclude_none=True, warnings=False)


def usage_of(reply: dict[str, Any], input_key: str = "input_tokens", output_key: str = "output_tokens") -> Usage:
    """A reply's usage; the cache tokens as the messages API (and LiteLLM) name them, or in
    the details of the input (Responses) or prompt (chat) tokens."""
    usage = reply.get("usage") or {}
    details = usage.get("prompt_tokens_details") or usage.get("input_tokens_details") or {}
    output = usage.get("completion_tokens_details") or usage.get("output_tokens_details") or {}
    return Usage(usage.get(input_key) or 0, usage.get(output_key) or 0,
                 usage.get("cache_read_input_tokens") or details.get("cached_tokens") or 0,
                 usage.get("cache_creation_input_tokens") or details.get("cache_creation_tokens") or 0,
                 output.get("reasoning_tokens") or 0, 1)


class Model:
    """A model: `model(system_prompt, messages, tools) -> Reply`.

    The client library's own retries (`max_retries`), time-outs and streaming are used;
    its exceptions propagate with the API key removed from their text. A reply larger than
    64 MiB, or a call that runs past the agent's `model_timeout`, ends with a `ModelError`.
    """

    module = ""  # the client library
    extra = ""  # the package extra that installs it
    native_output = False  # takes a JSON schema for its answer together with tools: output={name, schema}
    input_counts_cache = False  # the API's input_tokens include the cached tokens (for `Prices.cost`)

    def __init__(self, model: str, *, client: Any = None, stream: bool = False,
                 on_text: TextCallback | None = None, **client_kwargs: Any) -> None:
        if not model:
            raise ValueError("a model name is required")
        self.model = model
        self.stream = stream
        self.on_text = on_text
        self.lib = require(self.module, self.extra)
        self.client = client if client is not None else self.make_client(**client_kwargs)
        _limits.install(self.client)

    def make_client(self, **client_kwargs: Any) -> Any:
        raise NotImplementedError

    def request(self, system_prompt: str, messages: list[Any], tools: list[dict[str, Any]],
                output: dict[str, Any] | None = None) -> Reply:
        raise NotImplementedError

    def __call__(self, system_prompt: str, messages: list[Any], tools: list[dict[str, Any]],
                 output: dict[str, Any] | None = None) -> Reply:
        """One call; `output` ({name, schema}) asks for an answer in that JSON schema."""
        limits = _limits.Limits(MODEL_TIMEOUT.get())
        token = _limits.CURRENT.set(limits)
        try:
            return self.request(system_prompt, to_plain(list(messages)), to_plain(list(tools)), output)
        except Exception as e:
            if limits.failure is not None:  # however the client library wrapped it
                raise limits.failure from None
            if isinstance(e, self.api_errors()):
                raise self._redacted(e) from None
            raise
        finally:
            _limits.CURRENT.reset(token)

    def api_errors(self) -> type[BaseException]:
        """The base class of the client library's API errors."""
        errors: type[BaseException] = getattr(self, "errors", None) or self.lib.APIError
        return errors

    def api_key(self) -> str | None:
        key = getattr(self.client, "api_key", None)
        return key if isinstance(key, str) else None

    def text(self, delta: str) -> None:
        """A piece of a streamed reply's text: to `on_text`, and to the running agent's events."""
        if not delta:
            return
        if self.on_text is not None:
            self.on_text(delta)
        agent = ON_TEXT.get()
        if agent is not None:
            agent(delta)

    def _redacted(self, error: BaseException) -> BaseException:
        """The error with the key cut out of its text (servers may echo it)."""
        key = self.api_key()
        if key:
            error.args = tuple(a.replace(key, "***") if isinstance(a, str) else a for a in error.args)
            message = getattr(error, "message", None)
            if isinstance(message, str):
                error.message = message.replace(key, "***")  # type: ignore[attr-defined]
            if getattr(error, "body", None) is not None:
                error.body = json.loads(json.dumps(error.body).replace(json.dumps(key)[1:-1], "***"))  # type: ignore[attr-defined]
        return error

    def __repr__(self) -> str:
        base_url = getattr(self.client, "base_url", None)
        where = f", base_url={str(base_url)!r}" if base_url is not None else ""
        return f"{type(self).__name__}(model={self.model!r}{where})"


# What the HTTP client of a client library reads from the environment when it is made.
_HTTP_ENVIRONMENT = ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "all_proxy",
                     "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR")
_HTTP_CLIENTS: dict[tuple[Any, ...], Any] = {}
_HTTP_LOCK = threading.Lock()


def shared_http_client(lib: ModuleType) -> Any:
    """One HTTP client (`lib.DefaultHttpxClient`: the library's own defaults) per client library,
    process and proxy settings, shared by the clients the models make themselves. Making one
    loads the system's certificates, about 50 ms; an agent per task of a batch would pay it
    every task, and would open new connections too."""
    key = (lib.__name__, os.getpid(), *(os.environ.get(name) for name in _HTTP_ENVIRONMENT))
    with _HTTP_LOCK:
        client = _HTTP_CLIENTS.get(key)
        if client is None or client.is_closed:
            client = _HTTP_CLIENTS[key] = lib.DefaultHttpxClient()
        return client


def with_shared_http_client(lib: ModuleType, client_kwargs: dict[str, Any]) -> dict[str, Any]:
    """`client_kwargs` with the shared HTTP client, unless the caller gave one."""
    if client_kwargs.get("http_client") is not None or not hasattr(lib, "DefaultHttpxClient"):
        return client_kwargs
    return {**client_kwargs, "http_client": shared_http_client(lib)}


class OpenAIModel(Model):
    """The models on the `openai` library."""

    module = "openai"
    extra = "openai"
    input_counts_cache = True

    def make_client(self, **client_kwargs: Any) -> Any:
        return self.lib.OpenAI(**with_shared_http_client(self.lib, with_placeholder_key(client_kwargs)))

    def post(self, path: str, body: dict[str, Any], call: Callable[..., Any]) -> dict[str, Any]:
        """A call that is not streamed, as plain JSON. The library's own clients send the body as
        built: its typed create methods only walk it to rename and re-encode what these plain JSON
        bodies never hold, and that walk over a long conversation, every turn, cost more than the
        rest of the turn. Another client (a stand-in for the library's) gets `call`."""
        if not isinstance(self.client, self.lib.OpenAI):
            return dict(as_json(call(**body)))
        reply = self.client.post(path, body=body, cast_to=object)
        if not isinstance(reply, dict):
            raise ModelError(f"the model's reply is not a JSON object: {str(reply)[:200]!r}")
        return reply


def with_placeholder_key(client_kwargs: dict[str, Any]) -> dict[str, Any]:
    """A placeholder key for a server given by base URL (argument or OPENAI_BASE_URL) when
    no key is set: local OpenAI-compatible servers take none, the library insists on one."""
    if client_kwargs.get("api_key") is None and not os.environ.get("OPENAI_API_KEY") \
            and (client_kwargs.get("base_url") or os.environ.get("OPENAI_BASE_URL")):
        return {**client_kwargs, "api_key": "none"}
    return client_kwargs
