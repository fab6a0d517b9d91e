"""`quorvel view`: the page of a trajectory and of a batch, opened in headless chromium through
Selenium: the folds, the diffs, the plots, sorting and filtering, and trajectories that try to
run script. The trajectories are written by hand (tests/view_runs.py); one comes from an Agent.
"""

import json
import os
import shutil

import pytest

import quorvel
from quorvel import Reply, Usage, cli
from quorvel import events as ev
from view_runs import HOSTILE, trajectory, use, write_batch, write_trajectory

BUILD = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build")
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver")


@pytest.fixture(scope="module")
def browser():
    if CHROMIUM is None or DRIVER is None:
        pytest.skip("chromium and chromium-driver are not installed (make test installs them)")
    webdriver = pytest.importorskip("selenium.webdriver", reason="selenium is not installed (the test group)")
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1200,1500", "--force-device-scale-factor=1"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The browser is no part of the module under test: it runs without the sanitizers' preload.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    driver = webdriver.Chrome(options=options, service=Service(DRIVER, env=env))
    yield driver
    driver.quit()


def view(capsys, *args):
    """`quorvel view ARGS`: the path it printed."""
    assert cli.main(["view", *map(str, args)]) == 0
    path = capsys.readouterr().out.strip()
    assert os.path.isfile(path)
    return path


def open_page(driver, path):
    driver.get("file://" + path)
    assert driver.find_element("tag name", "body").get_attribute("data-ready") == "1"
    return driver


def find(driver, css):
    return driver.find_elements("css selector", css)


def open_all(driver):
    """Open every fold, those that opening another one made too."""
    for _ in range(3):
        for el in find(driver, "details:not([open])"):
            driver.execute_script("arguments[0].open = true; arguments[0].dispatchEvent(new Event('toggle'))", el)


def csp_errors(driver):
    return [e["message"] for e in driver.get_log("browser") if "Content Security Policy" in e["message"]]


def rows(driver):
    return [(r.get_attribute("data-id"), r.get_attribute("data-status")) for r in find(driver, "#tasks tbody tr")]


def test_a_run(browser, capsys, tmp_path):
    path = write_trajectory(tmp_path / "run.jsonl", trajectory())
    with open(path, "a") as f:
        f.write('{"type": "RunEnd", "agent": "", "stop_re')  # a line still being written
    page = view(capsys, path, "-o", tmp_path / "run.html")
    driver = open_page(browser, page)
    assert driver.find_element("css selector", "h1").text == "Fix the add function in calc.py"
    meta = driver.find_element("css selector", ".meta").text
    assert "scripted-1" in meta and "turns 6" in meta and "1 tool error" in meta and "end_turn" in meta

    calls = find(driver, ".conversation > details.call")
    assert [c.get_attribute("data-tool") for c in calls] == ["Bash", "Edit", "Write", "Read", "Task"]
    assert not any(c.get_attribute("open") for c in calls)
    summaries = [c.find_element("css selector", "summary").text for c in calls]
    assert summaries[0] == "100 ms\nBash cat calc.py; python -m pytest -q"
    assert [("error" in c.get_attribute("class")) for c in calls] == [False, False, False, True, False]

    open_all(driver)
    edit, write = calls[1], calls[2]
    assert [(d.get_attribute("class"), d.text) for d in edit.find_elements("css selector", ".diff div")] == [
        ("ctx", "def add(a, b):"), ("del", "    return a - b"), ("add", "    return a + b")]
    assert [d.get_attribute("class") for d in write.find_elements("css selector", ".diff div")] == ["add"] * 5
    bash = calls[0].find_element("css selector", "pre.out.term:last-child")
    assert "1 failed in 0.01s" in bash.text
    assert bash.value_of_css_property("font-family").startswith("ui-monospace")
    assert "File does not exist" in calls[3].find_element("css selector", "pre.out.error").text
    sub = calls[4].find_element("css selector", ".sub")
    assert "Sub-agent reviewer: review the fix" in sub.text
    assert [c.get_attribute("data-tool") for c in sub.find_elements("css selector", "details.call")] == ["Read"]
    assert driver.find_element("css selector", "#app > .run > .answer").text == "Answer\nFixed: add() adds."

    # the plots of the run (not the sub-agent's): a model bar per turn, a tool bar per turn with calls
    assert len(find(driver, "#app > .run > .plots svg.timeline rect.model")) == 6
    assert len(find(driver, "#app > .run > .plots svg.timeline rect.tool")) == 5
    assert len(find(driver, "#app > .run > .plots svg.tokens g.turn")) == 6
    assert len(find(driver, ".sub svg.timeline rect.model")) == 2
    assert csp_errors(driver) == []

    for call in calls[3:]:
        driver.execute_script("arguments[0].open = false", call)
    os.makedirs(BUILD, exist_ok=True)
    driver.save_screenshot(os.path.join(BUILD, "view-run.png"))


def test_a_run_that_failed_and_a_run_from_an_agent(browser, capsys, tmp_path):
    events = trajectory(error="RuntimeError: model down")
    page = view(capsys, write_trajectory(tmp_path / "failed.jsonl", events))
    assert page == str(tmp_path / "failed.html")
    driver = open_page(browser, page)
    assert driver.find_element("css selector", ".banner.run-error").text == (
        "The run ended with an error\nRuntimeError: model down")
    assert find(driver, ".answer") == [] and "stop error" in driver.find_element("css selector", ".meta").text

    replies = iter([Reply([use("b", "Bash", command="echo hello from bash")], None, Usage(20, 5)),
                    Reply([use("r", "Read", file_path="missing.py")], None, Usage(25, 5)),
                    Reply([{"type": "text", "text": "all done"}], "end_turn", Usage(30, 4))])
    seen = []
    agent = quorvel.Agent(lambda system, messages, tools: next(replies), "Be brief.", on_event=seen.append,
                          cwd=str(tmp_path))
    assert agent.run("say hello").answer == "all done"
    driver = open_page(browser, view(capsys, write_trajectory(tmp_path / "agent.jsonl", seen)))
    open_all(driver)
    bash, read = find(driver, "details.call")
    assert bash.get_attribute("data-tool") == "Bash" and "hello from bash" in bash.text
    assert read.get_attribute("class") == "call error" and "Error:" in read.find_element("css selector", "pre.error").text
    assert len(find(driver, "svg.timeline rect.model")) == 3


def test_a_batch(browser, capsys, tmp_path):
    out = tmp_path / "exp1"
    ids = write_batch(out, 12)
    page = view(capsys, out)
    assert page == str(out / "view.html")
    driver = open_page(browser, page)
    assert rows(driver) == [(i, s) for i, s in zip(ids, ["done", "done", "failed", "done", "timeout", "error"] * 2)] + [
        ("task-pending", "pending")]
    counts = driver.find_element("css selector", ".counts").text
    assert "done 6" in counts and "pending 1" in counts and "cost $0.78" in counts

    def column(key):
        return [c.text for c in find(driver, f"#tasks tbody td.c-{key}")]

    header = {th.get_attribute("data-key"): th for th in find(driver, "#tasks th")}
    header["tokens"].click()  # numbers: the largest first, the empty cells last
    tokens = [int(t.replace(",", "")) for t in column("tokens") if t]
    assert tokens == sorted(tokens, reverse=True) and len(tokens) == 12 and column("tokens")[-1] == ""
    header["tokens"].click()
    tokens = [int(t.replace(",", "")) for t in column("tokens") if t]
    assert tokens == sorted(tokens) and column("tokens")[-1] == ""
    header["status"].click()
    assert column("status") == sorted(column("status"))
    assert "sorted-asc" in header["status"].get_attribute("class")

    from selenium.webdriver.support.select import Select

    Select(driver.find_element("id", "status-filter")).select_by_value("failed")
    assert rows(driver) == [("task-0002", "failed"), ("task-0008", "failed")]
    assert driver.find_element("css selector", ".shown").text == "2 of 13 shown"
    Select(driver.find_element("id", "status-filter")).select_by_value("")
    driver.find_element("id", "id-filter").send_keys("task-001")
    assert rows(driver) == [("task-0011", "error"), ("task-0010", "timeout")]  # still by status
    driver.find_element("id", "id-filter").clear()
    driver.execute_script("arguments[0].dispatchEvent(new Event('input'))", driver.find_element("id", "id-filter"))
    header["id"].click()
    os.makedirs(BUILD, exist_ok=True)
    driver.save_screenshot(os.path.join(BUILD, "view-batch.png"))

    driver.find_element("link text", "task-0005").click()  # its run, parsed when asked for
    assert not driver.find_element("css selector", ".batch").is_displayed()
    assert driver.find_element("css selector", ".task-run h1").text == "Fix the add function in calc.py"
    assert "RuntimeError: model down" in driver.find_element("css selector", ".task-run .banner").text
    assert len(find(driver, ".task-run > .run > .plots svg.timeline rect.model")) == 5
    driver.find_element("id", "back").click()
    assert driver.find_element("css selector", ".batch").is_displayed() and find(driver, ".task-run") == []
    assert len(rows(driver)) == 13


def test_the_page_of_a_batch_that_ran(browser, capsys, tmp_path):
    """What `quorvel.batch` writes, through the page: a task's run from its trajectory."""
    from batch_tasks import make_agent
    from quorvel import batch

    source = tmp_path / "src"
    source.mkdir()
    (source / "fix.txt").write_text("broken\n")
    todo = [batch.Task("done0", "go", source, {"script": "done"}), batch.Task("edit1", "go", source, {"script": "edit"}),
            batch.Task("failed2", "go", source, {"script": "failed"})]
    batch.run(todo, make_agent, tmp_path / "out", concurrency=3, progress=False)
    driver = open_page(browser, view(capsys, tmp_path / "out"))
    assert rows(driver) == [("done0", "done"), ("edit1", "done"), ("failed2", "failed")]
    assert "concurrency 3" in driver.find_element("css selector", ".meta").text
    driver.find_element("link text", "edit1").click()
    open_all(driver)
    (edit,) = find(driver, ".task-run details.call")
    assert [(d.get_attribute("class"), d.text) for d in edit.find_elements("css selector", ".diff div")] == [
        ("del", "broken"), ("add", "fixed by edit1")]
    driver.find_element("id", "back").click()
    driver.find_element("link text", "done0").click()
    open_all(driver)
    assert [c.get_attribute("data-tool") for c in find(driver, ".task-run details.call")] == ["Write", "Bash"]
    assert "done0" in find(driver, ".task-run details.call pre.out.term")[-1].text
    assert len(find(driver, ".task-run svg.timeline rect.model")) == 3


def hostile_page(capsys, tmp_path, kind):
    """The page of a trajectory (or a batch: its results, manifest and a trajectory) full of
    markup, and the number of script elements the page itself has."""
    if kind == "run":
        source = write_trajectory(tmp_path / "evil.jsonl", trajectory(hostile=True))
        scripts = 3  # the page's data, the script, the run
    else:
        write_batch(tmp_path / "out", 3, hostile_id="task-0001")
        source = tmp_path / "out"
        scripts = 5
    return view(capsys, source, "-o", tmp_path / "evil.html"), scripts


@pytest.mark.parametrize("kind", ["run", "batch"])
def test_markup_in_a_trajectory_stays_inside_its_data(capsys, tmp_path, kind):
    page, scripts = hostile_page(capsys, tmp_path, kind)
    with open(page, encoding="utf-8") as f:
        markup = f.read()
    assert markup.count("<script") == markup.count("</script>") == scripts
    assert "<!--" not in markup and "<img" not in markup and "\u2028" not in markup and "\u2029" not in markup
    head = markup.split("</head>")[0]
    assert "default-src 'none'; script-src 'sha256-" in head and "unsafe" not in head


@pytest.mark.parametrize("kind", ["run", "batch"])
def test_a_hostile_trajectory_shows_as_text_and_runs_nothing(browser, capsys, tmp_path, kind):
    page, _ = hostile_page(capsys, tmp_path, kind)
    driver = open_page(browser, page)
    title = driver.title
    if kind == "batch":
        driver.find_element("link text", "task-0001").click()
    open_all(driver)
    assert driver.execute_script("return [window.pwned, document.title]") == [None, title]
    assert find(driver, "#app img") == [] and find(driver, "#app script") == []
    shown = driver.find_element("id", "app").text
    assert '<script>window.pwned = 1; document.title = "pwned"</script></script><script>window.pwned = 2</script>' \
           '<!-- <img src=x onerror="window.pwned=3"> "onload="window.pwned=4"' in shown
    assert csp_errors(driver) == []  # the escaping held by itself: the policy had nothing to refuse


def test_view_reads_a_batch_still_running_and_says_what_it_cannot_read(capsys, tmp_path):
    out = tmp_path / "out"
    write_batch(out, 2)
    with open(out / "results.jsonl", "a") as f:
        f.write('{"id": "task-0002", "status": "do')  # a result line being written
    write_trajectory(out / "trajectories" / "task-0002.jsonl", trajectory()[:5])
    with open(out / "manifest.json") as f:
        manifest = json.load(f)
    with open(out / "manifest.json", "w") as f:
        json.dump({**manifest, "tasks": manifest["tasks"] + ["task-0002"]}, f)
    page = view(capsys, out, "-o", tmp_path / "page.html")
    with open(page, encoding="utf-8") as f:
        markup = f.read()
    data = json.loads(markup.split('<script type="application/json" id="page">')[1].split("</script>")[0])
    assert [(r["id"], r["status"], r["run"]) for r in data["rows"]] == [
        ("task-0000", "done", 0), ("task-0001", "done", 1), ("task-pending", "pending", None),
        ("task-0002", "running", 2)]

    (tmp_path / "s.db").write_bytes(b"SQLite format 3\0" + bytes(100))
    for args, message in [([tmp_path / "missing.jsonl"], "no such file or directory"),
                          ([tmp_path], "not a batch directory"),
                          ([tmp_path / "s.db"], "a database of sessions; say which with --session ID")]:
        assert cli.main(["view", *map(str, args)]) == 1
        assert message in capsys.readouterr().err
    with pytest.raises(SystemExit):
        cli.main(["view"])
    capsys.readouterr()


def test_a_trajectory_of_sub_agents_and_odd_lines(browser, capsys, tmp_path):
    """Lines that are no event are skipped; a run that names itself its parent is still shown."""
    events = trajectory()
    lines = [ev.dumps(e) for e in events]
    lines.insert(3, "not json at all")
    lines.insert(5, json.dumps({"type": "FromTheFuture", "run_id": "r1"}))
    lines.append(ev.dumps(ev.RunStart("", "loop", "", [], "m", [], run_id="r9", parent_run_id="r9",
                                      parent_call_id="x")))
    path = tmp_path / "odd.jsonl"
    path.write_text("\n".join(lines) + "\n")
    driver = open_page(browser, view(capsys, path))
    assert len(find(driver, ".conversation > details.call")) == 5
    assert [r.find_element("css selector", "h1, h2").text for r in find(driver, "#app > .run")] == [
        "Fix the add function in calc.py", "Run 2: loop"]


def test_a_stored_session(browser, capsys, tmp_path):
    sessions = pytest.importorskip("quorvel.sessions", reason="quorvel.sessions is not in this tree")
    db = tmp_path / "runs.db"
    store = sessions.SQLiteSession(db, "fix-1")
    store.append(ev.replay(trajectory()))
    store.close()
    page = view(capsys, db, "--session", "fix-1")
    assert page == str(tmp_path / "runs-fix-1.html")
    driver = open_page(browser, page)
    assert driver.find_element("css selector", ".meta").text == "a stored conversation: 8 items\n1 tool error"
    calls = find(driver, ".conversation > details.call")
    assert [c.get_attribute("data-tool") for c in calls] == ["Bash", "Edit", "Write", "Read", "Task"]
    assert find(driver, "svg") == []  # no times or tokens are stored with the messages

    for args, message in [([db, "--session", "nope"], "no session 'nope' (it holds: 'fix-1')"),
                          ([tmp_path / "none.db", "--session", "fix-1"], "no such file")]:
        assert cli.main(["view", *map(str, args)]) == 1
        assert message in capsys.readouterr().err
