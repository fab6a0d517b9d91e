"""An echo tool served by the official SDK over Streamable HTTP.

    mcp_sdk_server.py [json]    binds 127.0.0.1 on a free port and prints the port
"""

import asyncio
import socket
import sys

import uvicorn
from mcp.server.mcpserver import MCPServer

server = MCPServer("bench", log_level="WARNING")


@server.tool()
def echo(text: str) -> str:
    """Echo."""
    return text


async def main(json_response):
    app = server.streamable_http_app(json_response=json_response, host="127.0.0.1")
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(64)
    print(sock.getsockname()[1], flush=True)
    await uvicorn.Server(uvicorn.Config(app, log_level="warning", lifespan="on")).serve(sockets=[sock])


if __name__ == "__main__":
    asyncio.run(main("json" in sys.argv[1:]))
