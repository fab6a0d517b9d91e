"""One agent session end to end, driven by a scripted model (no network, deterministic).

Run it with `make demo`. The scripted model stands where a `quorvel.models` model goes:
it receives the system prompt, the messages and the tool schemas, and returns the
content of its reply; `quorvel.Agent` runs the loop. Everything the tools touch lives in a scratch directory, the MCP
server is examples/mcp_server.py, and the web page is served on 127.0.0.1 by this script.
"""

import json
import os
import pathlib
import sys
import tempfile

import quorvel
from quorvel import events

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_demo_server import serve_demo_page  # noqa: E402

EXAMPLES = pathlib.Path(__file__).resolve().parent


def scripted(replies):
    """A stand-in for a model: returns the next scripted reply on each call."""
    it = iter(replies)

    def model(*_context):
        return next(it)

    return model


def use(id, name, **input):
    return {"type": "tool_use", "id": id, "name": name, "input": input}


def say(text):
    return {"type": "text", "text": text}


def describe(block, width):
    """One readable line for a content block."""
    kind = block.get("type") if isinstance(block, dict) else None
    if kind == "text":
        line = block.get("text", "")
    elif kind == "tool_use":
        line = f"-> {block.get('name')}({block.get('input', {})})"
    elif kind == "tool_result":
        flag = " [error]" if block.get("is_error") else ""
        line = f"<- {block.get('content')!r}{flag}"
    else:
        line = repr(block)
    line = line.replace("\n", "\\n")
    return line if len(line) <= width else line[:width] + "..."


def show(messages, indent="", width=110):
    """Prints a conversation readably: roles, tool calls, results shortened."""
    for m in messages:
        content = m["content"]
        if isinstance(content, str):
            content = [say(content)]
        for block in content:
            print(f"{indent}{m['role']:>9}: {describe(block, width)}")


def make_project(root):
    (root / "src").mkdir()
    (root / "src" / "greet.py").write_text(
        'def greet(name):\n    # TODO: say hello properly\n    return "hi " + name\n\n'
        'if __name__ == "__main__":\n    print(greet("world"))\n'
    )
    (root / "src" / "util.py").write_text("def double(x):\n    return 2 * x\n")
    (root / "README.txt").write_text("A tiny project for the demo.\n")


def main():
    page_url = serve_demo_page()
    with tempfile.TemporaryDirectory(prefix="quorvel-demo-") as scratch:
        root = pathlib.Path(scratch)
        make_project(root)
        os.chdir(root)
        run(page_url)


def run(page_url):
    engine = quorvel.Engine("You are a careful coding agent.", max_turns=20)

    # A function tool: the input schema is derived from the signature.
    @engine.tool("count_lines", "Count the lines of a text")
    def count_lines(text: str) -> int:
        return len(text.splitlines())

    # A sub-agent with its own function tool and its own (scripted) model.
    reviewer = quorvel.SubAgent(
        "Reviews a code change and answers in one sentence.",
        scripted([
            [say("Checking the line count."), use("r1", "line_length", text='    return "hello " + name')],
            "The change is fine: one short line that greets by name.",
        ]),
    )

    @reviewer.tool("line_length", "Length of a line in characters")
    def line_length(text: str) -> int:
        return len(text)

    engine.add_subagent("reviewer", reviewer)

    # The tools of an MCP server, spoken to over its standard streams.
    engine.add_mcp_server("example", [sys.executable, str(EXAMPLES / "mcp_server.py")])
    print("tools offered to the model:", ", ".join(engine.tool_names), "\n")

    python = sys.executable
    model = scripted([
        [say("Let me look around."), use("a1", "Glob", pattern="**/*.py"), use("a2", "Grep", pattern="TODO", output_mode="content", **{"-n": True})],
        [use("b1", "Read", file_path="src/greet.py")],
        [use("c1", "Edit", file_path="src/greet.py", old_string='    # TODO: say hello properly\n    return "hi " + name',
             new_string='    return "hello " + name')],
        [use("d1", "Bash", command=f"{python} src/greet.py")],
        [use("e1", "count_lines", text=pathlib.Path("src/greet.py").read_text()), use("e2", "word_count", text="hello world, again")],
        [use("f1", "reviewer", task='Review: the TODO line was replaced by `return "hello " + name`.')],
        [use("g1", "WebFetch", url=page_url, max_length=200)],
        "Done: greet() now says hello (checked by running it and by the reviewer), and high water is at 06:42.",
    ])

    # The agent runs the loop: it calls the model, hands each reply to engine.step(),
    # and drives the sub-agent with its own model when the reply delegates to it.
    def on_event(event):
        if isinstance(event, quorvel.ToolCall):
            print(f"  {event.agent or 'agent'} calls {event.name}")

    # Every event of the run also goes to the sinks: here a trajectory file, one JSON line each.
    with open("run.jsonl", "w") as trajectory:
        agent = quorvel.Agent(model, engine=engine, on_event=on_event,
                              sinks=[lambda event: print(events.dumps(event), file=trajectory, flush=True)])
        result = agent.run("Fix the TODO in this project, run it, get it reviewed, and tell me when high water is.")

    print("--- conversation:")
    show(result.messages)
    print(f"\nanswer: {result.answer}\nturns with tool calls: {result.turns} ({result.stop_reason})")

    # The trajectory's Appended events, replayed, give the conversation exactly.
    with open("run.jsonl") as trajectory:
        trail = [events.from_json(json.loads(line)) for line in trajectory]
    assert events.replay(trail) == engine.messages, "the trajectory does not replay to the conversation"
    runs = [e for e in trail if isinstance(e, events.RunStart)]
    print(f"trajectory: {len(trail)} events of {len(runs)} runs ({', '.join(e.agent or 'agent' for e in runs)}); "
          f"replayed, they give the {len(engine.messages)} messages of the conversation")
    # A page to look at the run (what `quorvel view run.jsonl` writes): one HTML file, nothing fetched.
    from quorvel import view

    print(f"page of the run: {view.write(view.page_for('run.jsonl'), 'run.html')}")

    results = [b for m in engine.messages if isinstance(m["content"], list) for b in m["content"]
               if b.get("type") == "tool_result"]
    assert not any(b.get("is_error") for b in results), "a tool failed"
    assert any("hello world" in b["content"] for b in results), "the fixed program did not run"

    # Compaction: ask a (scripted) summariser for a summary once the conversation is long.
    compact = quorvel.Compact()
    before = compact.estimate_tokens(engine.messages)
    summariser = scripted(["<result>\nFixed greet() (TODO removed, says hello), ran it, review passed; "
                           "high water 06:42.\n</result>"])
    compacted = engine.maybe_compact(summariser, threshold=100)
    after = compact.estimate_tokens(engine.messages)
    print(f"\nmaybe_compact: {compacted}; estimated tokens {before} -> {after}")
    show(engine.messages)

    controls(pathlib.Path.cwd())
    sandboxed(pathlib.Path.cwd())
    batch_run(pathlib.Path.cwd())
    session(pathlib.Path.cwd())


def controls(scratch):
    """Control over what tools may do: a permission hook, a result cap, a removed tool."""
    engine = quorvel.Engine("You are a careful coding agent.")

    def permission(name, tool_input):
        if name == "Bash" and "rm " in tool_input.get("command", ""):
            return "deleting files needs a person's yes"
        return True if name == "Bash" else quorvel.read_only(name, tool_input)  # the rest: read-only

    engine.permission = permission
    engine.max_result_bytes = 400            # head and tail of longer results, and a note
    engine.result_dir = scratch              # where the full text of a cut result goes
    engine.remove_tool("WebSearch")          # not offered, and unknown if called
    engine.step([use("h1", "Bash", command="rm -rf src"),
                 use("h2", "Bash", command="seq 1 100000"),
                 use("h3", "Write", file_path="notes.txt", content="x")])
    print("\n--- controlling tools:")
    show(engine.messages, width=400)
    refused, capped, read_only = engine.messages[-1]["content"]
    assert refused["content"] == "Error: Permission denied: Bash: deleting files needs a person's yes"
    assert (scratch / "src").exists() and not (scratch / "notes.txt").exists() and read_only["is_error"]
    assert "bytes omitted; the full text is in" in capped["content"]



def sandboxed(scratch):
    """The opt-in sandbox: file tools stay beneath the workspace, Bash runs confined. The
    engine works in the workspace (cwd), so the model's relative paths start there."""
    workspace = scratch / "src"
    engine = quorvel.Engine("You are a careful coding agent.", cwd=workspace)
    # Bash gets a clean environment: PATH, HOME, LANG and the like, and what env adds.
    engine.sandbox = quorvel.Sandbox(workspace, writable=[], limits={"processes": 64, "cpu_seconds": 30},
                                     env={"PROJECT": "demo"})
    outside = scratch / "notes.txt"
    os.environ["DEMO_API_KEY"] = "sk-not-for-the-model"
    engine.step([use("s1", "Read", file_path="util.py"),
                 use("s2", "Write", file_path="../notes.txt", content="from the model"),
                 use("s3", "Bash", command="echo from the model > ../notes.txt; echo exit $?"),
                 use("s4", "Bash", command="echo project=$PROJECT key=$DEMO_API_KEY")])
    del os.environ["DEMO_API_KEY"]
    print("\n--- sandbox:")
    print(engine.sandbox.describe())
    show(engine.messages, width=200)
    read, write, bash, env = engine.messages[-1]["content"]
    assert env["content"] == "project=demo key=\n" or env["content"].startswith("Error: Sandbox refused the command")
    assert read["content"].startswith("1\tdef double") and write["content"].startswith("Error: Path outside the sandbox")
    # Where the kernel lacks a confinement, Bash refuses to run rather than run unconfined.
    assert "exit 2" in bash["content"] or bash["content"].startswith("Error: Sandbox refused the command")
    assert not outside.exists()


# -- a batch: three tasks, each in a copy of the project, on a pool of worker processes ----------

BATCH_SCRIPTS = {
    "hello": [[use("e", "Edit", file_path="src/greet.py", old_string='"hi "', new_string='"hello "')],
              "greet() says hello now."],
    "triple": [[use("w", "Write", file_path="src/util.py", content="def triple(x):\n    return 3 * x\n")],
               "util.py has triple() instead of double()."],
    "count": [[use("b", "Bash", command="find . -name '*.py' | wc -l")], "There are 2 Python files."],
}


class BatchModel:
    """A scripted model for one batch task: its replies come from the task's meta."""

    def __init__(self, script):
        self.replies = BATCH_SCRIPTS[script]

    def __call__(self, system_prompt, messages, tools):
        return self.replies[sum(1 for m in messages if m["role"] == "assistant")]


def batch_agent(task, workspace):
    """make_agent for the batch: a top-level function, which the worker processes import. The
    runner sets the engine's cwd to the task's copy and confines it there with a Sandbox."""
    return quorvel.Agent(BatchModel(task.meta["script"]), "You are a careful coding agent.")


def batch_run(scratch):
    from quorvel import batch, view

    project = scratch / "project"
    project.mkdir()
    make_project(project)
    tasks = [batch.Task(name, f"Task {name}", project, {"script": name}) for name in BATCH_SCRIPTS]
    out = scratch / "runs" / "demo"
    print("\n--- batch:")
    report = batch.run(tasks, batch_agent, out, concurrency=3, timeout=60, keep_workspaces=True)
    for line in report.lines.values():
        print(f"  {line['id']}: {line['status']}, {line['turns']} turn(s): {line['answer']}")
    print("  patch of 'hello':")
    print("    " + (out / "patches" / "hello.diff").read_text().rstrip().replace("\n", "\n    "))
    assert report.counts["done"] == 3 and (project / "src" / "greet.py").read_text().count('"hi "') == 1
    assert (out / "workspaces" / "triple" / "src" / "util.py").read_text().startswith("def triple")
    print(f"  page of the batch: {view.write(view.page_for(str(out)), out / 'view.html')}")


def session(scratch):
    """A conversation kept in SQLite: the next agent on the session, in this process or in a
    new one, goes on with it; while one is live, a second is refused."""
    path = scratch / "sessions.db"
    print("\n--- session:")
    model = scripted(["Noted: the project greets people by name.", "It greets people by name."])
    with quorvel.Agent(model, engine=quorvel.Engine(tools=False),
                       session=quorvel.SQLiteSession(path, "demo")) as agent:
        agent.run("Remember what this project does.")
        try:
            quorvel.Agent(model, session=quorvel.SQLiteSession(path, "demo"))
        except quorvel.SessionInUse as e:
            print(f"  a second agent while the first is live: {type(e).__name__}")
    with quorvel.Agent(model, engine=quorvel.Engine(tools=False),
                       session=quorvel.SQLiteSession(path, "demo")) as agent:
        result = agent.run("What does the project do?")
    show(result.messages, indent="  ")
    print(f"  sessions in {path.name}: {quorvel.list_sessions(path)}")
    assert len(result.messages) == 4 and result.answer == "It greets people by name."

if __name__ == "__main__":
    main()
