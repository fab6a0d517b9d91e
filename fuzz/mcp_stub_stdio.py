"""An MCP server on stdio whose answers are chosen by the fuzzer.

It answers initialize and tools/list properly (one tool, "echo"); for every later
request line it sends the bytes of the file named on the command line, followed by
a line feed, with 987654321 replaced by the request's id. The harness writes that file before each call."""

import json
import sys

answer_file = sys.argv[1]
out = sys.stdout.buffer
count = 0
for line in sys.stdin.buffer:
    try:
        msg = json.loads(line)
    except ValueError:
        msg = {}
    if "id" not in msg:
        continue  # a notification
    count += 1
    if msg.get("method") == "initialize":
        reply = {"jsonrpc": "2.0", "id": msg["id"], "result": {"protocolVersion": "2024-11-05", "capabilities": {}}}
        out.write(json.dumps(reply).encode() + b"\n")
    elif msg.get("method") == "tools/list":
        reply = {"jsonrpc": "2.0", "id": msg["id"], "result": {"tools": [{"name": "echo", "inputSchema": {}}]}}
        out.write(json.dumps(reply).encode() + b"\n")
    else:
        with open(answer_file, "rb") as f:
            out.write(f.read().replace(b"987654321", str(msg["id"]).encode()) + b"\n")
    out.flush()
