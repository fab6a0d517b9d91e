"""OAuth for MCP servers reached over HTTP: `OAuth(...)`, handed to `Engine.add_mcp_server(..., auth=...)`.

The transport calls `token(resource, status, challenge)`: with status 0 before its first request, 401
when the server refused the token, 403 when it asked for a wider scope. `OAuth` finds the authorization
server through the resource's metadata, registers a client when it has none, runs the grant, refreshes,
and keeps what it got in a token store. The protocol work is authlib's, over httpx2; both load on the
first `OAuth(...)` (the "oauth" extra), so `import quorvel` stays light.

Tokens and secrets never reach an error text, a repr or a log: every error leaves through `token()`,
which strikes out whatever secret it knows of before raising.
"""

from __future__ import annotations

import contextlib
import json
import os
import re
import sys
import tempfile
import threading
import time
import webbrowser
from collections.abc import Callable, Iterable
from http.server import BaseHTTPRequestHandler, HTTPServer
from pathlib import Path
from typing import Any, Protocol
from urllib.parse import parse_qs, urlsplit, urlunsplit

__all__ = ["FileTokenStore", "MemoryTokenStore", "OAuth", "OAuthError", "TokenStore", "config_dir"]

GRANTS = ("authorization_code", "client_credentials")
LOOPBACK_HOSTS = ("127.0.0.1", "localhost", "::1", "[::1]")
EXPIRY_LEEWAY = 60  # seconds before its expiry that a token counts as spent


class OAuthError(RuntimeError):
    """Authorization failed: discovery, client registration, the grant or a token request.
    The text never holds a token or a secret."""


class TokenStore(Protocol):
    """Where an `OAuth` keeps, per MCP server URL, its client registration and tokens (a JSON object)."""

    def get(self, key: str) -> dict[str, Any] | None: ...

    def set(self, key: str, value: dict[str, Any]) -> None: ...


class MemoryTokenStore:
    """The default store: the tokens live as long as the `OAuth` object."""

    def __init__(self) -> None:
        self._items: dict[str, str] = {}

    def get(self, key: str) -> dict[str, Any] | None:
        text = self._items.get(key)
        return None if text is None else dict(json.loads(text))

    def set(self, key: str, value: dict[str, Any]) -> None:
        self._items[key] = json.dumps(value)  # a copy: a caller's later change does not reach the store

    def __repr__(self) -> str:
        return f"MemoryTokenStore(<{len(self._items)} entries>)"


def config_dir() -> Path:
    """quorvel's directory under the user's configuration: $XDG_CONFIG_HOME/quorvel or ~/.config/quorvel."""
    base = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"), ".config")
    return Path(base) / "quorvel"


class FileTokenStore:
    """Registrations and tokens in one JSON file (default: `config_dir() / "oauth.json"`), so that a second
    run does not ask again. The file has mode 0600 in a directory made with 0700, and each write replaces
    it whole (a temporary file renamed over it): a reader never sees half of one."""

    def __init__(self, path: str | os.PathLike[str] | None = None) -> None:
        self.path = Path(path) if path is not None else config_dir() / "oauth.json"

    def _read(self) -> dict[str, Any]:
        try:
            with open(self.path, encoding="utf-8") as f:
                data = json.load(f)
        except FileNotFoundError:
            return {}
        except (OSError, ValueError) as e:
            raise OAuthError(f"cannot read the token store {self.path}: {type(e).__name__}") from None
        return data if isinstance(data, dict) else {}

    def get(self, key: str) -> dict[str, Any] | None:
        value = self._read().get(key)
        return value if isinstance(value, dict) else None

    def set(self, key: str, value: dict[str, Any]) -> None:
        data = self._read()
        data[key] = value
        try:
            self.path.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
            fd, temporary = tempfile.mkstemp(dir=self.path.parent, prefix=".oauth-", suffix=".tmp")  # 0600
        except OSError as e:
            raise OAuthError(f"cannot write the token store {self.path}: {e.strerror}") from None
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                json.dump(data, f)
                f.flush()
                os.fsync(f.fileno())
            os.replace(temporary, self.path)
        except BaseException as e:
            with contextlib.suppress(OSError):
                os.unlink(temporary)
            if isinstance(e, OSError):
                raise OAuthError(f"cannot write the token store {self.path}: {e.strerror}") from None
            raise

    def __repr__(self) -> str:
        return f"FileTokenStore({str(self.path)!r})"


_PARAM = re.compile(r'([A-Za-z_][\w.-]*)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^\s,"]+))')


def parse_challenge(header: str | None) -> dict[str, str]:
    """The parameters of a `WWW-Authenticate` value (error, scope, resource_metadata, ...); the first of each."""
    params: dict[str, str] = {}
    for match in _PARAM.finditer(header or ""):
        quoted, bare = match.group(2), match.group(3)
        value = re.sub(r"\\(.)", r"\1", quoted) if quoted is not None else bare
        params.setdefault(match.group(1).lower(), value)
    return params


def _scopes(value: str | Iterable[str] | None) -> list[str]:
    if value is None:
        return []
    if isinstance(value, str):
        return value.split()
    items = list(value)
    if not all(isinstance(item, str) for item in items):
        raise TypeError("scopes: a string of space-separated scopes or a list of strings")
    return [scope for item in items for scope in item.split()]


def _union(*groups: Iterable[str]) -> list[str]:
    return list(dict.fromkeys(scope for group in groups for scope in group))


def _canonical(url: str) -> str:
    """A resource URL as the token requests name it: scheme and host in lower case, no fragment."""
    parts = urlsplit(url)
    return urlunsplit((parts.scheme.lower(), parts.netloc.lower(), parts.path, parts.query, ""))


def _origin(url: str) -> str:
    parts = urlsplit(url)
    return f"{parts.scheme}://{parts.netloc}"


def _resource_metadata_urls(resource: str) -> list[str]:
    """Where a resource's metadata may be: the well-known name put before its path, then at the root."""
    path = urlsplit(resource).path.rstrip("/")
    root = _origin(resource) + "/.well-known/oauth-protected-resource"
    return [root + path, root] if path else [root]


def _server_metadata_urls(issuer: str) -> list[str]:
    """Where an authorization server's metadata may be: OAuth's, then OpenID's, with the issuer's path
    after the well-known name, and for OpenID also before it."""
    origin, path = _origin(issuer), urlsplit(issuer).path.rstrip("/")
    if not path:
        return [origin + "/.well-known/oauth-authorization-server", origin + "/.well-known/openid-configuration"]
    return [origin + "/.well-known/oauth-authorization-server" + path,
            origin + "/.well-known/openid-configuration" + path,
            origin + path + "/.well-known/openid-configuration"]


def _require_secure(url: Any, what: str) -> str:
    """An authorization server's address must be https (plain http only on this machine's loopback)."""
    if not isinstance(url, str) or not url:
        raise OAuthError(f"{what} is missing")
    parts = urlsplit(url)
    if parts.scheme == "https" or (parts.scheme == "http" and parts.hostname in LOOPBACK_HOSTS):
        return url
    raise OAuthError(f"{what} {url} is not an https address")


def _import_library() -> None:
    try:
        import authlib  # type: ignore[import-untyped]  # noqa: F401
        import httpx2  # noqa: F401
    except ImportError:
        raise ImportError('quorvel.OAuth needs authlib and httpx2: pip install "quorvel[oauth]"') from None


def _signing_key(private_key: Any) -> tuple[Any, str]:
    """A private key given as PEM text or as a key object -> (joserfc key, JWS algorithm)."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec, ed448, ed25519, rsa
    from joserfc.jwk import ECKey, OKPKey, RSAKey

    if isinstance(private_key, (RSAKey, ECKey, OKPKey)):
        key: Any = private_key
    else:
        if isinstance(private_key, (str, bytes)):
            raw = private_key.encode() if isinstance(private_key, str) else private_key
            try:
                private_key = serialization.load_pem_private_key(raw, password=None)
            except (ValueError, TypeError):
                raise ValueError("private_key: not a PEM private key without a password") from None
        if isinstance(private_key, rsa.RSAPrivateKey):
            key = RSAKey.import_key(private_key)
        elif isinstance(private_key, ec.EllipticCurvePrivateKey):
            key = ECKey.import_key(private_key)
        elif isinstance(private_key, (ed25519.Ed25519PrivateKey, ed448.Ed448PrivateKey)):
            key = OKPKey.import_key(private_key)
        else:
            raise TypeError("private_key: PEM text, or an RSA, EC or Ed25519 private key object")
    if not key.is_private:
        raise ValueError("private_key: a public key cannot sign")
    if isinstance(key, RSAKey):
        return key, "RS256"
    if isinstance(key, ECKey):
        algorithms = {"P-256": "ES256", "P-384": "ES384", "P-521": "ES512"}
        if key.curve_name not in algorithms:
            raise ValueError(f"private_key: the curve {key.curve_name} is not one JWT signs with")
        return key, algorithms[key.curve_name]
    return key, "EdDSA"


def _open_in_browser(url: str) -> None:
    if not webbrowser.open(url):
        print(f"Open this address to authorize access:\n  {url}", file=sys.stderr, flush=True)


class _Loopback:
    """A one-shot listener on 127.0.0.1 for the authorization's redirect."""

    def __init__(self, port: int) -> None:
        self.params: dict[str, str] | None = None
        self.arrived = threading.Event()
        loopback = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, format: str, *args: Any) -> None:
                pass  # the request line holds the authorization code

            def do_GET(self) -> None:
                parts = urlsplit(self.path)
                if parts.path != "/callback" or loopback.params is not None:
                    self.send_error(404)
                    return
                loopback.params = {name: values[0] for name, values in parse_qs(parts.query).items()}
                page = b"<!doctype html><title>quorvel</title><p>Authorization received: you may close this window."
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)
                loopback.arrived.set()

        try:
            self.server = HTTPServer(("127.0.0.1", port), Handler)
        except OSError as e:
            raise OAuthError(f"cannot listen for the redirect on 127.0.0.1:{port}: {e.strerror}") from None
        self.redirect_uri = f"http://127.0.0.1:{self.server.server_port}/callback"
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.1,), daemon=True)
        self.thread.start()

    def wait(self, timeout: float) -> dict[str, str] | None:
        self.arrived.wait(timeout)
        return self.params

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


class _Found:
    """What discovery learnt about one MCP server."""

    def __init__(self, resource: str, metadata_url: str, issuer: str, server: dict[str, Any],
                 scopes: list[str]) -> None:
        self.resource = resource          # the `resource` parameter of every authorization and token request
        self.metadata_url = metadata_url  # where the resource's metadata was found
        self.issuer = issuer
        self.server = server              # the authorization server's metadata
        self.scopes = scopes              # scopes_supported of the resource's metadata


class OAuth:
    """OAuth 2.1 for an MCP server: `engine.add_mcp_server(name, url, auth=quorvel.OAuth(...))`.

    client_id, client_secret: a client registered beforehand; without one, the client registers itself
        (`client_metadata_url`, else dynamic registration).
    scopes: what to ask for (a list or a space-separated string); by default the scopes the server's
        challenge names, else those its metadata lists.
    grant: "authorization_code" (a person approves in a browser) or "client_credentials" (a service).
    private_key: PEM text or a key object; the client then authenticates with a signed JWT (private_key_jwt).
    client_metadata_url: an https URL serving the client's metadata document; it is the client_id.
    redirect_port: the 127.0.0.1 port that receives the browser's redirect (0: any free port).
    open_url: called with the authorization URL (default: `webbrowser.open`).
    token_store: get(key)/set(key, value) (default: in memory; `FileTokenStore()` keeps them on disk).
    """

    redirect_timeout = 300.0  # seconds a person has to approve in the browser
    http_timeout = 30.0

    def __init__(self, client_id: str | None = None, client_secret: str | None = None,
                 scopes: str | Iterable[str] | None = None, grant: str = "authorization_code",
                 private_key: Any = None, client_metadata_url: str | None = None, redirect_port: int = 0,
                 open_url: Callable[[str], object] | None = None, token_store: TokenStore | None = None) -> None:
        if grant not in GRANTS:
            raise ValueError(f"grant: one of {', '.join(GRANTS)}, not {grant!r}")
        for name, value in (("client_id", client_id), ("client_secret", client_secret),
                            ("client_metadata_url", client_metadata_url)):
            if value is not None and (not isinstance(value, str) or not value):
                raise TypeError(f"{name}: a non-empty string or None")
        if isinstance(redirect_port, bool) or not isinstance(redirect_port, int) or not 0 <= redirect_port <= 65535:
            raise ValueError("redirect_port: a port number (0 for any free port)")
        if client_secret is not None and client_id is None:
            raise ValueError("client_secret needs the client_id it belongs to")
        if private_key is not None and client_id is None and client_metadata_url is None:
            raise ValueError("private_key needs a client_id (or client_metadata_url) that the server knows it by")
        if client_metadata_url is not None:
            _require_secure(client_metadata_url, "client_metadata_url")
        if token_store is not None and not (callable(getattr(token_store, "get", None))
                                            and callable(getattr(token_store, "set", None))):
            raise TypeError("token_store: an object with get(key) and set(key, value)")
        _import_library()
        self.client_id = client_id
        self.scopes = _scopes(scopes)
        self.grant = grant
        self.client_metadata_url = client_metadata_url
        self.redirect_port = redirect_port
        self._client_secret = client_secret
        self._key: tuple[Any, str] | None = _signing_key(private_key) if private_key is not None else None
        self._open_url = open_url if open_url is not None else _open_in_browser
        self._store: TokenStore = token_store if token_store is not None else MemoryTokenStore()
        self._found: dict[str, _Found] = {}
        self._secrets: set[str] = {client_secret} if client_secret else set()
        self._lock = threading.Lock()

    def __repr__(self) -> str:
        shown = [f"grant={self.grant!r}"]
        if self.client_id is not None:
            shown.append(f"client_id={self.client_id!r}")
        if self.client_metadata_url is not None:
            shown.append(f"client_metadata_url={self.client_metadata_url!r}")
        if self.scopes:
            shown.append(f"scopes={self.scopes!r}")
        if self._client_secret is not None:
            shown.append("client_secret=<hidden>")
        if self._key is not None:
            shown.append("private_key=<hidden>")
        return f"OAuth({', '.join(shown)})"

    def token(self, resource: str, status: int = 0, challenge: str | None = None) -> str:
        """An access token for the MCP server at `resource`. status 0: before the first request (a stored
        token, refreshed when it is about to expire); 401: the server refused the last one (refresh, else
        authorize again); 403 with error="insufficient_scope": authorize again with the challenge's scope."""
        if not isinstance(resource, str) or urlsplit(resource).scheme not in ("http", "https"):
            raise OAuthError("OAuth is for MCP servers reached over http or https")
        with self._lock:
            try:
                return self._token(_canonical(resource), status, challenge)
            except OAuthError as e:
                message = str(e)
            except ValueError as e:  # authlib's word for a token response that is no JSON object
                message = f"the authorization server's answer was not understood: {e}"
            except Exception as e:
                message = self._describe(e)
            raise OAuthError(self._strike(message)) from None

    # -- the steps ---------------------------------------------------------------------------------

    def _token(self, resource: str, status: int, challenge: str | None) -> str:
        params = parse_challenge(challenge)
        record = self._store.get(resource) or {}
        if self.client_id is not None and record.get("client", {}).get("client_id") != self.client_id:
            record = {}  # another client's tokens
        held = record.get("token") or {}
        self._remember(held)
        if status == 403:
            if params.get("error") != "insufficient_scope":
                raise OAuthError("the MCP server refused the token (HTTP 403)")
            wider = _union(held.get("scope", "").split(), _scopes(params.get("scope")))
            return self._authorize(resource, record, params, wider)
        if held.get("access_token"):
            if status == 0 and not self._spent(held):
                return str(held["access_token"])
            if held.get("refresh_token"):
                renewed = self._refresh(resource, record, params)
                if renewed is not None:
                    return renewed
        # authorizing again asks for no less than was held
        return self._authorize(resource, record, params,
                               _union(held.get("scope", "").split(), _scopes(params.get("scope"))))

    @staticmethod
    def _spent(token: dict[str, Any]) -> bool:
        expires_at = token.get("expires_at")
        return isinstance(expires_at, (int, float)) and expires_at - EXPIRY_LEEWAY < time.time()

    def _http(self) -> Any:
        import httpx2

        return httpx2.Client(timeout=self.http_timeout, follow_redirects=True)

    def _get_json(self, http: Any, url: str) -> dict[str, Any] | None:
        """The JSON object at url, or None when there is none (404 or any other refusal)."""
        response = http.get(url, headers={"Accept": "application/json", "MCP-Protocol-Version": "2025-11-25"})
        if response.status_code != 200:
            return None
        try:
            data = response.json()
        except ValueError:
            return None
        return data if isinstance(data, dict) else None

    def _discover(self, resource: str, params: dict[str, str]) -> _Found:
        named = params.get("resource_metadata")
        known = self._found.get(resource)
        if known is not None and (named is None or named == known.metadata_url):
            return known
        with self._http() as http:
            candidates = ([named] if named else []) + _resource_metadata_urls(resource)
            for url in candidates:
                metadata = self._get_json(http, url)
                if metadata is not None and metadata.get("authorization_servers"):
                    break
            else:
                raise OAuthError(f"found no protected resource metadata for {resource} (tried {', '.join(candidates)})")
            named_resource = metadata.get("resource")
            if isinstance(named_resource, str) and named_resource:
                claimed = _canonical(named_resource)
                if not (resource == claimed or resource.startswith(claimed.rstrip("/") + "/")):
                    raise OAuthError(f"the protected resource metadata at {url} is for {named_resource}, "
                                     f"not {resource}")
                resource_parameter = claimed
            else:
                resource_parameter = resource
            servers = metadata["authorization_servers"]
            issuer = _require_secure(servers[0] if isinstance(servers, list) and servers else None,
                                     "the authorization server named by the resource's metadata")
            for server_url in _server_metadata_urls(issuer):
                server = self._get_json(http, server_url)
                if server is not None:
                    break
            else:
                raise OAuthError(f"found no metadata for the authorization server {issuer}")
        if str(server.get("issuer", "")).rstrip("/") != issuer.rstrip("/"):
            raise OAuthError(f"the authorization server's metadata at {server_url} names another issuer")
        _require_secure(server.get("token_endpoint"), "the authorization server's token_endpoint")
        scopes = metadata.get("scopes_supported")
        found = _Found(resource_parameter, url, issuer, server,
                       [s for s in scopes if isinstance(s, str)] if isinstance(scopes, list) else [])
        self._found[resource] = found
        return found

    def _authorize(self, resource: str, record: dict[str, Any], params: dict[str, str], scopes: list[str]) -> str:
        found = self._discover(resource, params)
        scopes = _union(self.scopes, scopes) or found.scopes
        if self.grant == "client_credentials":
            client = self._client(found, record, None)
            with self._session(found, client) as session:
                token = session.fetch_token(found.server["token_endpoint"], grant_type="client_credentials",
                                            scope=" ".join(scopes) or None, resource=found.resource)
        else:
            methods = found.server.get("code_challenge_methods_supported")
            if not isinstance(methods, list) or "S256" not in methods:
                raise OAuthError(f"the authorization server {found.issuer} does not offer PKCE with S256: "
                                 "refusing to authorize without it")
            _require_secure(found.server.get("authorization_endpoint"),
                            "the authorization server's authorization_endpoint")
            port = self.redirect_port or self._previous_port(record)
            try:
                loopback = _Loopback(port)
            except OAuthError:
                if port == self.redirect_port:
                    raise
                loopback = _Loopback(0)  # the port registered last time is taken: register anew
            try:
                client = self._client(found, record, loopback.redirect_uri)
                token = self._code_grant(found, client, scopes, loopback)
            finally:
                loopback.close()
        return self._keep(resource, found, client, token, scopes)

    @staticmethod
    def _previous_port(record: dict[str, Any]) -> int:
        redirect_uri = record.get("client", {}).get("redirect_uri")
        return (urlsplit(redirect_uri).port or 0) if isinstance(redirect_uri, str) else 0

    def _code_grant(self, found: _Found, client: dict[str, Any], scopes: list[str], loopback: _Loopback) -> Any:
        from authlib.common.security import generate_token  # type: ignore[import-untyped]

        verifier, state = generate_token(64), generate_token(32)
        with self._session(found, client) as session:
            url, _ = session.create_authorization_url(found.server["authorization_endpoint"], state=state,
                                                      code_verifier=verifier, scope=" ".join(scopes) or None,
                                                      resource=found.resource)
        self._open_url(url)
        answer = loopback.wait(self.redirect_timeout)
        if answer is None:
            raise OAuthError(f"no authorization came back to {loopback.redirect_uri} "
                             f"within {self.redirect_timeout:g} seconds")
        if answer.get("state") != state:
            raise OAuthError("the authorization's redirect carried the wrong state: refused")
        if "error" in answer:
            detail = f": {answer['error_description']}" if answer.get("error_description") else ""
            raise OAuthError(f"the authorization was refused: {answer['error']}{detail}")
        code = answer.get("code")
        if not code:
            raise OAuthError("the authorization's redirect carried no code")
        self._secrets.update((code, verifier))
        with self._session(found, client) as session:
            return session.fetch_token(found.server["token_endpoint"], grant_type="authorization_code", code=code,
                                       code_verifier=verifier, resource=found.resource)

    def _refresh(self, resource: str, record: dict[str, Any], params: dict[str, str]) -> str | None:
        """A new token for the refresh token; None when the server no longer takes it."""
        from authlib.common.errors import AuthlibBaseError  # type: ignore[import-untyped]

        found = self._discover(resource, params)
        client = record.get("client")
        if record.get("issuer") != found.issuer or not isinstance(client, dict):
            return None
        try:
            with self._session(found, client) as session:
                token = session.refresh_token(found.server["token_endpoint"],
                                              refresh_token=record["token"]["refresh_token"], resource=found.resource)
        except AuthlibBaseError as e:
            if e.error in ("invalid_grant", "invalid_client", "unauthorized_client"):
                return None
            raise
        return self._keep(resource, found, client, token, record["token"].get("scope", "").split())

    def _client(self, found: _Found, record: dict[str, Any], redirect_uri: str | None) -> dict[str, Any]:
        """The client the token requests name: given, a metadata document, or registered (kept in the store)."""
        server = found.server
        if self.client_id is not None:
            return {"client_id": self.client_id, "auth_method": self._auth_method(server, self._client_secret),
                    "redirect_uri": redirect_uri}
        if self.client_metadata_url is not None and (server.get("client_id_metadata_document_supported")
                                                     or not server.get("registration_endpoint")):
            return {"client_id": self.client_metadata_url, "auth_method": self._auth_method(server, None),
                    "redirect_uri": redirect_uri}
        stored = record.get("client")
        if (isinstance(stored, dict) and stored.get("registered") and record.get("issuer") == found.issuer
                and stored.get("redirect_uri") == redirect_uri):
            return stored
        return self._register(found, redirect_uri)

    def _auth_method(self, server: dict[str, Any], secret: str | None) -> str:
        offered = server.get("token_endpoint_auth_methods_supported")
        if not isinstance(offered, list):
            offered = ["client_secret_basic"]  # what the server takes when it says nothing
        if self._key is not None:
            wanted = ["private_key_jwt"]
        elif secret is not None:
            wanted = ["client_secret_basic", "client_secret_post"]
        else:
            return "none"
        for method in wanted:
            if method in offered:
                return method
        raise OAuthError(f"the authorization server takes none of {', '.join(wanted)} "
                         f"(it takes {', '.join(map(str, offered)) or 'nothing'})")

    def _register(self, found: _Found, redirect_uri: str | None) -> dict[str, Any]:
        endpoint = found.server.get("registration_endpoint")
        if not endpoint:
            raise OAuthError(f"the authorization server {found.issuer} offers no client registration: "
                             "pass client_id= (or client_metadata_url=)")
        _require_secure(endpoint, "the authorization server's registration_endpoint")
        request: dict[str, Any] = {"client_name": "quorvel"}
        if redirect_uri is not None:
            request.update(redirect_uris=[redirect_uri], grant_types=["authorization_code", "refresh_token"],
                           response_types=["code"], token_endpoint_auth_method="none")
        else:
            methods = found.server.get("token_endpoint_auth_methods_supported")
            method = "client_secret_post" if isinstance(methods, list) and "client_secret_basic" not in methods \
                and "client_secret_post" in methods else "client_secret_basic"
            request.update(grant_types=["client_credentials"], token_endpoint_auth_method=method)
        if self.scopes:
            request["scope"] = " ".join(self.scopes)
        with self._http() as http:
            response = http.post(endpoint, json=request, headers={"Accept": "application/json"})
        try:
            answer = response.json()
        except ValueError:
            answer = None
        if response.status_code not in (200, 201) or not isinstance(answer, dict) or not answer.get("client_id"):
            detail = ""
            if isinstance(answer, dict) and answer.get("error"):
                detail = f": {answer['error']}" + (f": {answer['error_description']}"
                                                  if answer.get("error_description") else "")
            raise OAuthError(f"client registration at {endpoint} failed (HTTP {response.status_code}){detail}")
        if answer.get("client_secret"):
            self._secrets.add(str(answer["client_secret"]))
        return {"client_id": str(answer["client_id"]), "client_secret": answer.get("client_secret"),
                "auth_method": answer.get("token_endpoint_auth_method") or request["token_endpoint_auth_method"],
                "redirect_uri": redirect_uri, "registered": True}

    def _session(self, found: _Found, client: dict[str, Any]) -> Any:
        from authlib.integrations.httpx_client import OAuth2Client  # type: ignore[import-untyped]
        from authlib.oauth2.rfc7523 import PrivateKeyJWT  # type: ignore[import-untyped]

        method = client["auth_method"]
        secret: Any = client.get("client_secret") or (self._client_secret if client["client_id"] == self.client_id
                                                      else None)
        if method == "private_key_jwt":
            if self._key is None:
                raise OAuthError("the client authenticates with private_key_jwt, and no private_key is given")
            secret = self._key[0]
        session = OAuth2Client(client_id=client["client_id"], client_secret=secret, token_endpoint_auth_method=method,
                               redirect_uri=client.get("redirect_uri"), code_challenge_method="S256",
                               timeout=self.http_timeout)
        if method == "private_key_jwt" and self._key is not None:
            session.register_client_auth_method(PrivateKeyJWT(found.server["token_endpoint"], alg=self._key[1]))
        return session

    def _keep(self, resource: str, found: _Found, client: dict[str, Any], token: Any, scopes: list[str]) -> str:
        access = token.get("access_token")
        if not isinstance(access, str) or not access:
            raise OAuthError("the authorization server's answer held no access_token")
        kept = {"access_token": access, "token_type": token.get("token_type", "Bearer"),
                "scope": token.get("scope") or " ".join(scopes)}
        if token.get("refresh_token"):
            kept["refresh_token"] = token["refresh_token"]
        if token.get("expires_at") is not None:
            kept["expires_at"] = token["expires_at"]
        self._remember(kept)
        stored_client = {k: v for k, v in client.items() if v is not None}
        self._store.set(resource, {"issuer": found.issuer, "client": stored_client, "token": kept})
        return access

    # -- keeping secrets out of what is shown --------------------------------------------------------

    def _remember(self, token: dict[str, Any]) -> None:
        self._secrets.update(str(token[name]) for name in ("access_token", "refresh_token") if token.get(name))

    def _strike(self, text: str) -> str:
        for secret in sorted(self._secrets, key=len, reverse=True):
            if len(secret) >= 4:
                text = text.replace(secret, "<hidden>")
        return text

    @staticmethod
    def _describe(error: Exception) -> str:
        error_code = getattr(error, "error", None)
        if isinstance(error_code, str):  # authlib's errors: the server's error and its description
            description = getattr(error, "description", None)
            return f"the authorization server refused: {error_code}" + (f": {description}" if description else "")
        import httpx2

        if isinstance(error, httpx2.HTTPStatusError):
            return f"the authorization server answered HTTP {error.response.status_code} ({error.request.url})"
        if isinstance(error, httpx2.RequestError):
            return f"cannot reach the authorization server: {type(error).__name__}: {error}"
        return f"{type(error).__name__}: {error}"
