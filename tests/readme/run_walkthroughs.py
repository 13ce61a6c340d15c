#!/usr/bin/env python3
"""Runs the walkthroughs of README.md the way a person types them.

A walkthrough is a ```sh block of README.md whose opening fence comes right
after a line that holds only the marker

    <!-- walkthrough -->

(any README section may use it). Each marked block is typed, exactly as
printed, into an interactive bash inside a pseudo-terminal, as if pasted
into a terminal: job control is on, so a program started in the background
that reads the terminal is stopped (SIGTTIN) and a foreground program that
reads it waits, just as for a reader. The shell starts in a copy of the
source tree made of symbolic links, in which build/default is the build
under test, with HOME and TMPDIR in a private folder and
DBUS_SESSION_BUS_ADDRESS naming a private bus that this runner starts and
stops (a walkthrough may start its own).

A walkthrough passes when every command it types succeeds (an ERR trap
reports the first that does not), no job is stopped, the shell comes back
to its prompt and exits within the time limit, and nothing it started is
still running a few seconds later. Whatever is left is killed, by process
id: every process of the terminal's session, and the private bus.

Usage: run_walkthroughs.py --source DIR --build DIR [--readme FILE]
                           [--timeout SECONDS] [--verbose]
"""

import argparse
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

MARKER = "<!-- walkthrough -->"
# Printed only when the typed text runs: the echo of the typed line shows
# the expressions, not their values.
FAILED = "walkthrough-failed"
TRAP = "trap 'echo \"walk\"\"through-failed: status $? from: $BASH_COMMAND\"' ERR"
END = "echo \"walkthrough-$((6 * 7))-end\""
END_PRINTED = "walkthrough-42-end"
STOPPED = re.compile(r"^\[\d+\][+-]?\s+Stopped", re.MULTILINE)


def walkthroughs(readme):
    """(line number, text) of each marked ```sh block."""
    lines = open(readme, encoding="utf-8").read().split("\n")
    found = []
    for i, line in enumerate(lines):
        if line.strip() != MARKER or i + 1 >= len(lines):
            continue
        if lines[i + 1].strip() != "```sh":
            raise SystemExit(f"{readme}:{i + 1}: {MARKER} must be followed by a ```sh block")
        body = []
        for j in range(i + 2, len(lines)):
            if lines[j].strip() == "```":
                break
            body.append(lines[j])
        else:
            raise SystemExit(f"{readme}:{i + 2}: the block never ends")
        found.append((i + 3, "\n".join(body) + "\n"))
    return found


def mirror(source, build, into):
    """A folder whose entries link to the source tree, with build/default."""
    for entry in os.listdir(source):
        if entry in ("build", ".git"):
            continue
        os.symlink(os.path.join(os.path.abspath(source), entry), os.path.join(into, entry))
    os.mkdir(os.path.join(into, "build"))
    os.symlink(os.path.abspath(build), os.path.join(into, "build", "default"))


def start_bus(source, folder):
    daemon = shutil.which("dbus-daemon")
    if daemon is None:
        return None, None
    config = os.path.join(source, "tests", "wrapper", "dbus", "session.conf")
    bus = subprocess.Popen(
        [daemon, "--config-file=" + config, "--address=unix:path=" + os.path.join(folder, "bus"),
         "--nofork", "--print-address"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = bus.stdout.readline().strip()
    return bus, address


def session_processes(sid):
    """Process ids of the session `sid`, from /proc."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # After the command: state, ppid, pgrp, session.
        if int(fields[3]) == sid and fields[0] != "Z":
            found.append(int(entry))
    return found


def run(text, workspace, env, timeout):
    """Types `text` into an interactive bash; (problems, transcript)."""
    pid, master = pty.fork()
    if pid == 0:
        os.chdir(workspace)
        os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"], env)
    typed = TRAP + "\n" + text + END + "\nexit\n"
    transcript = b""
    problems = []
    deadline = time.monotonic() + timeout
    pending = typed.encode()
    exited = False
    status = None
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            problems.append(f"not done within {timeout} s (a command waits, or is stopped)")
            break
        writable = [master] if pending else []
        ready, can_write, _ = select.select([master], writable, [], min(left, 0.2))
        if can_write:
            n = os.write(master, pending[:512])
            pending = pending[n:]
        drained = not ready
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                chunk = b""
            transcript += chunk
            if not chunk:
                # Nobody has the terminal open any more.
                drained = True
                time.sleep(0.05)
        # The shell may be gone while what it left running keeps the
        # terminal open.
        if status is None:
            done, wait_status = os.waitpid(pid, os.WNOHANG)
            if done == pid:
                status = wait_status
        if status is not None and drained:
            exited = True
            break
    output = transcript.decode("utf-8", "replace")
    if FAILED in output:
        line = output[output.index(FAILED):].split("\n", 1)[0].strip()
        problems.append(line)
    if STOPPED.search(output):
        problems.append("a job was stopped")
    if exited and END_PRINTED not in output:
        problems.append("the shell ended before the walkthrough did")
    # What the walkthrough started has a few seconds to end by itself.
    grace = time.monotonic() + 5
    left = [p for p in session_processes(pid) if p != pid]
    while left and time.monotonic() < grace:
        time.sleep(0.1)
        left = [p for p in session_processes(pid) if p != pid]
    if left and exited:
        names = []
        for p in left:
            try:
                names.append(open(f"/proc/{p}/comm").read().strip() + f" ({p})")
            except OSError:
                pass
        if names:
            problems.append("still running after the walkthrough: " + ", ".join(names))
    for p in session_processes(pid):
        try:
            os.kill(p, signal.SIGKILL)
        except OSError:
            pass
    if status is None:
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass
    os.close(master)
    return problems, output


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True, help="the build folder (holding bin/)")
    parser.add_argument("--readme")
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    readme = args.readme or os.path.join(args.source, "README.md")
    blocks = walkthroughs(readme)
    if not blocks:
        print(f"no {MARKER} block in {readme}", file=sys.stderr)
        return 1
    failures = 0
    with tempfile.TemporaryDirectory(prefix="plexor-walkthrough-") as folder:
        workspace = os.path.join(folder, "tree")
        os.mkdir(workspace)
        mirror(args.source, args.build, workspace)
        for sub in ("home", "tmp", "run"):
            os.mkdir(os.path.join(folder, sub), 0o700)
        bus, address = start_bus(args.source, folder)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("DBUS_", "TARVIK_", "BASH_FUNC_"))}
        env.update(HOME=os.path.join(folder, "home"), TMPDIR=os.path.join(folder, "tmp"),
                   XDG_RUNTIME_DIR=os.path.join(folder, "run"), PS1="$ ", TERM="xterm",
                   HISTFILE="/dev/null")
        if address:
            env["DBUS_SESSION_BUS_ADDRESS"] = address
        try:
            for line, text in blocks:
                problems, output = run(text, workspace, env, args.timeout)
                where = f"{readme}:{line}"
                if problems:
                    failures += 1
                    print(f"FAIL {where}: " + "; ".join(problems))
                    print(output)
                else:
                    print(f"ok   {where}")
                    if args.verbose:
                        print(output)
        finally:
            if bus is not None:
                bus.terminate()
                try:
                    bus.wait(10)
                except subprocess.TimeoutExpired:
                    bus.kill()
                    bus.wait()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
