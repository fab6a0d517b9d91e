"""An MCP server built with fastmcp.

    fastmcp_server.py stdio
    fastmcp_server.py http|sse [json] [stateless] [port=N] [path=P]
        binds 127.0.0.1 (on a free port unless one is given) and prints the port

Its tools: 28 numbered ones listed five to a page, a picture, a failure, a tool that
adds tools and says so, and a slow one whose cancellations are counted.
"""

import asyncio
import socket
import sys

import anyio
import mcp_types
from fastmcp import Context, FastMCP
from fastmcp.exceptions import ToolError
from fastmcp.utilities.types import Image

server = FastMCP("fixture", list_page_size=5)
cancelled = []


def numbered(i):
    def tool() -> str:
        return f"number {i}"

    tool.__name__ = f"n{i:02}"
    tool.__doc__ = f"Answers with {i}."
    return tool


for i in range(28):
    server.tool(numbered(i))


@server.tool
def picture(size: int) -> Image:
    """A PNG of this many bytes."""
    return Image(data=b"\x89PNG" + bytes(size - 4), format="png")


@server.tool
def fail(reason: str) -> str:
    """Always fails."""
    raise ToolError("failed: " + reason)


@server.tool
async def grow(name: str, ctx: Context) -> str:
    """Adds a tool of this name and tells the client."""

    def added() -> str:
        return "I am " + name

    added.__name__ = name
    server.tool(added)
    await ctx.send_notification(mcp_types.ToolListChangedNotification())
    return "grown"


@server.tool
async def slow(seconds: float) -> str:
    """Sleeps; a cancelled sleep is counted."""
    try:
        await anyio.sleep(seconds)
    except anyio.get_cancelled_exc_class():
        cancelled.append(seconds)
        raise
    return "slept"


@server.tool
def cancellations() -> str:
    """How many sleeps were cancelled."""
    return str(len(cancelled))


async def serve_http(transport, options):
    given = dict(option.split("=", 1) for option in options if "=" in option)
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # a restart takes the same port
    sock.bind(("127.0.0.1", int(given.get("port", 0))))
    sock.listen(64)
    print(sock.getsockname()[1], flush=True)
    await server.run_http_async(show_banner=False, transport=transport, log_level="WARNING", sockets=[sock],
                                json_response="json" in options, stateless_http="stateless" in options,
                                path=given.get("path"))


if __name__ == "__main__":
    if sys.argv[1] == "stdio":
        server.run(show_banner=False, log_level="WARNING")
    else:
        asyncio.run(serve_http(sys.argv[1], sys.argv[2:]))
