"""An echo tool served by the official SDK over Streamable HTTP.

    mcp_sdk_server.py [json] [CERT KEY]    binds 127.0.0.1 on a free port and prints the port;
                                           over TLS with a certificate and its key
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


async def main(json_response, tls):
    app = server.streamable_http_app(json_response=json_response, host="127.0.0.1")
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(64)
    print(sock.getsockname()[1], flush=True)
    certificate = dict(zip(["ssl_certfile", "ssl_keyfile"], tls))
    config = uvicorn.Config(app, log_level="warning", lifespan="on", **certificate)
    await uvicorn.Server(config).serve(sockets=[sock])


if __name__ == "__main__":
    args = sys.argv[1:]
    asyncio.run(main("json" in args, [a for a in args if a != "json"]))
