#!/usr/bin/env python3
"""A tiny MCP server over stdio, written with the standard library only.

One JSON-RPC message per line on standard input and output. Two tools:
  word_count  counts the lines, words and characters of a text
  add         adds two numbers

Use it from an engine:
    engine.add_mcp_server("example", [sys.executable, "examples/mcp_server.py"])
"""

import json
import sys

TOOLS = [
    {
        "name": "word_count",
        "description": "Count the lines, words and characters of a text.",
        "inputSchema": {
            "type": "object",
            "properties": {"text": {"type": "string", "description": "The text to count"}},
            "required": ["text"],
        },
    },
    {
        "name": "add",
        "description": "Add two numbers.",
        "inputSchema": {
            "type": "object",
            "properties": {"a": {"type": "number"}, "b": {"type": "number"}},
            "required": ["a", "b"],
        },
    },
]


def word_count(text):
    return f"{len(text.splitlines())} lines, {len(text.split())} words, {len(text)} characters"


def add(a, b):
    return str(a + b)


def call_tool(params):
    name, args = params.get("name"), params.get("arguments") or {}
    try:
        if name == "word_count":
            text = word_count(str(args["text"]))
        elif name == "add":
            text = add(float(args["a"]), float(args["b"]))
        else:
            return {"content": [{"type": "text", "text": f"unknown tool: {name}"}], "isError": True}
    except (KeyError, TypeError, ValueError) as e:
        return {"content": [{"type": "text", "text": f"bad arguments: {e}"}], "isError": True}
    return {"content": [{"type": "text", "text": text}]}


def answer(message):
    method, params = message.get("method"), message.get("params") or {}
    if method == "initialize":
        return {"result": {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
                           "serverInfo": {"name": "example", "version": "1.0"}}}
    if method == "ping":
        return {"result": {}}
    if method == "tools/list":
        return {"result": {"tools": TOOLS}}
    if method == "tools/call":
        return {"result": call_tool(params)}
    return {"error": {"code": -32601, "message": "Method not found"}}


def main():
    for line in sys.stdin:
        try:
            message = json.loads(line)
        except ValueError:
            reply = {"id": None, "error": {"code": -32700, "message": "Parse error"}}
        else:
            if not isinstance(message, dict) or "id" not in message or "method" not in message:
                continue  # notifications and stray answers need no reply
            reply = {"id": message["id"], **answer(message)}
        sys.stdout.write(json.dumps({"jsonrpc": "2.0", **reply}) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
