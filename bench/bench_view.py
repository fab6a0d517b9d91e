"""`quorvel view` of a 1,000-task batch: writing the page, and opening it in headless chromium.

1. Writing: `quorvel view OUT` on a batch directory of TASKS results and trajectories of about
   ten turns each (written by hand, as tests/view_runs.py does); the median of REPEAT runs
   against the 2 s bound.
2. Opening: the page in headless chromium (Selenium and chromium-driver), from the start of
   the navigation to the first frame drawn with the table in it (the page stamps that moment,
   in the browser's own clock); the median against the 2 s bound. Then one task's run, parsed and drawn on a
   click. Both sides check the same thing: the page's table has one row per task.

    python bench/bench_view.py [--tasks 1000] [--repeat 3]
"""

import argparse
import contextlib
import io
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from quorvel import cli  # noqa: E402
from view_runs import write_batch  # noqa: E402

BOUND_WRITE = 2.0
BOUND_OPEN = 2.0


def write_page(out, page):
    buffer = io.StringIO()
    start = time.perf_counter()
    with contextlib.redirect_stdout(buffer):
        status = cli.main(["view", out, "-o", page])
    seconds = time.perf_counter() - start
    assert status == 0 and buffer.getvalue().strip() == page, buffer.getvalue()
    return seconds


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1200,900"):
        options.add_argument(arg)
    return webdriver.Chrome(options=options, service=Service(shutil.which("chromedriver")))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tasks", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="bench-view-")
    try:
        out = os.path.join(root, "out")
        write_batch(out, args.tasks, more=4)  # 10 turns each, and a sub-agent's 2
        size = sum(os.path.getsize(os.path.join(out, "trajectories", f))
                   for f in os.listdir(os.path.join(out, "trajectories")))
        page = os.path.join(root, "view.html")
        writes = [write_page(out, page) for _ in range(args.repeat)]
        write_median = statistics.median(writes)
        print(f"batch: {args.tasks} tasks, trajectories {size / 1e6:.1f} MB; page {os.path.getsize(page) / 1e6:.1f} MB")
        print(f"1. write the page: median {write_median:.3f} s of {args.repeat} "
              f"(bound {BOUND_WRITE:g} s: {write_median / BOUND_WRITE:.2f}x the bound)")
        if shutil.which("chromium") is None or shutil.which("chromedriver") is None:
            print("2. open the page: skipped, chromium and chromium-driver are not installed")
            return
        driver = browser()
        try:
            opens, walls = [], []
            for _ in range(args.repeat):
                driver.get("about:blank")
                start = time.perf_counter()
                driver.get("file://" + page)
                walls.append(time.perf_counter() - start)
                drawn = None
                while drawn is None:  # the page stamps the first frame drawn, just after the load
                    drawn = driver.execute_script("return document.body.dataset.drawnMs")
                opens.append(int(drawn) / 1000)
                rows = driver.execute_script("return document.querySelectorAll('#tasks tbody tr').length")
                assert rows == args.tasks + 1, rows  # and the manifest's task without a result
            # in the browser's clock: a sort of the table, a task's run drawn on a click
            sort = driver.execute_script("const t = performance.now(); "
                                         "document.querySelector('th[data-key=tokens]').click(); "
                                         "return performance.now() - t") / 1000
            click, calls = driver.execute_script(
                f"const t = performance.now(); document.querySelector('a[href=\"#task=task-{args.tasks // 2:04d}\"]')"
                ".click(); return [performance.now() - t, "
                "document.querySelectorAll('.task-run details.call').length]")
            click /= 1000
            assert calls >= 9, calls
        finally:
            driver.quit()
        open_median = statistics.median(opens)
        print(f"2. open the page, to the table drawn: median {open_median:.3f} s of {args.repeat} "
              f"(bound {BOUND_OPEN:g} s: {open_median / BOUND_OPEN:.2f}x the bound); "
              f"navigation to load as Selenium sees it: median {statistics.median(walls):.3f} s")
        print(f"   sorting the table by a column: {sort:.3f} s; a task's run on a click (parse its trajectory, "
              f"draw it): {click:.3f} s, {calls} tool calls")
        ok = write_median <= BOUND_WRITE and open_median <= BOUND_OPEN
        print("within the bounds" if ok else "OVER A BOUND")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
