"""WebFetch against hostile servers and URLs, each fetch in a child under a time and
address-space limit. The servers run here, on 127.0.0.1."""

import html
import random
import re
import time

import pytest

from bounded import SANITIZED, run_bounded
from conftest import raw_http_server, run_tool

MiB = 1 << 20


def endless(conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n")
    chunk = b"z" * 65536
    while True:
        conn.sendall(chunk)


def scripts(conn):
    body = b"<script>" * 32768 + b"<" * 65536 + b"end"
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n" % len(body) + body)


def drip_head(conn):
    for byte in b"HTTP/1.1 200 OK\r\nX-Slow: " + b"a" * 1000:
        conn.sendall(bytes([byte]))
        time.sleep(0.5)


def drip_body(conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000\r\n\r\n")
    for _ in range(1000):
        conn.sendall(b"x")
        time.sleep(0.5)


@pytest.fixture(scope="module")
def server():
    with raw_http_server({"endless": endless, "scripts": scripts, "drip_head": drip_head, "drip_body": drip_body}) as url:
        yield url


CASES = [
    ("endless body", "/endless", {},
     lambda r: r["tail"].endswith("[...page cut: stopped reading after 10485760 bytes]"), 400),
    ("endless body, large max_length", "/endless", {"max_length": 5 * MiB},
     lambda r: r["tail"].endswith("[...page cut: stopped reading after 20971520 bytes]") and r["len"] < 6 * MiB, 500),
    ("script tags", "/scripts", {}, lambda r: r["head"] == "<" * 100 and r["tail"].endswith("<\n\n[...truncated at 20000 chars]") and r["len"] == 20031,
     300),
    ("slow head", "/drip_head", {}, lambda r: r.startswith("Error: Fetch timed out after 30 seconds: "), 200),
    ("slow body", "/drip_body", {}, lambda r: r.startswith("Error: Fetch timed out after 30 seconds: "), 200),
]


@pytest.mark.parametrize("name,path,extra,check,peak_mib", CASES, ids=[c[0] for c in CASES])
def test_hostile_servers(server, name, path, extra, check, peak_mib):
    code = f"result = tool('WebFetch', {{'url': {server + path!r}, **{extra!r}}})\n"
    report = run_bounded(code, seconds=90, memory_mib=1024)
    assert check(report["result"]), str(report["result"])[:300]
    assert report["peak_mib"] < peak_mib * (3 if SANITIZED else 1)
    assert report["seconds"] < 60


@pytest.mark.parametrize("url, expected", [
    ("file:///proc/self/environ", "Error: Unsupported URL scheme: file"),
    ("FILE:///etc/passwd", "Error: Unsupported URL scheme: file"),
    ("ftp://127.0.0.1:1/x", "Error: Unsupported URL scheme: ftp"),
    ("data:text/plain,secret", "Error: Unsupported URL scheme: data"),
    ("not a url", "Error: ValueError: unknown url type: 'not a url'"),
])
def test_only_http_and_https(engine, url, expected):
    assert run_tool(engine, "WebFetch", {"url": url})["content"].startswith(expected)


def old_strip(text):
    out = re.sub("<(script|style)[\\s\\S]*?</(script|style)>", " ", text, flags=re.DOTALL | re.IGNORECASE)
    return re.sub("\\s+", " ", html.unescape(re.sub("<[^>]+>", " ", out))).strip()


def test_tag_stripping_matches_the_regular_expressions(engine, monkeypatch):
    # The one-pass stripper gives what the two expressions gave, on random tag soup.
    import urllib.request

    class Page:
        headers = {"Content-Type": "text/html"}

        def __init__(self, body):
            self.body = body

        def read(self, *args):
            return self.body

        def close(self):
            pass

    rng = random.Random(7)
    pieces = ["<", ">", "<script>", "</script>", "<STYLE a>", "</style>", "</Script>", "x", " ", "&amp;", "<p>",
              "<>", "\n", "<scr", "é"]
    for _ in range(500):
        text = "".join(rng.choice(pieces) for _ in range(rng.randrange(1, 30)))
        monkeypatch.setattr(urllib.request.OpenerDirector, "open", lambda *a, body=text.encode(): Page(body))
        got = run_tool(engine, "WebFetch", {"url": "http://127.0.0.1:9/", "max_length": 10**6})["content"]
        assert got == (old_strip(text) or "(empty response)"), text
