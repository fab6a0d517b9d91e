"""What tracing costs a run: `Agent(tracing=False)` against an agent without it, and tracing on.

One scripted in-process model answers every side: TURNS turns that each call one function
tool, then an answer; what is timed is the CPU time of the whole `run` (the machine is
shared, and wall time measures the neighbours too). The sides, interleaved in a new
random order each round so that drift in the machine's load falls on all of them alike:

- before:   the package as it was before events had sinks (git revision BEFORE, taken with
            `git archive` into a scratch directory; left out when git or the revision is missing)
- none:     `Agent(model)`: no `on_event`, no sinks, no tracing
- none-2:   the same again, to show the noise between two identical sides
- off:      `Agent(model, tracing=False)`
- on:       `Agent(model, tracing=True)` with the SDK's tracer provider and an exporter that
            drops the spans (all the work of making them, none of sending them)

"Costs nothing measurable" is judged on the ratio of two sides' times in the same round:
its median over the rounds for off/none, with a 95% interval from resampling the rounds,
holds 1.0, or lies as close to it as that of two identical sides (none-2/none).
Needs opentelemetry-sdk (the test dependency group); skipped without it.
"""

from __future__ import annotations

import importlib
import pathlib
import random
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time
from collections.abc import Callable
from typing import Any

import quorvel

TURNS = 20
ROUNDS = 300
BEFORE = "0df549b"  # main with the events format, before sinks
ROOT = pathlib.Path(__file__).resolve().parent.parent


def make_run(package: Any, **agent_kwargs: Any) -> Callable[[], tuple[float, list[str], str | None]]:
    """A function that makes an agent of `package` with `agent_kwargs` and times one run."""
    reply_cls = package.Reply

    def run() -> tuple[float, list[str], str | None]:
        seen: list[str] = []
        engine = quorvel.Engine("Be brief.", tools=False)

        @engine.tool("echo", "Echo the text back.")
        def echo(text: str) -> str:
            seen.append(text)
            return text

        n = 0

        def model(system_prompt: str, messages: list[Any], tools: list[Any]) -> Any:
            nonlocal n
            n += 1
            if n > TURNS:
                return reply_cls([{"type": "text", "text": f"Done after {TURNS} turns."}], "end")
            return reply_cls([{"type": "tool_use", "id": f"call_{n}", "name": "echo",
                               "input": {"text": f"turn {n}"}}], "tool_use")

        agent = package.Agent(model, engine=engine, max_turns=TURNS + 1, **agent_kwargs)
        start = time.process_time()
        result = agent.run("Echo twenty times.")
        elapsed = time.process_time() - start
        close = getattr(agent, "close", None)
        if close is not None:
            close()
        return elapsed, seen, result.answer

    return run


def package_before(scratch: str) -> Any:
    """The package at revision BEFORE, importable as `quorvel_before`, or None."""
    try:
        archive = subprocess.run(["git", "-C", str(ROOT), "archive", BEFORE, "quorvel"], capture_output=True,
                                 check=True, timeout=60).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    with tempfile.TemporaryFile() as f:
        f.write(archive)
        f.seek(0)
        with tarfile.open(fileobj=f) as tar:
            tar.extractall(scratch, filter="data")
    (pathlib.Path(scratch) / "quorvel").rename(pathlib.Path(scratch) / "quorvel_before")
    sys.path.insert(0, scratch)
    module = importlib.import_module("quorvel_before")
    importlib.import_module("quorvel_before.agent")
    return module


def ratio_interval(sides: dict[str, list[float]], a: str, b: str, draws: int = 2000) -> tuple[float, float, float]:
    """The median over the rounds of a's time over b's in the same round, and its 95%
    interval by resampling the rounds."""
    rng = random.Random(1)
    ratios = [x / y for x, y in zip(sides[a], sides[b])]
    medians = sorted(statistics.median(rng.choices(ratios, k=len(ratios))) for _ in range(draws))
    return statistics.median(ratios), medians[int(0.025 * draws)], medians[int(0.975 * draws)]


def main() -> int:
    try:
        from opentelemetry import trace
        from opentelemetry.sdk.trace import TracerProvider
        from opentelemetry.sdk.trace.export import SimpleSpanProcessor, SpanExporter, SpanExportResult
    except ImportError:
        print("bench_tracing: skipped: opentelemetry-sdk is not installed (pip install opentelemetry-sdk)")
        return 0

    class Drop(SpanExporter):
        def __init__(self) -> None:
            self.spans = 0

        def export(self, spans: Any) -> SpanExportResult:
            self.spans += len(spans)
            return SpanExportResult.SUCCESS

    dropped = Drop()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(dropped))
    trace.set_tracer_provider(provider)

    with tempfile.TemporaryDirectory() as scratch:
        before = package_before(scratch)
        runs = {"none": make_run(quorvel), "none-2": make_run(quorvel), "off": make_run(quorvel, tracing=False),
                "on": make_run(quorvel, tracing=True)}
        if before is not None:
            runs["before"] = make_run(before)
        for run in runs.values():  # warm up
            run()
        times: dict[str, list[float]] = {name: [] for name in runs}
        order = list(runs)
        rng = random.Random(0)
        for _ in range(ROUNDS):
            rng.shuffle(order)
            for name in order:
                elapsed, seen, answer = runs[name]()
                assert seen == [f"turn {n}" for n in range(1, TURNS + 1)], (name, seen)
                assert answer == f"Done after {TURNS} turns.", (name, answer)
                times[name].append(elapsed)
        # a run, a chat span per model call, an execute_tool span per call
        assert dropped.spans == (ROUNDS + 1) * (1 + (TURNS + 1) + TURNS), dropped.spans

    print(f"tracing, {TURNS} tool turns + answer, CPU time per run, median of {ROUNDS} interleaved rounds:")
    for name in ("before", "none", "none-2", "off", "on"):
        if name in times:
            print(f"  {name:7} {statistics.median(times[name]) * 1e6:9.1f} us")
    print("ratios against `none` in the same round (median, 95% interval):")
    verdict = {}
    for name in ("none-2", "before", "off", "on"):
        if name in times:
            ratio, low, high = ratio_interval(times, name, "none")
            verdict[name] = (ratio, low, high)
            print(f"  {name + '/none':12} {ratio:6.3f}x  [{low:.3f}, {high:.3f}]")
    ratio, low, high = verdict["off"]
    noise = max(abs(v - 1) for v in verdict["none-2"])
    within = low <= 1.0 <= high or abs(ratio - 1) <= noise
    print(f"tracing off: {'within noise' if within else 'MEASURABLE'} "
          f"(off/none {ratio:.3f}x; two identical sides differ by up to {noise * 100:.1f}%)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
