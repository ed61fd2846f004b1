#!/usr/bin/env python3
"""--stats, --stats-json and --latency as users run them: nubelo-launch on the example's
description with a slow sink, until its duration and until Ctrl-C, nubelo-pipeline with the
same options from the library, and the option errors of both.

Usage: stats_end_to_end.py NUBELO_LAUNCH NUBELO_PIPELINE DESCRIPTION WORK_DIR
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

LAUNCH, PIPELINE, DESCRIPTION, WORK = sys.argv[1:5]
TITLE = re.compile(r"^(nubelo-launch|nubelo-pipeline): (final )?stats after [0-9]+\.[0-9] s$")
failures = []


def check(ok, what, text=""):
    if not ok:
        failures.append(what + ("\n" + text if text else ""))
    return ok


def tables(err):
    """Every table in `err`: (final, {port: {column: cell}}), read by the heading's columns."""
    found = []
    lines = err.split("\n")
    for i, line in enumerate(lines):
        title = TITLE.match(line)
        if not title:
            continue
        heading = lines[i + 1]
        ends = [m.end() for m in re.finditer(r"\S+", heading)]
        names = heading.split()
        rows = {}
        for row in lines[i + 2:]:
            if not row or TITLE.match(row) or not re.match(r"^\S+ +[0-9]+ ", row):
                break
            # The port is aligned left, every other column right, under its heading's end.
            cells = {"port": row.split()[0]}
            for c in range(1, len(names)):
                start = ends[c - 1] if c > 1 else len(cells["port"])
                cells[names[c]] = row[start: ends[c]].strip()
            rows[cells["port"]] = cells
            check(len(row) <= 80, "a row wider than 80 columns", row)
        found.append((bool(title.group(2)), rows))
    return found


def run(args, timeout=120):
    return subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                          timeout=timeout)


shutil.rmtree(WORK, ignore_errors=True)
os.makedirs(WORK)
PORTS = ["source.frames", "queue.in", "queue.out", "rotate.frames", "rotate.poses", "sink.poses"]

# Until the duration ends: the source makes 30 frames a second, the sink takes 10, so the
# queue drops while the pipeline runs; the last table comes after the stop.
jsonl = os.path.join(WORK, "stats.jsonl")
done = run([LAUNCH, DESCRIPTION, "--duration", "3", "--stats", "0.5", "--latency",
            "--sink.delay", "100", "--stats-json", jsonl])
err = done.stderr
check(done.returncode == 0, "the run did not end with 0", err)
shown = tables(err)
if check(len(shown) >= 2 and shown[-1][0] and not any(f for f, _ in shown[:-1]),
         "not tables while running and one final table at the end", err):
    final = shown[-1][1]
    check(list(final) == PORTS, "not the example's ports in the order of the flow", err)
    check(any(int(rows["queue.in"].get("dropped") or 0) > 0 for _, rows in shown[:-1]),
          "no drops at the queue while the pipeline ran", err)
    check(final["sink.poses"]["p50"] != "" and final["queue.in"]["level"] != "",
          "no latency or queue level in the final table", err)
    check(err.rfind("running -> stopping") < err.rfind("final stats after"),
          "the final table came before the stop", err)
    check(2 + len(final) <= 24, "the table is longer than a screen", err)
    # One JSON line per table, the last with the final table's figures.
    with open(jsonl, encoding="utf-8") as f:
        records = [json.loads(line) for line in f]
    check(len(records) == len(shown), "%d JSON lines for %d tables" % (len(records), len(shown)))
    times = [int(r["timeUs"]) for r in records]
    check(times == sorted(times), "JSON lines out of time order")
    last = records[-1]
    check(last["latencyTracing"] is True, "tracing off in the JSON line")
    queue = next(n for n in last["nodes"] if n["path"] == "queue")
    check(queue["counters"]["dropped"] == int(final["queue.in"]["dropped"]),
          "the JSON's drops differ from the table's", json.dumps(queue))
    for port in last["ports"]:
        check(port["messages"] == int(final[port["path"]]["messages"]),
              "the JSON's count of %s differs from the table's" % port["path"])

# Until Ctrl-C: the last table still comes, and the run ends with 0.
process = subprocess.Popen([LAUNCH, DESCRIPTION, "--stats", "0.2", "-q"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
lines = []
reader = threading.Thread(target=lambda: lines.extend(process.stderr), daemon=True)
reader.start()
deadline = time.monotonic() + 60
while not any("stats after" in line for line in list(lines)) and time.monotonic() < deadline:
    time.sleep(0.05)
process.send_signal(signal.SIGINT)
try:
    status = process.wait(timeout=60)
except subprocess.TimeoutExpired:
    process.kill()
    status = process.wait()
reader.join(timeout=60)
err = "".join(lines)
shown = tables(err)
check(status == 0 and len(shown) >= 2 and shown[-1][0] and list(shown[-1][1]) == PORTS,
      "Ctrl-C did not end the run with 0 after a final table", "status %d\n%s" % (status, err))

# nubelo-pipeline has the same options, from the library.
done = run([PIPELINE, "--config", os.path.join(WORK, "pipeline.json"), "--duration", "1.5",
            "--stats", "0.5", "--sink.delay", "100", "-q"])
shown = tables(done.stderr)
check(done.returncode == 0 and shown and shown[-1][0] and "queue.in" in shown[-1][1],
      "nubelo-pipeline showed no statistics", done.stderr)

# Option errors: one line, and the status of a bad command line (or 1 for a file that cannot
# be opened, once the options are read).
config = os.path.join(WORK, "pipeline.json")
errors = [
    ([LAUNCH, DESCRIPTION, "--stats", "0"], 2, r'nubelo-launch: bad value for --stats: "0" '),
    ([LAUNCH, DESCRIPTION, "--stats", "-2"], 2, r'nubelo-launch: bad value for --stats: "-2" '),
    ([LAUNCH, DESCRIPTION, "--stats=soon"], 2, r'nubelo-launch: bad value for --stats: "soon" '),
    ([LAUNCH, DESCRIPTION, "--stats-json"], 2, r"nubelo-launch: option --stats-json needs a value"),
    ([LAUNCH, DESCRIPTION, "--latency=on"], 2, r"nubelo-launch: command line: option '--latency' "),
    ([LAUNCH, DESCRIPTION, "--stats-json", os.path.join(WORK, "none", "s.jsonl")], 1,
     r"nubelo-launch: cannot open .*/none/s\.jsonl for --stats-json: No such file"),
    ([LAUNCH, "--list", "--stats"], 2, r"nubelo-launch: --stats does not go with --list"),
    ([PIPELINE, "--config", config, "--stats", "x"], 2,
     r'nubelo-pipeline: bad value for --stats: "x" '),
    ([PIPELINE, "--config", config, "--stats-json="], 2,
     r'nubelo-pipeline: bad value for --stats-json: "" '),
]
for args, status, line in errors:
    done = run(args[:1] + ["-q"] + args[1:], timeout=60)
    check(done.returncode == status and re.fullmatch(line + r"[^\n]*\n", done.stderr),
          "%s: status %d, expected %d and one line" % (" ".join(args[1:]), done.returncode,
                                                       status), done.stderr)

for failure in failures:
    print("FAILED: " + failure, file=sys.stderr)
sys.exit(1 if failures else 0)
