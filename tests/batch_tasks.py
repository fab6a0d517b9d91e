"""Scripted agents for the batch tests: `make_agent` is importable by the worker processes and
by Ray, and each task's `meta["script"]` says what its model does."""

import os

import quorvel
from quorvel import Reply, Usage


def use(id, name, **input):
    return {"type": "tool_use", "id": id, "name": name, "input": input}


def say(text):
    return [{"type": "text", "text": text}]


def _first_time(flag):
    """True the first time it is asked for `flag` (a file path), False after."""
    try:
        os.close(os.open(flag, os.O_CREAT | os.O_EXCL))
        return True
    except FileExistsError:
        return False


SCRIPTS = {
    # writes a file, checks it with Bash, answers
    "done": [[use("w", "Write", file_path="note.txt", content="{id}\n")],
             [use("b", "Bash", command="cat note.txt")],
             say("done {id}")],
    # the reply is cut off at the token limit: no answer
    "failed": [[use("w", "Write", file_path="note.txt", content="half\n")], Reply(say("cut"), "max_tokens")],
    # a turn that finishes, then a command that outlives the task's timeout
    "timeout": [[use("w", "Write", file_path="note.txt", content="before\n")],
                [use("b", "Bash", command="sleep 600 # {id}")],
                say("never")],
    # a few slow turns (for killing the runner mid-batch)
    "slow": [[use("b1", "Bash", command="sleep 0.2; echo 1 >> note.txt")],
             [use("b2", "Bash", command="sleep 0.2; echo 2 >> note.txt")], say("slow {id}")],
    # changes its own repository's file by a relative path
    "edit": [[use("e", "Edit", file_path="fix.txt", old_string="broken", new_string="fixed by {id}")],
             say("fixed {id}")],
}


class Scripted:
    """The task's script, one reply per assistant turn so far; every call costs 10 + 5 tokens."""

    def __init__(self, task):
        self.task = task
        self.script = None  # settled at the first call

    def __call__(self, system_prompt, messages, tools):
        meta = self.task.meta
        if self.script is None:
            self.script = meta.get("script", "done")
            if meta.get("fail_once") and _first_time(meta["fail_once"]):
                self.script = "failed"
        script = self.script
        if script == "raise" or (meta.get("raise_once") and _first_time(meta["raise_once"])):
            raise RuntimeError(f"model down for {self.task.id}")
        turn = sum(1 for m in messages if m["role"] == "assistant")
        reply = SCRIPTS[script][turn]
        if isinstance(reply, Reply):
            return Reply(reply.content, reply.stop_reason, Usage(10, 5))
        content = [{**b, "input": {k: v.format(id=self.task.id) for k, v in b["input"].items()}}
                   if b["type"] == "tool_use" else {**b, "text": b["text"].format(id=self.task.id)} for b in reply]
        return Reply(content, None, Usage(10, 5))


def make_agent(task, workspace):
    return quorvel.Agent(Scripted(task), "You are a test agent.", max_turns=10)


def verify(task, workspace, result):
    """1.0 when the note the task wrote names it, else 0.0."""
    try:
        with open(os.path.join(workspace, "note.txt")) as f:
            return 1.0 if f.read().strip() == task.id else 0.0
    except FileNotFoundError:
        return 0.0


class Typed:
    """A model that takes a typed answer's schema with the call, and answers by it only then."""

    native_output = True

    def __call__(self, system_prompt, messages, tools, output=None):
        return Reply(say('{"n": 3}' if output else "no schema was passed"), None, Usage(10, 5))


def make_typed_agent(task, workspace):
    schema = {"type": "object", "properties": {"n": {"type": "integer"}}, "required": ["n"]}
    return quorvel.Agent(Typed(), "You are a test agent.", output_type=schema, output_retries=0)
