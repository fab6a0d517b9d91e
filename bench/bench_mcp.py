"""MCP tool-call round trips: the engine against the official Python SDK's client.

N tools/call round trips to one minimal server (bench/mcp_min_server.py), over stdio and
over HTTP. The engine makes each call through Engine.step; the SDK makes the same calls
with ClientSession over its stdio client and its Streamable HTTP client. Both sides must
get the same texts back. Prints the times and the ratio engine/SDK (lower is better).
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
SERVER = [sys.executable, str(Path(__file__).with_name("mcp_min_server.py"))]
TEXTS = [f"call {i}" for i in range(N)]


def engine_calls(target):
    engine = _quorvel.Engine(tools=False)
    engine.add_mcp_server("min", target)
    start = time.perf_counter()
    for i, text in enumerate(TEXTS):
        engine.step([{"type": "tool_use", "id": f"t{i}", "name": "echo", "input": {"text": text}}])
    elapsed = time.perf_counter() - start
    texts = [message["content"][0]["content"] for message in engine.messages[1::2]]
    del engine
    return elapsed, texts


async def sdk_session_calls(read, write):
    async with ClientSession(read, write) as session:
        await session.initialize()
        await session.list_tools()  # the engine lists tools while connecting; not timed on either side
        texts = []
        start = time.perf_counter()
        for text in TEXTS:
            result = await session.call_tool("echo", {"text": text})
            texts.append("".join(block.text for block in result.content if block.type == "text"))
        return time.perf_counter() - start, texts


async def sdk_stdio():
    params = StdioServerParameters(command=SERVER[0], args=[*SERVER[1:], "stdio"])
    async with stdio_client(params) as (read, write):
        return await sdk_session_calls(read, write)


async def sdk_http(url):
    async with http_client(url) as streams:
        return await sdk_session_calls(streams[0], streams[1])


def main():
    rows = []
    engine_time, engine_texts = engine_calls([*SERVER, "stdio"])
    sdk_time, sdk_texts = asyncio.run(sdk_stdio())
    assert engine_texts == sdk_texts == TEXTS, "stdio: the two clients got different results"
    rows.append(("stdio", engine_time, sdk_time))

    server = subprocess.Popen([*SERVER, "http"], stdout=subprocess.PIPE, text=True)
    try:
        url = f"http://127.0.0.1:{int(server.stdout.readline())}/mcp"
        engine_time, engine_texts = engine_calls(url)
        sdk_time, sdk_texts = asyncio.run(sdk_http(url))
    finally:
        server.terminate()
        server.wait()
        server.stdout.close()
    assert engine_texts == sdk_texts == TEXTS, "http: the two clients got different results"
    rows.append(("http", engine_time, sdk_time))

    print(f"MCP: {N} tools/call round trips to one minimal server (engine via Engine.step vs SDK ClientSession)")
    print("| transport | engine | SDK client | ratio |")
    print("|---|---|---|---|")
    for name, mine, theirs in rows:
        print(f"| {name} | {mine * 1000:.0f} ms | {theirs * 1000:.0f} ms | {mine / theirs:.2f}x |")


if __name__ == "__main__":
    main()
