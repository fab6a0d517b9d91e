"""An MCP server built with the official Python SDK.

    sdk_server.py stdio
    sdk_server.py http [json]    binds 127.0.0.1 on a free port and prints the port
"""

import asyncio
import os
import socket
import sys
import time
import warnings

try:  # SDK 1.x
    from mcp.server.fastmcp import Context, FastMCP
    from mcp.server.fastmcp.exceptions import ToolError

    SDK1 = True
except ImportError:  # SDK 2.x renamed the class
    from mcp.server.mcpserver import Context
    from mcp.server.mcpserver import MCPServer as FastMCP
    from mcp.server.mcpserver.exceptions import ToolError

    SDK1 = False


warnings.filterwarnings("ignore")  # the SDK deprecates context logging; the tests use it on purpose


def build(**settings):
    server = FastMCP("fixture", **settings)

    @server.tool()
    def echo(text: str) -> str:
        """Return the text unchanged."""
        return text

    @server.tool()
    async def chatty(text: str, ctx: Context) -> str:
        """Log twice through the context, then answer."""
        await ctx.info("working on " + text)
        await ctx.debug("still working")
        return "done: " + text

    @server.tool()
    def boom(reason: str) -> str:
        """Always fails."""
        raise ToolError("boom: " + reason)

    @server.tool()
    def pid() -> str:
        """The server's process id."""
        return str(os.getpid())

    @server.tool()
    def slow(seconds: float) -> str:
        """Sleep, then answer."""
        time.sleep(seconds)
        return "slept"

    @server.tool()
    async def steady(steps: int, pause: float, ctx: Context) -> str:
        """Report progress after each of `steps` pauses, then answer."""
        for step in range(steps):
            await asyncio.sleep(pause)
            await ctx.report_progress(step + 1, steps)
        return "steady"

    return server


async def serve_http(json_response):
    import uvicorn

    if SDK1:
        app = build(json_response=json_response, log_level="WARNING").streamable_http_app()
    else:
        app = build(log_level="WARNING").streamable_http_app(json_response=json_response, host="127.0.0.1")
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(64)
    print(sock.getsockname()[1], flush=True)
    config = uvicorn.Config(app, log_level="warning", lifespan="on")
    await uvicorn.Server(config).serve(sockets=[sock])


if __name__ == "__main__":
    if sys.argv[1] == "stdio":
        build(log_level="WARNING").run()
    else:
        asyncio.run(serve_http(json_response="json" in sys.argv[2:]))
