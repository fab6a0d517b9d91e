"""quorvel: an agent engine for Python.

    import quorvel
    from quorvel.models import Anthropic

    agent = quorvel.Agent(Anthropic("model-name"), "You are a careful coding agent.")
    print(agent.run("Count the Python files here").answer)

`Engine`, `ToolBase`, `SubAgent`, `Compact`, `Sandbox`, `default_tools`, `MCPAuthRequired` and the
permission hook `read_only` come from the native module `_quorvel`; `Agent` runs the loop around them;
`quorvel.models` reach the model APIs; `OAuth` authorizes MCP servers over HTTP (the "oauth" extra);
`SQLiteSession` keeps a conversation on disk across processes.
"""

from _quorvel import (Compact, Engine, MCPAuthRequired, Sandbox, SubAgent, ToolBase, __version__, default_tools,
                      read_only)

TYPE_CHECKING = False
if TYPE_CHECKING:
    from ._types import ModelError, ModelTimeout, Prices, Reply, Usage, to_plain
    from .agent import Agent, RunResult, astep
    from .events import (Appended, Event, ModelReply, ModelRequest, RunEnd, RunStart, TextDelta, ToolCall, ToolProgress,
                         ToolResult)
    from .oauth import FileTokenStore, OAuth, OAuthError
    from .sessions import Session, SessionError, SessionInUse, SQLiteSession, list_sessions

# The pure-Python parts load on first use, which keeps `import quorvel` light.
_LAZY = {
    "ModelError": "_types", "ModelTimeout": "_types", "Prices": "_types", "Reply": "_types", "Usage": "_types",
    "to_plain": "_types",
    "Agent": "agent", "RunResult": "agent", "astep": "agent",
    "Appended": "events", "Event": "events", "ModelReply": "events", "ModelRequest": "events", "RunEnd": "events",
    "RunStart": "events", "TextDelta": "events", "ToolCall": "events", "ToolProgress": "events", "ToolResult": "events",
    "OAuth": "oauth", "OAuthError": "oauth", "FileTokenStore": "oauth",
    "SQLiteSession": "sessions", "Session": "sessions", "SessionError": "sessions", "SessionInUse": "sessions",
    "list_sessions": "sessions",
}

__all__ = [
    "Agent", "Appended", "Compact", "Engine", "Event", "FileTokenStore", "MCPAuthRequired", "ModelError", "ModelReply", "ModelRequest",
    "ModelTimeout", "OAuth", "OAuthError", "Prices", "Reply", "RunEnd", "RunResult", "RunStart", "SQLiteSession",
    "Sandbox", "Session", "SessionError", "SessionInUse", "SubAgent", "TextDelta", "ToolBase", "ToolCall",
    "ToolProgress", "ToolResult", "Usage", "__version__", "astep", "default_tools", "list_sessions", "read_only",
    "to_plain",
]


def __getattr__(name: str) -> object:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module 'quorvel' has no attribute {name!r}")
    from importlib import import_module

    value = getattr(import_module(f"{__name__}.{module}"), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_LAZY))
