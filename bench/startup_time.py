#!/usr/bin/env python3
"""Time from start to listening of the real pylo binary.

Starts the given (release) pylo again and again, each time measuring the wall
time from just before the process is spawned to its line
"Listening on: [::]:6832", and the CPU time its threads have used by then
(from /proc/<pid>/task/*/schedstat). Two sides, interleaved and alternating
in order per round:

  metadata  the two API metadata files in the metadata directory, so all
            fifteen metadata services are bound over loaded containers;
  empty     an empty metadata directory (six warnings, nothing parsed).

Prints min / median / max of each side and of the per-round ratio
metadata / empty. Run by hand as root; never part of the tests.

It mounts over /etc/morvex-pylo and /usr/lib/morvex-pylo/metadata, so it
starts itself again in network and mount namespaces of its own
(tests/e2e/netns-run.sh) and refuses to mount when it is not in them. The
mounts are private to those namespaces and go with them.

Usage: bench/startup_time.py --pylo build/bench/app/pylo \\
           --metadata build/bench/metadata [--rounds 15]
"""

import argparse
import json
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CONFIG_DIR = "/etc/morvex-pylo"
METADATA_DIR = "/usr/lib/morvex-pylo/metadata"
FILES = ("pylo_api_metadata.json", "pylo_stats_api_metadata.json")
LISTENING = "Listening on: [::]:6832"
WARNING = "Error loading "
INNER = "--in-own-namespaces"
START_TIMEOUT = 30.0  # seconds until the line, per start
STOP_TIMEOUT = 10.0


def in_own_namespaces():
    for kind in ("mnt", "net"):
        own = os.readlink("/proc/self/ns/%s" % kind)
        try:
            caller = os.readlink("/proc/%d/ns/%s" % (os.getppid(), kind))
        except OSError:
            caller = ""
        if not own or own == caller:
            return False
    return True


def start_again_in_own_namespaces(script):
    """Runs the script again, with the same arguments and INNER, in network
    and mount namespaces of its own (tests/e2e/netns-run.sh)."""
    netns = os.path.join(TOP, "tests", "e2e", "netns-run.sh")
    os.execv("/bin/sh", ["sh", netns, sys.executable, os.path.abspath(script)] +
             sys.argv[1:] + [INNER])


def run(*argv):
    subprocess.run(argv, check=True)


def fresh_dir(path, scratch, overlaid):
    """An empty tmpfs at path; a missing path is made inside an overlay of its
    nearest existing parent first."""
    if not os.path.exists(path):
        parent = os.path.dirname(path)
        while not os.path.exists(parent):
            parent = os.path.dirname(parent)
        if parent not in overlaid:
            base = os.path.join(scratch, "overlay", str(len(overlaid)))
            os.makedirs(os.path.join(base, "upper"))
            os.makedirs(os.path.join(base, "work"))
            run("mount", "-t", "overlay", "overlay", "-o",
                "lowerdir=%s,upperdir=%s/upper,workdir=%s/work" % (parent, base, base), parent)
            overlaid.append(parent)
        os.makedirs(path, exist_ok=True)
    run("mount", "-t", "tmpfs", "tmpfs", path)


def cpu_seconds(pid):
    """CPU time of the process's live threads, in seconds."""
    total = 0
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
    except OSError:
        return float("nan")
    return total / 1e9


def start_once(pylo):
    """(wall seconds, CPU seconds, lines up to the listening line)."""
    start = time.perf_counter()
    proc = subprocess.Popen([pylo], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    lines, pending, wall, cpu = [], b"", None, None
    deadline = start + START_TIMEOUT
    try:
        while wall is None:
            left = deadline - time.perf_counter()
            if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
                raise RuntimeError("no %r within %.0f s" % (LISTENING, START_TIMEOUT))
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                raise RuntimeError("pylo ended before listening (status %s)" % proc.wait())
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                text = line.decode("utf-8", "replace")
                lines.append(text)
                if LISTENING in text and wall is None:
                    wall = time.perf_counter() - start
                    cpu = cpu_seconds(proc.pid)
    finally:
        stop(proc, STOP_TIMEOUT)
    return wall, cpu, lines


def stop(proc, timeout):
    """SIGINT, and SIGKILL when the process has not ended within timeout."""
    proc.send_signal(signal.SIGINT)
    try:
        proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()


def summary(values):
    return min(values), statistics.median(values), max(values)


def measure(args):
    if not in_own_namespaces():
        sys.exit("not in network and mount namespaces of its own; refusing to mount")
    pylo = os.path.abspath(args.pylo)
    sources = [os.path.join(os.path.abspath(args.metadata), name) for name in FILES]
    for path in [pylo] + sources:
        if not os.path.exists(path):
            sys.exit("missing: %s" % path)
    scratch = tempfile.mkdtemp(prefix="pylo-startup-")
    try:
        run("mount", "-t", "tmpfs", "tmpfs", scratch)
        measure_in(pylo, sources, scratch, args.rounds)
    finally:
        # The mounts go with the namespace; the folder itself is the host's.
        subprocess.run(["umount", "-l", scratch], stderr=subprocess.DEVNULL)
        os.rmdir(scratch)


def measure_in(pylo, sources, scratch, rounds):
    overlaid = []
    fresh_dir(CONFIG_DIR, scratch, overlaid)
    fresh_dir(METADATA_DIR, scratch, overlaid)
    capture = os.path.join(scratch, "capture")
    os.makedirs(capture)
    # The end-to-end harness's base configuration.
    config = {
        "bufferPool": {"size": 64},
        "logStats": {"intervalInSeconds": 3600},
        "spanCapture": {"directory": capture, "maxFileNum": 5, "maxFileSize": 1024 * 1024},
        "sornServices": {"enabled": True},
        "edgerelay": {"httpPort": "80"},
    }
    with open(os.path.join(CONFIG_DIR, "config.json"), "w") as f:
        json.dump(config, f, indent=2)

    def place(side):
        for source in sources:
            target = os.path.join(METADATA_DIR, os.path.basename(source))
            if side == "metadata":
                shutil.copyfile(source, target)
            elif os.path.exists(target):
                os.remove(target)

    sides = ("metadata", "empty")
    walls = {side: [] for side in sides}
    cpus = {side: [] for side in sides}
    ratios = []
    for side in sides:  # one start each, unmeasured, and a look at what it said
        place(side)
        _, _, lines = start_once(pylo)
        warnings = sum(WARNING in line for line in lines)
        print("%-8s %d lines to listening, %d metadata warnings" % (side, len(lines), warnings))
        if (side == "metadata") != (warnings == 0):
            print("\n".join(lines), file=sys.stderr)
            sys.exit("unexpected metadata warnings on the %s side" % side)
    for round_ in range(rounds):
        order = sides if round_ % 2 == 0 else sides[::-1]
        this = {}
        for side in order:
            place(side)
            wall, cpu, _ = start_once(pylo)
            walls[side].append(wall)
            cpus[side].append(cpu)
            this[side] = wall
        ratios.append(this["metadata"] / this["empty"])
    print("start to listening, %d rounds        min    median       max" % rounds)
    for side in sides:
        print("%-8s wall (ms)            %9.1f %9.1f %9.1f" %
              ((side,) + tuple(v * 1e3 for v in summary(walls[side]))))
        print("%-8s CPU by then (ms)     %9.1f %9.1f %9.1f" %
              ((side,) + tuple(v * 1e3 for v in summary(cpus[side]))))
    print("metadata / empty wall   %9.3f %9.3f %9.3f" % summary(ratios))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pylo", required=True, help="the release pylo binary")
    parser.add_argument("--metadata", required=True,
                        help="the folder holding the two generated metadata files")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument(INNER, action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    if not args.in_own_namespaces:
        start_again_in_own_namespaces(__file__)
    measure(args)


if __name__ == "__main__":
    main()
