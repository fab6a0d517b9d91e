"""quorvel.OAuth against a scripted authorization server on 127.0.0.1 (tests/oauth_server.py)."""

import os
import re
import stat
import subprocess
import sys

import pytest

pytest.importorskip("authlib")

import httpx2  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, rsa  # noqa: E402
from joserfc.jwk import ECKey, RSAKey  # noqa: E402

import quorvel  # noqa: E402
from oauth_server import serve  # noqa: E402
from quorvel.oauth import FileTokenStore, OAuth, OAuthError  # noqa: E402


@pytest.fixture
def server():
    state, stop = serve()
    yield state
    stop()


class Browser:
    """open_url for the tests: follows the authorization URL to the loopback redirect, as a browser would."""

    def __init__(self):
        self.opened = []

    def __call__(self, url):
        self.opened.append(url)
        httpx2.get(url, follow_redirects=True, timeout=10)


@pytest.fixture
def browser():
    return Browser()


def machine(server, **kwargs):
    """A client_credentials OAuth with a client the server knows."""
    server.add_client("svc", secret="s3cret-value")
    return OAuth(client_id="svc", client_secret="s3cret-value", grant="client_credentials", **kwargs)


@pytest.mark.parametrize("prm, issuer_path, metadata_at", [
    ("challenge", "", "oauth"),              # resource_metadata of the challenge, OAuth metadata at the root
    ("path", "", "openid"),                  # well-known name put before the resource's path
    ("root", "/tenant", "oauth"),            # the root's, then the issuer's path after the well-known name
    ("root", "/tenant", "openid"),
    ("root", "/tenant", "openid-after"),     # ... or before it
])
def test_discovery(server, prm, issuer_path, metadata_at):
    server.prm_paths = {"challenge": {"/meta/prm"}, "path": {"/.well-known/oauth-protected-resource/mcp"},
                        "root": {"/.well-known/oauth-protected-resource"}}[prm]
    server.set_issuer(issuer_path, metadata_at)
    auth = machine(server)
    if prm == "challenge":
        token = auth.token(server.resource, 401, f'Bearer realm="x", resource_metadata="{server.base}/meta/prm"')
    else:
        token = auth.token(server.resource, 0, None)
    held = server.tokens[token]  # for the resource's scopes_supported, none being given
    assert (held["client_id"], held["resource"], held["scope"]) == ("svc", server.resource, "read")
    assert auth.token(server.resource, 0, None) == token  # held: no second request
    assert len(server.sent("/token")) == 1


def test_discovery_failures(server):
    server.prm_paths = set()
    with pytest.raises(OAuthError, match=r"found no protected resource metadata for http://127\.0\.0\.1:\d+/mcp"):
        machine(server).token(server.resource, 0, None)
    server.prm_paths = {"/.well-known/oauth-protected-resource"}
    server.metadata_paths = set()
    with pytest.raises(OAuthError, match="found no metadata for the authorization server"):
        machine(server).token(server.resource, 0, None)
    server.metadata_paths = {"/.well-known/oauth-authorization-server"}
    with pytest.raises(OAuthError, match=r"metadata .* is for http://127\.0\.0\.1:\d+/mcp, not http://"):
        machine(server).token(server.base + "/other", 0, None)


def test_code_grant_registers_and_refreshes(server, browser):
    """Dynamic registration, the browser's round trip through the loopback, PKCE, then refresh after a 401
    and before expiry, without the browser."""
    auth = OAuth(open_url=browser, scopes="read")
    first = auth.token(server.resource, 0, None)
    registration, = server.sent("/register")
    assert registration["token_endpoint_auth_method"] == "none"
    assert registration["redirect_uris"][0].startswith("http://127.0.0.1:")
    authorize, = server.sent("/authorize")
    assert authorize["code_challenge_method"] == "S256" and authorize["resource"] == server.resource
    assert authorize["scope"] == "read" and len(browser.opened) == 1
    assert server.tokens[first]["client_id"] == authorize["client_id"]
    # the server verified PKCE and the redirect URI when it exchanged the code
    assert server.sent("/token")[0]["grant_type"] == "authorization_code"

    second = auth.token(server.resource, 401, server.challenge(error="invalid_token"))
    server.expires_in = 1  # spent at once (well within the leeway)
    third = auth.token(server.resource, 401, None)
    fourth = auth.token(server.resource, 0, None)
    assert len({first, second, third, fourth}) == 4 and len(browser.opened) == 1
    refreshes = [form for form in server.sent("/token") if form["grant_type"] == "refresh_token"]
    assert len(refreshes) == 3 and all(form["resource"] == server.resource for form in refreshes)
    assert len(server.sent("/register")) == 1

    server.refresh.clear()  # the server forgot the refresh token: ask the person again
    auth.token(server.resource, 401, None)
    assert len(browser.opened) == 2 and len(server.sent("/register")) == 1


def test_client_metadata_document(server, browser):
    url = server.base + "/client.json"
    token = OAuth(client_metadata_url=url, open_url=browser).token(server.resource, 0, None)
    assert server.tokens[token]["client_id"] == url
    assert server.sent("/register") == [] and server.sent("/client.json")


@pytest.mark.parametrize("setup, message", [
    (lambda s: setattr(s, "state_reply", "forged"), "the authorization's redirect carried the wrong state: refused"),
    (lambda s: setattr(s, "deny", True), "the authorization was refused: access_denied: the person said no"),
    (lambda s: s.metadata.update(code_challenge_methods_supported=["plain"]),
     "does not offer PKCE with S256: refusing to authorize without it"),
    (lambda s: s.metadata.update(registration_endpoint=None),
     "offers no client registration: pass client_id= (or client_metadata_url=)"),
    (lambda s: s.metadata.update(token_endpoint="http://example.com/token"),
     "the authorization server's token_endpoint http://example.com/token is not an https address"),
], ids=["forged-state", "denied", "no-s256", "no-registration", "plain-http"])
def test_code_grant_refusals(server, browser, setup, message):
    setup(server)
    with pytest.raises(OAuthError) as caught:
        OAuth(open_url=browser).token(server.resource, 0, None)
    assert message in str(caught.value)
    assert server.tokens == {}


def test_step_up(server, browser):
    """A 403 naming insufficient_scope authorizes again for the wider scope; any other 403 is an error."""
    auth = OAuth(open_url=browser)
    narrow = auth.token(server.resource, 0, None)
    wide = auth.token(server.resource, 403, server.challenge(error="insufficient_scope", scope="write"))
    assert server.tokens[narrow]["scope"] == "read"
    assert server.tokens[wide]["scope"] == "read write" and len(browser.opened) == 2
    with pytest.raises(OAuthError, match=r"^the MCP server refused the token \(HTTP 403\)$"):
        auth.token(server.resource, 403, server.challenge(error="forbidden"))


def rsa_pem():
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).decode(), RSAKey.import_key(key.public_key())


def ec_object():
    key = ec.generate_private_key(ec.SECP256R1())
    return key, ECKey.import_key(key.public_key())


@pytest.mark.parametrize("offered, key, method", [
    (None, None, "client_secret_basic"),                             # the default when the server says nothing
    (["client_secret_post"], None, "client_secret_post"),
    (["client_secret_basic", "client_secret_post"], None, "client_secret_basic"),
    (["private_key_jwt"], rsa_pem, "private_key_jwt"),               # PEM text
    (["private_key_jwt"], ec_object, "private_key_jwt"),             # a key object
])
def test_client_credentials(server, offered, key, method):
    server.metadata["token_endpoint_auth_methods_supported"] = offered
    if key is None:
        auth = machine(server, scopes=["read", "write"])
    else:
        private, public = key()
        server.add_client("signer", key=public)
        auth = OAuth(client_id="signer", grant="client_credentials", private_key=private, scopes="read write")
    token = auth.token(server.resource, 0, None)
    assert server.auth_used == [method]
    assert server.tokens[token]["scope"] == "read write"
    assert server.sent("/token")[0]["resource"] == server.resource


def test_client_credentials_refusals(server):
    server.metadata["token_endpoint_auth_methods_supported"] = ["private_key_jwt"]
    with pytest.raises(OAuthError, match=r"takes none of client_secret_basic, client_secret_post \(it takes "
                                         r"private_key_jwt\)"):
        machine(server).token(server.resource, 0, None)
    private, _ = rsa_pem()
    server.add_client("signer", key=ec_object()[1])  # the server knows another key
    auth = OAuth(client_id="signer", grant="client_credentials", private_key=private)
    with pytest.raises(OAuthError, match="^the authorization server refused: invalid_client$"):
        auth.token(server.resource, 0, None)


def test_secrets_stay_hidden(server):
    private, _ = rsa_pem()
    shown = repr(OAuth(client_id="c", client_secret="s3cret-value", private_key=private, grant="client_credentials"))
    assert shown == ("OAuth(grant='client_credentials', client_id='c', client_secret=<hidden>, "
                     "private_key=<hidden>)")
    auth = machine(server)
    token = auth.token(server.resource, 0, None)
    refresh = next(iter(server.refresh))
    server.token_error = {"error": "invalid_request",  # a server that echoes what it got
                          "error_description": f"bad s3cret-value, {token} and {refresh}"}
    with pytest.raises(OAuthError) as caught:
        auth.token(server.resource, 401, None)
    assert str(caught.value) == ("the authorization server refused: invalid_request: "
                                 "bad <hidden>, <hidden> and <hidden>")
    assert caught.value.__cause__ is None and caught.value.__suppress_context__


@pytest.mark.parametrize("fault, message", [
    ({"token_reply": (500, b"<html>down</html>")}, r"^the authorization server answered HTTP 500 \(http://\S+/token\)$"),
    ({"token_reply": (200, b"<html>ok</html>")}, r"^the authorization server's answer was not understood: Token "),
    ({"metadata": {"token_endpoint": "http://127.0.0.1:1/token"}},
     r"^cannot reach the authorization server: ConnectError: "),
])
def test_server_faults(server, fault, message):
    for name, value in fault.items():
        setattr(server, name, value)
    with pytest.raises(OAuthError, match=message):
        machine(server).token(server.resource, 0, None)


def test_file_store(server, browser, tmp_path, monkeypatch):
    """0600 in a 0700 directory under the config directory; a second run takes the token without asking."""
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))
    token = OAuth(open_url=browser, token_store=FileTokenStore()).token(server.resource, 0, None)
    path = tmp_path / "quorvel" / "oauth.json"
    assert stat.S_IMODE(path.stat().st_mode) == 0o600 and stat.S_IMODE(path.parent.stat().st_mode) == 0o700
    assert os.listdir(path.parent) == ["oauth.json"]  # no temporary file left behind

    asked = len(server.requests)
    again = OAuth(open_url=browser, token_store=FileTokenStore())
    assert again.token(server.resource, 0, None) == token and len(server.requests) == asked
    # after a 401 the stored registration and refresh token serve: no new registration, no browser
    assert again.token(server.resource, 401, None) != token
    assert len(browser.opened) == 1 and len(server.sent("/register")) == 1
    assert token not in repr(FileTokenStore()) and "oauth.json" in repr(FileTokenStore())

    path.write_text("{not json")
    with pytest.raises(OAuthError, match=r"^cannot read the token store .*oauth\.json: JSONDecodeError$"):
        OAuth(open_url=browser, token_store=FileTokenStore()).token(server.resource, 0, None)


def test_cli_asks_once(server, browser, tmp_path, monkeypatch):
    """--mcp-url: a server that answers 401 gets OAuth with the file store; the next run asks nobody."""
    import _quorvel
    from quorvel.cli import add_mcp_url

    class AuthRequired(RuntimeError):
        challenge = server.challenge()

    class Engine:  # the transport's side of auth=, in short
        def add_mcp_server(self, name, url, auth=None):
            if auth is None:
                raise AuthRequired(f"MCP server {name} requires authorization (HTTP 401)")
            assert auth.token(url, 0, None) in server.tokens

    monkeypatch.setattr(_quorvel, "MCPAuthRequired", AuthRequired, raising=False)
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))
    for run in range(2):
        add_mcp_url(Engine(), "remote", server.resource, open_url=browser)
    assert len(browser.opened) == 1 and len(server.sent("/token")) == 1
    assert (tmp_path / "quorvel" / "oauth.json").exists()


@pytest.mark.parametrize("kwargs, error, message", [
    ({"grant": "password"}, ValueError, "grant: one of authorization_code, client_credentials, not 'password'"),
    ({"client_secret": "x"}, ValueError, "client_secret needs the client_id it belongs to"),
    ({"private_key": "x"}, ValueError, "private_key needs a client_id"),
    ({"client_id": "c", "private_key": "not a key"}, ValueError, "private_key: not a PEM private key"),
    ({"client_id": "c", "private_key": 42}, TypeError, "private_key: PEM text, or an RSA, EC or Ed25519"),
    ({"redirect_port": 70000}, ValueError, "redirect_port: a port number"),
    ({"scopes": [1]}, TypeError, "scopes: a string of space-separated scopes or a list of strings"),
    ({"client_metadata_url": "http://example.com/c.json"}, OAuthError, "client_metadata_url http://example.com/c"),
    ({"token_store": {}}, TypeError, "token_store: an object with get(key) and set(key, value)"),
])
def test_bad_arguments(kwargs, error, message):
    with pytest.raises(error) as caught:
        OAuth(**kwargs)
    assert message in str(caught.value)


def test_import_stays_light():
    code = ("import sys, quorvel; assert 'authlib' not in sys.modules and 'quorvel.oauth' not in sys.modules; "
            "assert quorvel.OAuth is quorvel.oauth.OAuth and 'authlib' not in sys.modules")
    subprocess.run([sys.executable, "-c", code], check=True)


def has_auth_keyword():
    signature = (quorvel.Engine.add_mcp_server.__doc__ or "").split("->")[0]
    return re.search(r"\bauth:", signature) is not None


@pytest.mark.skipif(not has_auth_keyword(), reason="this build's add_mcp_server takes no auth= (the HTTP transport "
                                                   "with authorization is not merged in yet)")
def test_engine_with_oauth(server):
    from mcp_helpers import call

    server.required_scope = "write"
    engine = quorvel.Engine(tools=False)
    engine.add_mcp_server("guarded", server.resource, auth=machine(server))
    server.refresh.clear()
    server.tokens.clear()  # the next call meets a 401, and OAuth gets another token
    result = call(engine, "whoami")
    assert result["content"] == "you are svc", result
    granted = [form["scope"] for form in server.sent("/token") if form["grant_type"] == "client_credentials"]
    assert granted == ["read", "read write", "read write"]  # the step-up at the start, then kept
