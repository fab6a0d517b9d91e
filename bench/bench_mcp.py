"""MCP tool-call round trips: the engine against the official Python SDK's client.

Rows:
- N round trips to one minimal server (bench/mcp_min_server.py), over stdio and over HTTP,
  so that the clients' own cost dominates;
- N round trips to a server built with the SDK itself (bench/mcp_sdk_server.py) over
  Streamable HTTP, answering in event streams and in plain JSON;
- round trips to a published server, mcp-server-time, over stdio (convert_time).
The engine makes each call through Engine.step; the SDK makes the same calls with
ClientSession over its stdio client and its Streamable HTTP client. Both sides must get
the same texts back. Prints the times and the ratio engine/SDK (lower is better).
"""

import asyncio
import subprocess
import sys
import time
from pathlib import Path

import _quorvel
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

try:
    from mcp.client.streamable_http import streamable_http_client as http_client
except ImportError:  # SDK 1.x
    from mcp.client.streamable_http import streamablehttp_client as http_client

N = 1000
HERE = Path(__file__).parent
MIN_SERVER = [sys.executable, str(HERE / "mcp_min_server.py")]
SDK_SERVER = [sys.executable, str(HERE / "mcp_sdk_server.py")]
TIME_SERVER = [sys.executable, "-m", "mcp_server_time", "--local-timezone", "UTC"]
ECHOES = [("echo", {"text": f"call {i}"}) for i in range(N)]
# Every minute of a day, once (the answers name today's date on both sides alike).
CONVERSIONS = [("convert_time", {"source_timezone": "UTC", "time": f"{i // 60 % 24:02}:{i % 60:02}",
                                 "target_timezone": "Asia/Tokyo"}) for i in range(N)]


def engine_calls(target, calls):
    engine = _quorvel.Engine(tools=False)
    engine.add_mcp_server("bench", target)
    start = time.perf_counter()
    for i, (name, args) in enumerate(calls):
        engine.step([{"type": "tool_use", "id": f"t{i}", "name": name, "input": args}])
    elapsed = time.perf_counter() - start
    texts = [message["content"][0]["content"] for message in engine.messages[1::2]]
    del engine
    return elapsed, texts


async def sdk_session_calls(read, write, calls):
    async with ClientSession(read, write) as session:
        await session.initialize()
        await session.list_tools()  # the engine lists tools while connecting; not timed on either side
        texts = []
        start = time.perf_counter()
        for name, args in calls:
            result = await session.call_tool(name, args)
            texts.append("".join(block.text for block in result.content if block.type == "text"))
        return time.perf_counter() - start, texts


async def sdk_stdio(command, calls):
    params = StdioServerParameters(command=command[0], args=command[1:])
    async with stdio_client(params) as (read, write):
        return await sdk_session_calls(read, write, calls)


async def sdk_http(url, calls):
    async with http_client(url) as streams:
        return await sdk_session_calls(streams[0], streams[1], calls)


def stdio_row(name, command, calls):
    engine_time, engine_texts = engine_calls(command, calls)
    sdk_time, sdk_texts = asyncio.run(sdk_stdio(command, calls))
    assert engine_texts == sdk_texts, f"{name}: the two clients got different results"
    return name, len(calls), engine_time, sdk_time


def http_row(name, command, calls):
    server = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    try:
        url = f"http://127.0.0.1:{int(server.stdout.readline())}/mcp"
        engine_time, engine_texts = engine_calls(url, calls)
        sdk_time, sdk_texts = asyncio.run(sdk_http(url, calls))
    finally:
        server.terminate()
        server.wait()
        server.stdout.close()
    assert engine_texts == sdk_texts, f"{name}: the two clients got different results"
    return name, len(calls), engine_time, sdk_time


def main():
    rows = [
        stdio_row("minimal server, stdio", [*MIN_SERVER, "stdio"], ECHOES),
        http_row("minimal server, HTTP", [*MIN_SERVER, "http"], ECHOES),
        http_row("SDK server, HTTP (event stream)", SDK_SERVER, ECHOES),
        http_row("SDK server, HTTP (JSON)", [*SDK_SERVER, "json"], ECHOES),
        stdio_row("mcp-server-time, stdio", TIME_SERVER, CONVERSIONS),
    ]
    print("MCP: tools/call round trips (engine via Engine.step vs SDK ClientSession)")
    print("| server, transport | calls | engine | SDK client | per call | ratio |")
    print("|---|---|---|---|---|---|")
    for name, n, mine, theirs in rows:
        print(f"| {name} | {n} | {mine * 1000:.0f} ms | {theirs * 1000:.0f} ms | "
              f"{mine / n * 1e3:.2f} vs {theirs / n * 1e3:.2f} ms | {mine / theirs:.2f}x |")


if __name__ == "__main__":
    main()
