#!/usr/bin/env python3
"""Runs the code blocks of README.md and docs/*.md as a reader would.

What runs is told by the fence's info string, its first word the language:

  ```cpp      compiled against the installed package (pkg-config nubelo_core nubelo_net,
              C++17, the build's sanitizer flags) and run; it must exit 0. A block with
              `int main` is the whole program; a block with NB_NODE_LIBRARY is a node
              library, built as a shared object and loaded by a small host that makes a
              node of every type it registers; any other block is the body of main, its
              #include lines put in front.
  ```sh       every line is a command for bash (a line ending in \\ goes on on the next;
              lines that are empty or only a comment are skipped); each must exit 0.
  ```console  the commands are the lines after "$ "; the lines below a command are its
              output and are not compared. A command may fail (the block shows what the
              user sees) but must end by itself and must not crash.
  ```python   run by the build's Python interpreter; it must exit 0.
  ```text     not run: output, diagrams, fragments. So are ```json and ```cmake, which
              are pieces of a file, and ```dot.

A fence without a language, or with another one, is an error: say ```text when a block is
not meant to run. Words after the language change how it runs:

  ctrl-c      (sh, console) a command still running after a few seconds gets SIGINT, as
              from Ctrl-C, and must then end with status 0: for pipelines that run until
              interrupted.
  norun       not run: commands that build and test this tree themselves (make ...); CI
              runs those.

Every block runs in a fresh directory of its own that holds `examples` (the source
tree's) and `build/release` (the build under test), so that paths written from a clone's
root resolve; the commands of one block share it. Programs come from the build installed
into a scratch prefix: its bin/ first on PATH, PKG_CONFIG_PATH and PYTHONPATH at its
package files, NUBELO_PLUGIN_PATH at its node libraries, LD_LIBRARY_PATH unset; in a
sanitizer build, Python (its blocks, and shell lines that start it) gets the sanitizer's
runtime preloaded, as the module's own tests do. Every
command and program has a time bound. A failure names the file, the block's line and
the command, with the end of its output; all blocks run, then the test fails if any did.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

RUN = {"cpp", "sh", "console", "python"}
NOT_RUN = {"text", "json", "cmake", "dot"}
BOUND_S = 120  # any one command or program
CTRL_C_AFTER_S = 4  # a `ctrl-c` command runs this long before it is interrupted
AFTER_CTRL_C_S = 30  # and must have ended this long after
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak|Thread)Sanitizer|runtime error: |"
                              r"WARNING: ThreadSanitizer")

HOST = r"""
#include <iostream>
#include <nb/node_registry.hpp>
#include <nb/plugin.hpp>

int main(int argc, char** argv) {
    nb::NodeRegistry registry;
    nb::loadNodeLibrary(argv[argc - 1], registry);
    if (registry.factories().empty()) {
        std::cerr << "the node library registered no node type\n";
        return 1;
    }
    for (const auto& type : registry.factories()) {
        registry.createNodeInstance(type.first);
        std::cout << "made a node of type " << type.first << "\n";
    }
    return 0;
}
"""


@dataclass
class Block:
    file: str  # relative to the source tree
    line: int  # of the opening fence, 1-based
    language: str
    words: list
    text: str

    def where(self):
        return f"{self.file}:{self.line}: ```{' '.join([self.language] + self.words)}"


@dataclass
class Context:
    source: Path
    build: Path
    prefix: Path
    cxx: str
    sanitize: str
    python: str
    env: dict
    python_env: dict
    failures: list = field(default_factory=list)


def blocks_of(path: Path, name: str):
    """The fenced blocks of one Markdown file (fences may be indented, as in lists)."""
    lines = path.read_text(encoding="utf-8").split("\n")
    i = 0
    while i < len(lines):
        opening = re.match(r"^( *)(```+)(.*)$", lines[i])
        if not opening:
            i += 1
            continue
        indent, fence, info = len(opening.group(1)), opening.group(2), opening.group(3).split()
        body = []
        j = i + 1
        while j < len(lines) and not re.match(r"^ *" + fence + r"\s*$", lines[j]):
            body.append(lines[j][indent:] if lines[j][:indent].strip() == "" else lines[j])
            j += 1
        yield Block(name, i + 1, info[0] if info else "", info[1:], "\n".join(body) + "\n")
        i = j + 1


def tail(text, lines=30):
    return "\n".join(text.rstrip().split("\n")[-lines:])


def fail(ctx, block, what, output=""):
    message = f"FAIL {block.where()}: {what}"
    if output.strip():
        message += "\n    " + tail(output).replace("\n", "\n    ")
    print(message, flush=True)
    ctx.failures.append(message)


RUNNING = []  # the command running now, ended with this script


def end_running(signum, _frame):
    for process in RUNNING:
        os.killpg(process.pid, signal.SIGKILL)
    sys.exit(128 + signum)


def run_bounded(command, cwd, env, ctrl_c=False, shell=False):
    """(status or None when it had to be killed, output, interrupted) of one command."""
    process = subprocess.Popen(command, cwd=cwd, env=env, shell=shell, executable="/bin/bash"
                               if shell else None, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                               start_new_session=True, text=True, errors="replace")
    RUNNING[:] = [process]
    try:
        return wait_bounded(process, ctrl_c)
    finally:
        RUNNING.clear()


def wait_bounded(process, ctrl_c):
    interrupted = False
    try:
        out, _ = process.communicate(timeout=CTRL_C_AFTER_S if ctrl_c else BOUND_S)
    except subprocess.TimeoutExpired:
        if not ctrl_c:
            os.killpg(process.pid, signal.SIGKILL)
            out, _ = process.communicate()
            return None, out + f"\n(killed: still running after {BOUND_S} s)", False
        interrupted = True
        os.killpg(process.pid, signal.SIGINT)
        try:
            out, _ = process.communicate(timeout=AFTER_CTRL_C_S)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            out, _ = process.communicate()
            return None, out + f"\n(killed: still running {AFTER_CTRL_C_S} s after SIGINT)", True
    return process.returncode, out, interrupted


def workdir(ctx):
    """A fresh directory that looks like a clone's root to relative paths."""
    d = Path(tempfile.mkdtemp(prefix="block-", dir=ctx.prefix.parent))
    (d / "examples").symlink_to(ctx.source / "examples")
    (d / "build").mkdir()
    (d / "build" / "release").symlink_to(ctx.build)
    return d


def shell_commands(block):
    """(command, line number) of an sh or console block."""
    commands = []
    pending, start = "", None
    for offset, line in enumerate(block.text.split("\n")):
        number = block.line + 1 + offset
        if block.language == "console":
            if pending == "" and not line.startswith("$ "):
                continue
            if pending == "":
                line = line[2:]
        stripped = line.strip()
        if pending == "" and (stripped == "" or stripped.startswith("#")):
            continue
        if start is None:
            start = number
        if stripped.endswith("\\"):
            pending += line.rstrip()[:-1] + " "
            continue
        commands.append((pending + line, start))
        pending, start = "", None
    return commands


def run_shell(ctx, block):
    cwd = workdir(ctx)
    ctrl_c = "ctrl-c" in block.words
    for command, number in shell_commands(block):
        if "python" in command and not ctx.python:
            print(f"skip {block.file}:{number}: no Python module in this build", flush=True)
            continue
        env = ctx.env
        if "python" in command:
            # The runtime preloaded into what the shell starts, not into the shell itself:
            # an uninstrumented shell does not start under ThreadSanitizer's.
            env = dict(ctx.python_env, NB_DOC_PRELOAD=ctx.python_env.get("LD_PRELOAD", ""))
            env.pop("LD_PRELOAD", None)
            line = 'export LD_PRELOAD="$NB_DOC_PRELOAD"; ' + command
        else:
            line = command
        status, out, interrupted = run_bounded(line, cwd, env, ctrl_c=ctrl_c, shell=True)
        label = f"line {number} `{command.strip()}`"
        after = " after SIGINT" if interrupted else ""
        if status is None:
            fail(ctx, block, f"{label}: did not end", out)
        elif SANITIZER_REPORT.search(out):
            fail(ctx, block, f"{label}: sanitizer report{after}", out)
        elif block.language == "console" and not interrupted and (status < 0 or status >= 128):
            fail(ctx, block, f"{label}: crashed (status {status})", out)
        elif block.language == "console" and not interrupted:
            print(f"ok   {block.file}:{number}: {command.strip()} (status {status})", flush=True)
        elif status != 0:
            fail(ctx, block, f"{label}: exit status {status}{after}", out)
        else:
            print(f"ok   {block.file}:{number}: {command.strip()}{after}", flush=True)


def compile_flags(ctx):
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "nubelo_core", "nubelo_net"],
                           env=ctx.env, capture_output=True, text=True, check=True).stdout
    libdir = subprocess.run(["pkg-config", "--variable=libdir", "nubelo_core"], env=ctx.env,
                            capture_output=True, text=True, check=True).stdout.strip()
    sanitize = [f"-fsanitize={ctx.sanitize}"] if ctx.sanitize else []
    return sanitize, flags.split() + [f"-Wl,-rpath,{libdir}"]


def as_program(text):
    if re.search(r"\bint\s+main\s*\(", text):
        return text
    includes = [line for line in text.split("\n") if line.startswith("#include")]
    body = [line for line in text.split("\n") if not line.startswith("#include")]
    return "\n".join(includes) + "\n\nint main() {\n" + "\n".join(body) + "\n}\n"


def run_cpp(ctx, block):
    cwd = workdir(ctx)
    sanitize, flags = compile_flags(ctx)
    library = "NB_NODE_LIBRARY" in block.text
    source = cwd / "block.cpp"
    source.write_text(block.text if library else as_program(block.text))
    target = cwd / ("libblock.so" if library else "block")
    shared = ["-shared", "-fPIC"] if library else []
    status, out, _ = run_bounded([ctx.cxx, "-std=c++17", *sanitize, *shared, str(source), *flags,
                                  "-o", str(target)], cwd, ctx.env)
    if status != 0:
        fail(ctx, block, "does not compile", out)
        return
    program = [str(target)]
    if library:
        (cwd / "host.cpp").write_text(HOST)
        status, out, _ = run_bounded([ctx.cxx, "-std=c++17", *sanitize, str(cwd / "host.cpp"),
                                      *flags, "-o", str(cwd / "host")], cwd, ctx.env)
        if status != 0:
            fail(ctx, block, "the host that loads it does not compile", out)
            return
        program = [str(cwd / "host"), str(target)]
    status, out, _ = run_bounded(program, cwd, ctx.env)
    if status != 0 or SANITIZER_REPORT.search(out):
        fail(ctx, block, f"the program exits with status {status}", out)
    else:
        print(f"ok   {block.where()}", flush=True)


def run_python(ctx, block):
    cwd = workdir(ctx)
    (cwd / "block.py").write_text(block.text)
    status, out, _ = run_bounded([ctx.python, "block.py"], cwd, ctx.python_env)
    if status != 0 or SANITIZER_REPORT.search(out):
        fail(ctx, block, f"exits with status {status}", out)
    else:
        print(f"ok   {block.where()}", flush=True)


def environments(args, prefix):
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    env["PATH"] = f"{prefix / 'bin'}:{env.get('PATH', '/usr/bin:/bin')}"
    pc = sorted(prefix.glob("**/pkgconfig/nubelo_core.pc"))
    env["PKG_CONFIG_PATH"] = str(pc[0].parent) if pc else ""
    plugins = sorted(prefix.glob("**/nubelo/plugins"))
    env["NUBELO_PLUGIN_PATH"] = str(plugins[0]) if plugins else ""
    packages = sorted(p.parent.parent for p in prefix.glob("**/nubelo/__init__.py"))
    env["PYTHONPATH"] = str(packages[0]) if packages else ""
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    # An instrumented module in an interpreter that is not: its runtime goes first, and
    # the interpreter's own allocations, kept until exit, are no leaks.
    python_env = dict(env)
    runtimes = {"address": "libasan.so", "undefined": "libubsan.so", "thread": "libtsan.so"}
    preload = []
    for name in filter(None, args.sanitize.split(",")):
        if name in runtimes:
            preload.append(subprocess.run([args.cxx, f"-print-file-name={runtimes[name]}"],
                                          capture_output=True, text=True).stdout.strip())
    if preload:
        python_env["LD_PRELOAD"] = " ".join(preload)
        python_env["ASAN_OPTIONS"] = "detect_leaks=0"
    return env, python_env


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--source", required=True, type=Path)
    parser.add_argument("--build", required=True, type=Path)
    parser.add_argument("--work", required=True, type=Path)
    parser.add_argument("--cxx", default="c++")
    parser.add_argument("--sanitize", default="", help="as for -fsanitize=, comma separated")
    parser.add_argument("--python", default="",
                        help="the interpreter for Python; without it Python is skipped")
    parser.add_argument("files", nargs="*", help="Markdown files, relative to --source "
                        "(default: README.md and docs/*.md)")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, end_running)
    signal.signal(signal.SIGINT, end_running)

    shutil.rmtree(args.work, ignore_errors=True)
    prefix = args.work / "prefix"
    prefix.mkdir(parents=True)
    subprocess.run(["cmake", "--install", str(args.build), "--prefix", str(prefix)], check=True,
                   stdout=subprocess.DEVNULL)
    env, python_env = environments(args, prefix)
    ctx = Context(args.source.resolve(), args.build.resolve(), prefix, args.cxx, args.sanitize,
                  args.python, env, python_env)

    names = args.files or ["README.md"] + sorted(
        str(p.relative_to(args.source)) for p in (args.source / "docs").glob("*.md"))
    for name in names:
        for block in blocks_of(args.source / name, name):
            if block.language in NOT_RUN or "norun" in block.words:
                continue
            if block.language not in RUN:
                fail(ctx, block, "a fence needs a language: ```text when it is not meant to run,"
                     f" else one of {', '.join(sorted(RUN))}")
            elif block.language == "cpp":
                run_cpp(ctx, block)
            elif block.language == "python":
                if ctx.python:
                    run_python(ctx, block)
                else:
                    print(f"skip {block.where()}: no Python module in this build", flush=True)
            else:
                run_shell(ctx, block)

    if ctx.failures:
        print(f"\n{len(ctx.failures)} failed:\n" + "\n".join(f.split("\n")[0] for f in ctx.failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
