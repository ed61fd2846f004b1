#!/usr/bin/env python3
"""Recordings through the installed-style programs, read back with clients we did not write.

Records the example's frames with nubelo-launch, checks the file's tables against those
docs/recording.md gives (with Debian's sqlite3 program) and its rows with Python's sqlite3
module, runs nubelo-record info on it and on a file that is not a recording, and plays it
into a second recorder, which must end by itself and hold the same bytes.

Usage: record_tools.py NUBELO_LAUNCH NUBELO_RECORD DOCS_RECORDING_MD WORK_DIR
"""
import pathlib
import re
import shutil
import sqlite3
import struct
import subprocess
import sys

LIMIT = 120  # seconds any program may take, a bound that only a hang reaches


def run(*args, cwd):
    return subprocess.run(list(args), cwd=cwd, capture_output=True, text=True, timeout=LIMIT)


def expect(condition, what, detail=""):
    if not condition:
        print(f"FAIL: {what}\n{detail}", flush=True)
        sys.exit(1)


def documented_schema(markdown):
    text = pathlib.Path(markdown).read_text()
    blocks = re.findall(r"```text\n(.*?)```", text, re.S)
    schema = [b for b in blocks if b.startswith("CREATE TABLE recording")]
    expect(len(schema) == 1, "docs/recording.md gives the tables once")
    return schema[0]


def normalised(sql):
    return re.sub(r"\s+", " ", sql.replace("(", " ( ").replace(")", " ) ")).strip()


def main():
    launch, record, docs, work = sys.argv[1:5]
    work = pathlib.Path(work)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)

    done = run(launch, "src=pipeline.FrameSource rate=50 width=64 height=48 ! "
               "rec=record.Recorder path=run.db3 batch=8", "--duration", "1", "-q", cwd=work)
    expect(done.returncode == 0, "the recording line exits 0", done.stderr)

    schema = run("sqlite3", "run.db3", ".schema", cwd=work)
    expect(schema.returncode == 0, "sqlite3 reads the file", schema.stderr)
    expect(normalised(schema.stdout) == normalised(documented_schema(docs)),
           "the tables are those docs/recording.md gives", schema.stdout)
    check = run("sqlite3", "run.db3", "PRAGMA integrity_check", cwd=work)
    expect(check.stdout.strip() == "ok", "PRAGMA integrity_check", check.stdout + check.stderr)

    db = sqlite3.connect(work / "run.db3")
    fmt, start_ns, end_ns = db.execute("SELECT format, start_ns, end_ns FROM recording").fetchone()
    expect(fmt == 1 and start_ns <= end_ns, "the recording row", (fmt, start_ns, end_ns))
    streams = db.execute("SELECT id, name, type, codec_version, node FROM streams").fetchall()
    expect(streams == [(1, "frame", "pipeline::Frame", 1, "src.frames")], "the stream row", streams)
    rows = db.execute("SELECT time_ns, sequence, data FROM messages ORDER BY id").fetchall()
    expect(len(rows) > 5, "frames were recorded", len(rows))
    last_index = None
    for n, (time_ns, sequence, data) in enumerate(rows):
        index, _stamp, width, height = struct.unpack_from("<Qqii", data)
        expect(sequence == n and (width, height) == (64, 48) and len(data) == 48 + 64 * 48,
               "each row is the next frame with its bytes", (n, sequence, width, height, len(data)))
        expect(last_index is None or index == last_index + 1, "frames in order", (index, last_index))
        expect(start_ns <= time_ns <= end_ns, "time stamps within the recording", time_ns)
        last_index = index
    expect(all(a[0] <= b[0] for a, b in zip(rows, rows[1:])), "time stamps never go back")
    db.close()

    info = run(record, "info", "run.db3", cwd=work)
    expect(info.returncode == 0, "nubelo-record info exits 0", info.stderr)
    expect(re.search(rf"^frame +pipeline::Frame +1 +{len(rows)} ", info.stdout, re.M) is not None,
           "the summary lists the stream with its count", info.stdout)
    (work / "notes.txt").write_text("hello\n")
    for bad in ("notes.txt", "missing.db3"):
        refused = run(record, "info", bad, cwd=work)
        expect(refused.returncode == 2 and refused.stdout == "" and
               refused.stderr.count("\n") == 1 and refused.stderr.startswith("nubelo-record: " + bad),
               f"nubelo-record info {bad}: status 2 and one line", refused.stderr)

    # Played as fast as it goes into a second recorder: the line ends with the recording.
    copy = run(launch, "play=record.Player path=run.db3 rate=0 ! rec=record.Recorder path=copy.db3",
               "-q", cwd=work)
    expect(copy.returncode == 0, "the replay ends by itself", copy.stderr)
    original = sqlite3.connect(work / "run.db3")
    again = sqlite3.connect(work / "copy.db3")
    query = "SELECT data FROM messages ORDER BY id"
    expect(original.execute(query).fetchall() == again.execute(query).fetchall(),
           "the copy holds the same bytes in the same order")
    print("ok", flush=True)


if __name__ == "__main__":
    main()
