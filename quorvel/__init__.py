"""quorvel: an agent engine for Python.

    import quorvel
    from quorvel.models import Anthropic

    agent = quorvel.Agent(Anthropic("claude-model-name"), "You are a careful coding agent.")
    print(agent.run("Count the Python files here").answer)

`Engine`, `ToolBase`, `SubAgent`, `Compact` and `default_tools` come from the native
module `_quorvel`; `Agent` runs the loop around them; `quorvel.models` reach the model APIs.
"""

from _quorvel import Compact, Engine, SubAgent, ToolBase, __version__, default_tools

from ._types import Reply, Usage, to_plain
from .agent import Agent, RunResult, astep
from .events import Event, ModelReply, ModelRequest, ToolCall, ToolResult

__all__ = [
    "Agent", "Compact", "Engine", "Event", "ModelReply", "ModelRequest", "Reply", "RunResult", "SubAgent",
    "ToolBase", "ToolCall", "ToolResult", "Usage", "__version__", "astep", "default_tools", "to_plain",
]
