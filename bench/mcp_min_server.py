"""The smallest MCP server that both clients accept, so that client cost dominates.

    mcp_min_server.py stdio
    mcp_min_server.py http     prints the port it listens on (127.0.0.1), HTTP/1.1 keep-alive
    mcp_min_server.py https CERT KEY    the same over TLS
"""

import asyncio
import json
import sys

INIT = {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}}, "serverInfo": {"name": "min", "version": "1"}}
TOOLS = {"tools": [{"name": "echo", "description": "Echo", "inputSchema": {
    "type": "object", "properties": {"text": {"type": "string"}}, "required": ["text"]}}]}


def answer(message):
    """The reply to one message, or None for a notification."""
    if "id" not in message or "method" not in message:
        return None
    method = message["method"]
    if method == "initialize":
        result = dict(INIT, protocolVersion=message.get("params", {}).get("protocolVersion", "2024-11-05"))
    elif method == "tools/list":
        result = TOOLS
    elif method == "tools/call":
        result = {"content": [{"type": "text", "text": message["params"]["arguments"]["text"]}], "isError": False}
    else:
        result = {}
    return json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result})


def serve_stdio():
    out = sys.stdout
    for line in sys.stdin:
        reply = answer(json.loads(line))
        if reply is not None:
            out.write(reply + "\n")
            out.flush()


async def handle(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            verb = lines[0].split(" ", 1)[0]
            headers = {k.strip().lower(): v.strip() for k, _, v in (h.partition(":") for h in lines[1:] if h)}
            body = await reader.readexactly(int(headers.get("content-length", "0")))
            if verb != "POST":
                status, ctype, payload = "405 Method Not Allowed", "text/plain", b""
            else:
                reply = answer(json.loads(body))
                if reply is None:
                    status, ctype, payload = "202 Accepted", "text/plain", b""
                else:
                    status, ctype, payload = "200 OK", "application/json", reply.encode()
            writer.write(f"HTTP/1.1 {status}\r\nContent-Type: {ctype}\r\nContent-Length: {len(payload)}\r\n\r\n".encode()
                         + payload)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


async def serve_http(tls=None):
    server = await asyncio.start_server(handle, "127.0.0.1", 0, ssl=tls)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    if sys.argv[1] == "stdio":
        serve_stdio()
    elif sys.argv[1] == "https":
        import ssl

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        asyncio.run(serve_http(context))
    else:
        asyncio.run(serve_http())
