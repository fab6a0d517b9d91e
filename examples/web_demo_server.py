"""A tiny web site on 127.0.0.1 for demonstrating WebFetch without reaching the internet.

    from web_demo_server import serve_demo_page
    url = serve_demo_page()          # e.g. "http://127.0.0.1:40123/"
    engine.step([{"type": "tool_use", "id": "f1", "name": "WebFetch", "input": {"url": url}}])
"""

import http.server
import threading

DEMO_PAGE = b"""<!doctype html>
<html>
<head>
  <title>Tide tables</title>
  <style>body { font-family: serif; }</style>
  <script>console.log("scripts are dropped from the text");</script>
</head>
<body>
  <h1>Tide tables &amp; harbour notes</h1>
  <p>High water at <b>06:42</b> and <b>19:05</b>; the caf&eacute; opens at 7.</p>
  <ul><li>Depth at the pier: 4.2&nbsp;m</li><li>Wind: NW 3</li></ul>
</body>
</html>
"""


class _DemoHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path not in ("/", "/index.html"):
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(DEMO_PAGE)))
        self.end_headers()
        self.wfile.write(DEMO_PAGE)

    def log_message(self, *args):
        pass  # keep the demo's output clean


def serve_demo_page():
    """Serve a small HTML page on 127.0.0.1 (a free port) from a daemon thread; return its URL.

    The server lives until the program exits.
    """
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _DemoHandler)
    threading.Thread(target=server.serve_forever, name="web-demo-server", daemon=True).start()
    return f"http://127.0.0.1:{server.server_port}/"


if __name__ == "__main__":
    import quorvel

    url = serve_demo_page()
    engine = quorvel.Engine()
    engine.add("user", "What does the harbour page say?")
    engine.step([{"type": "tool_use", "id": "f1", "name": "WebFetch", "input": {"url": url}}])
    print(f"WebFetch {url}")
    print(engine.messages[-1]["content"][0]["content"])
