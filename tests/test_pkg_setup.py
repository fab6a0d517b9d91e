"""What a fresh setup needs no flag for: the CLI's choice of API, the key for a local server."""

import pytest

from quorvel.cli import pick_api

BOTH = "pick one with --api"


@pytest.mark.parametrize("requested, environ, installed, expected", [
    ("openai-responses", {"ANTHROPIC_API_KEY": "k"}, {"anthropic"}, "openai-responses"),
    (None, {"OPENAI_API_KEY": "k"}, {"openai", "anthropic"}, "openai-chat"),
    (None, {"OPENAI_BASE_URL": "http://127.0.0.1:8080/v1"}, {"openai", "anthropic"}, "openai-chat"),
    (None, {"ANTHROPIC_API_KEY": "k"}, {"openai", "anthropic"}, "anthropic"),
    (None, {"OPENAI_API_KEY": ""}, {"anthropic"}, "anthropic"),  # an empty variable is not set
    (None, {}, {"openai"}, "openai-chat"),
    (None, {}, {"anthropic"}, "anthropic"),
    (None, {"OPENAI_API_KEY": "k", "ANTHROPIC_API_KEY": "k"}, {"openai", "anthropic"}, BOTH),
    (None, {"OPENAI_BASE_URL": "u", "ANTHROPIC_API_KEY": "k"}, {"openai"}, BOTH),
    (None, {}, {"openai", "anthropic"}, BOTH),
    (None, {}, set(), 'pip install "quorvel[openai]"'),
])
def test_pick_api(requested, environ, installed, expected):
    def pick():
        return pick_api(requested, environ, lambda module: module in installed)
    if expected in ("openai-chat", "openai-responses", "anthropic"):
        assert pick() == expected
    else:
        with pytest.raises(ValueError, match=expected.replace("[", r"\[").replace("]", r"\]")):
            pick()


def test_cli_names_both_and_asks_for_api(monkeypatch, capsys):
    from quorvel import cli

    for name in ("QUORVEL_API", "OPENAI_BASE_URL"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("OPENAI_API_KEY", "k")
    monkeypatch.setenv("ANTHROPIC_API_KEY", "k")
    with pytest.raises(SystemExit):
        cli.parse_args(["--model", "m", "task"])
    err = capsys.readouterr().err
    assert "OPENAI_API_KEY" in err and "ANTHROPIC_API_KEY" in err and "--api" in err


@pytest.mark.parametrize("kind", ["chat", "responses"])
@pytest.mark.parametrize("environ, kwargs, key", [
    ({"OPENAI_BASE_URL": "http://127.0.0.1:9/v1"}, {}, "none"),
    ({}, {"base_url": "http://127.0.0.1:9/v1"}, "none"),
    ({"OPENAI_BASE_URL": "http://127.0.0.1:9/v1", "OPENAI_API_KEY": "sk-mine"}, {}, "sk-mine"),
    ({}, {"base_url": "http://127.0.0.1:9/v1", "api_key": "sk-given"}, "sk-given"),
])
def test_base_url_without_key_gets_a_placeholder(monkeypatch, kind, environ, kwargs, key):
    pytest.importorskip("openai")
    from quorvel import models

    for name in ("OPENAI_API_KEY", "OPENAI_BASE_URL"):
        monkeypatch.delenv(name, raising=False)
    for name, value in environ.items():
        monkeypatch.setenv(name, value)
    cls = models.OpenAIChat if kind == "chat" else models.OpenAIResponses
    assert cls("m", **kwargs).client.api_key == key


def test_no_key_and_no_base_url_is_still_the_library_error(monkeypatch):
    openai = pytest.importorskip("openai")
    from quorvel import models

    for name in ("OPENAI_API_KEY", "OPENAI_BASE_URL"):
        monkeypatch.delenv(name, raising=False)
    with pytest.raises(openai.OpenAIError):
        models.OpenAIChat("m")
