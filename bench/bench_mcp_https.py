"""MCP tool-call round trips over HTTPS: the engine (libcurl) against the official Python SDK's client.

Both clients reach the same server on 127.0.0.1 over TLS, with a certificate of a CA made for the
run: the minimal server (bench/mcp_min_server.py) and one built with the SDK (bench/mcp_sdk_server.py,
event streams and plain JSON). The engine trusts the CA through SSL_CERT_FILE, the SDK's client
through an ssl context. Both sides must get the same texts back. Prints the times and the ratio
engine/SDK (lower is better).
"""

import asyncio
import os
import ssl
import subprocess
import sys
import tempfile
from pathlib import Path

import httpx2
from mcp.client.streamable_http import streamable_http_client

from bench_mcp import ECHOES, MIN_SERVER, SDK_SERVER, engine_calls, sdk_session_calls

sys.path.insert(0, str(Path(__file__).parent.parent / "tests"))
from mcp_helpers import LocalCA  # noqa: E402


async def sdk_https(url, ca, calls):
    client = httpx2.AsyncClient(verify=ssl.create_default_context(cafile=ca.bundle), follow_redirects=True)
    async with client, streamable_http_client(url, http_client=client) as streams:
        return await sdk_session_calls(streams[0], streams[1], calls)


def https_row(name, command, ca, calls):
    server = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    try:
        url = f"https://127.0.0.1:{int(server.stdout.readline())}/mcp"
        engine_time, engine_texts = engine_calls(url, calls)
        sdk_time, sdk_texts = asyncio.run(sdk_https(url, ca, calls))
    finally:
        server.terminate()
        server.wait()
        server.stdout.close()
    assert engine_texts == sdk_texts, f"{name}: the two clients got different results"
    return name, len(calls), engine_time, sdk_time


def main():
    with tempfile.TemporaryDirectory() as directory:
        ca = LocalCA(directory)
        os.environ["CURL_CA_BUNDLE"] = ca.bundle
        rows = [
            https_row("minimal server, HTTPS", [*MIN_SERVER, "https", ca.cert, ca.key], ca, ECHOES),
            https_row("SDK server, HTTPS (event stream)", [*SDK_SERVER, ca.cert, ca.key], ca, ECHOES),
            https_row("SDK server, HTTPS (JSON)", [*SDK_SERVER, "json", ca.cert, ca.key], ca, ECHOES),
        ]
    print("MCP over HTTPS: tools/call round trips (engine via Engine.step vs SDK ClientSession)")
    print("| server, transport | calls | engine | SDK client | per call | ratio |")
    print("|---|---|---|---|---|---|")
    for name, n, mine, theirs in rows:
        print(f"| {name} | {n} | {mine * 1000:.0f} ms | {theirs * 1000:.0f} ms | "
              f"{mine / n * 1e3:.2f} vs {theirs / n * 1e3:.2f} ms | {mine / theirs:.2f}x |")


if __name__ == "__main__":
    main()
