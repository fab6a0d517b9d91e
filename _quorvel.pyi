"""quorvel — LLM agent app harness engine (native core)"""

import os
from collections.abc import Callable, Iterable, Mapping
from typing import Any, Literal, Protocol, TypeVar, overload

__version__: str

_F = TypeVar("_F", bound=Callable[..., Any])

# What a permission hook returns: None or True runs the call, a dict runs it with that
# input, False refuses it, a str refuses it with that reason.
_Permission = Callable[[str, Any], None | bool | str | dict[str, Any]]
_ToolProgress = Callable[[str, str, float | None, float | None, str], object]

class _TokenSource(Protocol):
    def token(self, resource: str, status: int, challenge: str | None) -> str: ...

class MCPAuthRequired(RuntimeError):
    """An MCP server asked for authorization (HTTP 401): pass auth= to add_mcp_server.
    challenge: the WWW-Authenticate header, or None; resource_metadata: the URL of the
    server's protected-resource metadata the challenge names, or None."""
    challenge: str | None
    resource_metadata: str | None

class ToolBase:
    """Base class for quorvel contrib tools. Subclass in Python to create custom tools."""
    def __init__(self) -> None: ...
    def name(self) -> str:
        """Return tool name (must be implemented)"""
    def description(self) -> str:
        """Return default description (must be implemented)"""
    def input_schema(self) -> Any:
        """Return input JSON schema (must be implemented)"""
    def call(self, input: Any) -> str:
        """Execute tool — input is dict, return value is str (must be implemented)"""
    def set_description(self, desc: str) -> None:
        """Replace description at runtime"""
    def effective_description(self) -> str:
        """Return current effective description (override if set, otherwise default)"""
    def schema(self) -> dict[str, Any]:
        """Return full schema dict including name/description/input_schema"""

class Engine:
    """One agent conversation: the messages, the tools the model may call and the step loop."""
    system_prompt: str
    messages: list[Any]
    def __init__(
        self,
        system_prompt: str = "",
        tools: object = True,
        max_turns: int = -1,
        *,
        tool_style: Literal["full", "concise"] = "full",
        cwd: str | bytes | os.PathLike[str] | os.PathLike[bytes] | None = None,
    ) -> None:
        """tools: True (the built-ins) | False (none) | a list, accepted and ignored (the built-ins):
        choose tools with remove_tool()
        tool_style: 'full' (default) | 'concise': the same built-in tools with short descriptions
        cwd: None (default, the process's working directory at each call) | directory: see Engine.cwd"""
    def add(self, role: str, content: object) -> None:
        """Add a message to the conversation. role: 'user' | 'assistant'"""
    def step(self, content: object) -> bool:
        """Process model response. True=done, False=continue. Raises ValueError if called after done"""
    def reset(self) -> None:
        """Reset conversation history + SubAgent state"""
    @property
    def done(self) -> bool: ...
    @property
    def last_answer(self) -> str | None: ...
    @property
    def max_turns(self) -> int:
        """Configured max_turns value (-1=unlimited)"""
    @property
    def turn_count(self) -> int:
        """Number of step() calls so far that included tool_use"""
    release_gil: bool
    """True: native tool work (Bash, Read, Write, Edit, Grep, Glob, MCP waits) runs without the interpreter lock;
    Python tools take it back. Default False"""
    threads: int
    """Worker threads for the tool calls of one reply and for Grep/Glob (default 1). Above 1 implies release_gil
    during the step"""
    def tool_schemas(self, include_builtins: bool = True) -> list[dict[str, Any]]:
        """All tool schemas. If include_builtins=False, returns only custom+subagent tools"""
    @property
    def tool_names(self) -> list[str]: ...
    def set_tool_description(self, tool_name: str, description: str) -> None:
        """Replace the description of a builtin tool at runtime."""
    def get_tool_description(self, tool_name: str) -> str:
        """Return the current description of a builtin tool (override or default)"""
    @overload
    def register_tool(self, func: object, *, name: str, description: str, schema: object = None) -> None:
        """Register a tool directly without a decorator (Python function)"""
    @overload
    def register_tool(self, tool: ToolBase) -> None:
        """Register a tool object that inherits from ToolBase (the contrib interface)"""
    def remove_tool(self, name: str) -> bool:
        """Remove whatever tool is registered under name, built-ins included. Returns whether one was removed.
        A function or ToolBase registered afterwards under a removed built-in's name answers to it."""
    @property
    def permission(self) -> _Permission | None:
        """None(default) | callable(name, input) asked before every tool call"""
    @permission.setter
    def permission(self, hook: _Permission | None) -> None: ...
    @property
    def max_result_bytes(self) -> int:
        """0(default, no cap) | n: a longer tool result keeps its head and tail around one line"""
    @max_result_bytes.setter
    def max_result_bytes(self, bytes: int) -> None: ...
    @property
    def result_dir(self) -> str | None:
        """None(default) | directory: the full text of each cut result goes to a new file there"""
    @result_dir.setter
    def result_dir(self, dir: str | os.PathLike[str] | None) -> None: ...
    # -- function tools, sub-agents, MCP servers and compaction are added below --
    def tool(self, name: str, description: str, *, schema: object = None) -> Callable[[_F], _F]:
        """Return a decorator that registers a Python function as a tool"""
    def add_subagent(self, name: str, subagent: SubAgent) -> None:
        """Register a subagent"""
    def active_subagents(self) -> list[SubAgent]:
        """List of subagents currently in Running state"""
    def maybe_compact(self, model_fn: Callable[[list[dict[str, Any]]], object], threshold: int = 80000) -> bool:
        """If estimated tokens exceed threshold, compact messages using model_fn.
        Returns True=compacted, False=skipped. model_fn: (messages) -> content"""
    def add_mcp_server(
        self,
        name: str,
        command_or_url: list[str | bytes] | str,
        *,
        timeout: float = 30,
        prefix: str = "",
        env: dict[str, str] | None = None,
        cwd: str | os.PathLike[str] | None = None,
        headers: dict[str, str] | None = None,
        sandbox: bool = True,
        max_timeout: float | None = None,
        instructions: bool = False,
        resources: bool = False,
        auth: str | Callable[[], str] | _TokenSource | None = None,
    ) -> None:
        """Connect to an MCP server.
        command_or_url: list[str] -> stdio (spawn process),
                        str -> HTTP (JSON-RPC POST to URL; http or https, proxies from the environment)
        sandbox: a stdio server started while engine.sandbox is set runs under it unless this is False
        max_timeout: every call asks for progress, and each progress report restarts its timeout,
          up to this many seconds in all (without it: only while on_tool_progress is set, up to 10 x timeout)
        instructions: the server's instructions are added to the system prompt
        resources: a server that offers resources gets a tool <prefix>read_resource(uri)
        auth: HTTP only: a bearer token (str), a callable returning one (called again after a 401), or an
              object with token(resource, status, challenge) such as quorvel.OAuth. Without it a 401 raises
              MCPAuthRequired."""
    def refresh_mcp(self, name: str | None = None) -> None:
        """List the tools of an MCP server again (of every server when name is None)."""
    def mcp_tool_info(self, name: str) -> dict[str, Any]:
        """What an MCP server lists of one of its tools (by the engine's name for it): a dict of
        server, name (the server's), title, annotations and outputSchema (None when not given)."""
    def mcp_instructions(self, name: str) -> str | None:
        """The instructions the MCP server gave when it connected, or None."""
    def mcp_resources(self, name: str) -> list[Any]:
        """The resources an MCP server lists, every page of them (an empty list when it offers none)."""
    @property
    def on_tool_progress(self) -> _ToolProgress | None:
        """Called as fn(call_id, tool_name, progress, total, message) for each progress report and log
        message an MCP tool's server sends while the call runs (progress and total None for a log
        message); tool calls then ask for progress. An exception it raises is reported, not raised."""
    @on_tool_progress.setter
    def on_tool_progress(self, hook: _ToolProgress | None) -> None: ...
    @property
    def sandbox(self) -> Sandbox | None:
        """The Sandbox the built-in tools and MCP stdio servers run in, or None (the default)"""
    @sandbox.setter
    def sandbox(self, value: Sandbox | None) -> None: ...
    @property
    def cwd(self) -> str | None:
        """None (default) | directory: what the built-in tools resolve relative paths against, where Bash
        starts, and the default path of Grep and Glob. None: the process's working directory at the time
        of each call. Read back as an absolute path with links resolved; ValueError for a path that is no
        directory"""
    @cwd.setter
    def cwd(self, value: str | bytes | os.PathLike[str] | os.PathLike[bytes] | None) -> None: ...

class SubAgent:
    """Developer-defined subagent.

    description: serves as parent LLM tool schema + child system_prompt
    model: (messages, tools) -> response_content callable
    """
    def __init__(
        self,
        description: str,
        model: object,
        *,
        cwd: str | bytes | os.PathLike[str] | os.PathLike[bytes] | None = None,
    ) -> None: ...
    @property
    def cwd(self) -> str | None:
        """None (default: the parent engine's cwd) | directory: where this sub-agent's work happens, for its
        tools and whoever drives it. Reads back its own directory, else its parent's, else None"""
    @cwd.setter
    def cwd(self, value: str | bytes | os.PathLike[str] | os.PathLike[bytes] | None) -> None: ...
    def step(self, content: object) -> bool:
        """Process model response. True=done (result auto-forwarded to parent), False=continue"""
    def reset(self) -> None:
        """Reset messages and state to Idle"""
    release_gil: bool
    """Same switch as Engine.release_gil; a sub-agent's tools are Python functions, which run under the
    interpreter lock either way"""
    def tool(self, name: str, description: str, *, schema: object = None) -> Callable[[_F], _F]: ...
    def register_tool(self, func: object, *, name: str, description: str, schema: object = None) -> None: ...
    def tool_schemas(self) -> list[dict[str, Any]]: ...
    def is_running(self) -> bool: ...
    @property
    def messages(self) -> list[Any]: ...
    @property
    def messages_with_system(self) -> list[Any]:
        """Message list with description prepended as the system role.
        Usage: my_model(sub.messages_with_system, sub.tool_schemas())"""
    @property
    def description(self) -> str: ...
    @property
    def system_prompt(self) -> str: ...
    @property
    def model(self) -> Any: ...
    @property
    def last_answer(self) -> str | None: ...
    @property
    def permission(self) -> _Permission | None:
        """None(default) | callable(name, input) asked before each of this subagent's own tool calls"""
    @permission.setter
    def permission(self, hook: _Permission | None) -> None: ...

class Compact:
    """Context compact utility.

    The developer invokes the LLM directly.
    This class provides token estimation, compact prompt generation, and response parsing.
    """
    def __init__(self) -> None: ...
    def estimate_tokens(self, messages: list[Any]) -> int:
        """Rough token count: UTF-8 bytes of the text content (text blocks, string tool results) divided by 3"""
    def should_compact(self, messages: list[Any], threshold: int = 80000) -> bool:
        """Whether the compact threshold has been exceeded"""
    def make_prompt(self, messages: list[Any]) -> str:
        """Return the compact request prompt string"""
    def parse_response(self, response_text: str) -> str:
        """Extract the <result> tag content from the compact model response"""
    def apply(self, messages: list[Any], summary: str) -> list[dict[str, Any]]:
        """Return a new message list with messages replaced by the summary"""

class Sandbox:
    """Opt-in confinement for what the model asks the engine to do. Set engine.sandbox to one:
    the file tools then refuse paths outside root, writable and readable, and Bash and MCP
    stdio servers run under resource limits, without network and under Landlock rules."""
    def __init__(
        self,
        root: str | os.PathLike[str],
        writable: Iterable[str | os.PathLike[str]] = ("/tmp",),
        readable: Iterable[str | os.PathLike[str]] | None = None,
        network: bool = False,
        limits: Mapping[str, int] | None = None,
        env: Mapping[str, str | None] | None = None,
    ) -> None:
        """root: the workspace (read and write)
        writable: further paths that may be written (default ["/tmp"])
        readable: None (default: everything) | list of paths that may be read and executed
        network: False (default: no network for Bash and MCP stdio servers) | True
        limits: dict with any of processes, cpu_seconds, file_bytes, memory_bytes
        env: dict of further variables for Bash and MCP stdio servers, which otherwise get only PATH, HOME,
        LANG, LC_*, TERM, TZ, USER, LOGNAME, SHELL and TMPDIR (a value of None passes the host's)"""
    @property
    def root(self) -> str: ...
    @property
    def writable(self) -> list[str]: ...
    @property
    def readable(self) -> list[str] | None: ...
    @property
    def network(self) -> bool: ...
    @property
    def limits(self) -> dict[str, int]: ...
    @property
    def env(self) -> dict[str, str | None]: ...
    def describe(self) -> str:
        """What the sandbox enforces on this machine, one line per part."""

def default_tools(style: Literal["full", "concise"] = "full") -> list[dict[str, Any]]:
    """Schemas of the eight built-in tools with their default descriptions, in catalogue order.
    style: 'full' (default) | 'concise': the same schemas with short descriptions"""

def read_only(name: str, input: Any) -> bool | str:
    """Permission hook for read-only work: True for Read, Grep, Glob, WebFetch and WebSearch, a refusal with its reason for every other tool."""

def copy_tree(src: str | bytes | os.PathLike[str] | os.PathLike[bytes], dest: str | bytes | os.PathLike[str] | os.PathLike[bytes],
              *, reflink: bool = True, threads: int | None = None) -> dict[str, int]:
    """Copy the directory tree src to dest, which must not exist yet: each file by reflink where the
    filesystem shares blocks (unless reflink=False), else by a copy in the kernel; never by hard link.
    Links inside the tree are copied as links and never followed; modes and times are kept. An entry
    that vanishes meanwhile is skipped, as are sockets and devices. Returns the counts: files,
    directories, symlinks, skipped, bytes, cloned. Raises OSError naming the path a step failed on;
    what was copied until then stays. The files are copied on up to `threads` threads (None: one a
    core, at most 4; 1: this thread alone) once the tree has enough of them to pay for the threads."""
