#!/usr/bin/env python3
"""The live view in a real browser: headless Chromium driven by Selenium, against
nubelo-launch --serve on the example pipeline.

Usage: web_browser_test.py LAUNCHER DESCRIPTION WORK_DIR
"""

import http.server
import json
import os
import queue
import random
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

LAUNCHER, DESCRIPTION, WORK_DIR = sys.argv[1:4]
LIMIT = 60  # seconds: generous bounds for a loaded machine and sanitizer builds

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
except ImportError:
    sys.exit("python3-selenium is missing: run scripts/install-deps")
CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
if not CHROMIUM or not DRIVER:
    sys.exit("chromium and chromium-driver are missing: run scripts/install-deps")


def eventually(check, what):
    deadline = time.monotonic() + LIMIT
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def start_launcher(args):
    os.makedirs(WORK_DIR, exist_ok=True)
    env = dict(os.environ, NUBELO_PLUGIN_PATH="")
    # Graphviz's font library keeps its caches until exit, which the leak checker reports,
    # and works on a thread inside libraries the thread sanitizer does not see.
    here = os.path.dirname(os.path.abspath(__file__))
    env["LSAN_OPTIONS"] = "suppressions=" + os.path.join(here, "lsan_graphviz.supp")
    env["TSAN_OPTIONS"] = (env.get("TSAN_OPTIONS", "") + " suppressions=" +
                           os.path.join(here, "tsan_graphviz.supp")).strip()
    proc = subprocess.Popen([LAUNCHER, DESCRIPTION, "--serve", "0", "-q"] + args, cwd=WORK_DIR,
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(l) for l in proc.stderr], daemon=True).start()
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        try:
            line = lines.get(timeout=1)
        except queue.Empty:
            continue
        match = re.search(r"live view at (http://\S+)", line)
        if match:
            return proc, match.group(1)
    proc.kill()
    raise AssertionError("nubelo-launch printed no live view address")


def start_other_site(port, token):
    """A page of another origin that tries to reach the view with the token."""
    page = f"""<!DOCTYPE html><html><body><script>
fetch("http://127.0.0.1:{port}/change", {{method: "POST", mode: "no-cors",
  credentials: "include", body: JSON.stringify({{property: "source.rate", value: "1"}})}});
const ws = new WebSocket("ws://127.0.0.1:{port}/ws?token={token}");
ws.onopen = () => {{ document.title = "open"; }};
ws.onclose = () => {{ if (document.title !== "open") document.title = "refused"; }};
</script></body></html>""".encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def figure(driver, path, column):
    """The number in `column` (0-based) of the port row `path`, or None."""
    # In one script: the page replaces the rows with every update.
    text = driver.execute_script(
        "const row = document.querySelector(`#figures tr[data-path='${arguments[0]}']`);"
        "return row && row.cells[arguments[1]] ? row.cells[arguments[1]].textContent : null;",
        path, column)
    try:
        return float(text) if text else None
    except ValueError:
        return None


def stop_launcher(proc):
    proc.terminate()
    try:
        status = proc.wait(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        proc.kill()
        raise
    assert status == 0, f"nubelo-launch ended with {status}"


def post_change(url, prop, value):
    """A change while running, as the page makes it; returns the HTTP status."""
    base, token = url.split("/?token=")
    req = urllib.request.Request(f"{base}/change?token={token}", method="POST",
                                 data=json.dumps({"property": prop, "value": value}).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=LIMIT) as res:
        return res.status


def shown_level(driver):
    return driver.execute_script(
        "const row = document.querySelector(`#counters tr[data-counter='queue.level']`);"
        "return row ? Number(row.cells[2].textContent) : null;")


# Notes when the page first shows the queue holding a frame: the page replaces the rows of
# the counters with every update, so a watch on their table sees each update as drawn.
WATCH_LEVEL = """
window.levelShownAt = null;
if (window.levelWatch) window.levelWatch.disconnect();
window.levelWatch = new MutationObserver(() => {
  const row = document.querySelector(`#counters tr[data-counter='queue.level']`);
  if (window.levelShownAt === null && row && Number(row.cells[2].textContent) >= 1)
    window.levelShownAt = Date.now();
});
window.levelWatch.observe(document.querySelector("#counters tbody"), {childList: true});
"""


def measure_level_to_page(driver, changes=9):
    """Times, several times over, from a change of the queue's level to the page showing
    it; prints the figures. Fails only if the page never shows a change."""
    # The source idles (a frame per 100 s) and the queue is empty; a change of its rate to
    # 1000 frames per second wakes it at once, the sink spends 300 ms on the first frame,
    # and the next one, a millisecond later, waits in the queue.
    proc, url = start_launcher(["--source.rate", "0.01", "--source.width", "16",
                                "--source.height", "16", "--sink.delay", "300"])
    try:
        driver.get(url)
        eventually(lambda: driver.find_element(By.ID, "status").text == "live", "the socket")
        figures = []
        for _ in range(changes):
            eventually(lambda: shown_level(driver) == 0, "an empty queue on the page")
            driver.execute_script(WATCH_LEVEL)
            # At a moment unrelated to the view's updates, which come every 100 ms.
            time.sleep(random.uniform(0, 0.1))
            # The clock before the request: the level changes after the source has
            # received it and sent two frames, so the figure holds the request's own time.
            changed = time.time()
            assert post_change(url, "source.rate", "1000") == 200
            shown = eventually(lambda: driver.execute_script("return window.levelShownAt;"),
                               "the page showing the queue's new level")
            figures.append(shown / 1000 - changed)
            # Back to empty: the source idles, the sink drains the queue, then is slow again.
            assert post_change(url, "source.rate", "0.01") == 200
            assert post_change(url, "sink.delay", "0") == 200
            eventually(lambda: shown_level(driver) == 0, "the queue drained on the page")
            assert post_change(url, "sink.delay", "300") == 200
    finally:
        stop_launcher(proc)
    ms = sorted(1000 * f for f in figures)
    print(f"queue level to page: median {statistics.median(ms):.0f} ms, max {ms[-1]:.0f} ms "
          f"over {len(ms)} changes ({', '.join(f'{m:.0f}' for m in ms)} ms)")


def main():
    proc, url = start_launcher(["--sink.delay", "100"])
    base = url.split("/?token=")[0]
    token = url.split("token=")[1]
    port = int(base.rsplit(":", 1)[1])
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service(DRIVER), options=options)
    other = None
    try:
        driver.set_page_load_timeout(LIMIT)
        driver.get(url)
        # The graph shows every node of the description.
        names = list(json.load(open(DESCRIPTION))["nodes"])
        svg = eventually(lambda: driver.find_elements(By.CSS_SELECTOR, "#graph svg"), "the graph")
        for name in names:
            assert name in svg[0].text, f"{name} missing from the graph"
        eventually(lambda: driver.find_element(By.ID, "status").text == "live", "the socket")
        eventually(lambda: (figure(driver, "source.frames", 4) or 0) > 0, "a source rate")
        # The figures are on the graph's ports too.
        eventually(lambda: driver.execute_script(
            "return [...document.querySelectorAll('#graph text.figure')]"
            ".some((t) => t.textContent.includes('msgs'));"), "figures on the graph")

        # The slow sink makes the queue drop, and the page shows the count rising.
        def dropped():
            return driver.execute_script(
                "const row = document.querySelector(`#counters tr[data-counter='queue.dropped']`);"
                "return row ? Number(row.cells[2].textContent) : null;")
        first = eventually(lambda: dropped(), "the queue's drops")
        eventually(lambda: dropped() > first, "more drops")

        # Clicking the source's box lists its properties.
        box = eventually(lambda: [g for g in driver.find_elements(By.CSS_SELECTOR, "g.cluster")
                                  if g.find_element(By.CSS_SELECTOR, "text").text == "source"],
                         "the source's box")
        box[0].find_element(By.CSS_SELECTOR, "text").click()
        rate = eventually(lambda: driver.find_elements(
            By.CSS_SELECTOR, '#properties tr[data-property="rate"] input'), "the rate field")[0]

        # A value out of range shows the refusal line, the same as everywhere else.
        rate.clear()
        rate.send_keys("5000", Keys.ENTER)
        refusal = eventually(lambda: driver.find_element(By.ID, "refusal").text, "the refusal")
        assert refusal == 'property source.rate: "5000" is not allowed (0.01 to 1000)', refusal

        # A value in range changes the measured rate.
        rate = driver.find_element(By.CSS_SELECTOR, '#properties tr[data-property="rate"] input')
        rate.clear()
        rate.send_keys("200", Keys.ENTER)
        eventually(lambda: (figure(driver, "source.frames", 4) or 0) > 100, "the new rate")

        # Another site, even with the token, reaches nothing and changes nothing.
        other = start_other_site(port, token)
        driver.get(f"http://127.0.0.1:{other.server_address[1]}/")
        eventually(lambda: driver.title == "refused", "the refused socket")
        driver.get(base + "/node?path=source")
        assert '"name":"rate","type":"double","value":"200"' in driver.page_source

        # Without the token nothing is served.
        driver.delete_all_cookies()
        driver.get(base + "/")
        assert "forbidden" in driver.page_source, driver.page_source
        assert "app.js" not in driver.page_source
        first, proc = proc, None
        stop_launcher(first)

        measure_level_to_page(driver)
    finally:
        driver.quit()
        if other:
            other.shutdown()
        if proc:
            stop_launcher(proc)
    print("web browser test: ok")


main()
