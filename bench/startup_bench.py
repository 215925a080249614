#!/usr/bin/env python3
"""Time from exec to ready of the real pylo binary against a bare listener.

Starts each side again and again, the sides interleaved and their order
rotating by one per round, and measures the wall time from just before the
process is spawned to its READY=1 on $NOTIFY_SOCKET (a socket of this
script's own, as the service manager's would be): the daemon sends it once
its UDP sockets and its API listen. Sides:

  bare      bench/StartupBare.cpp: binds UDP 6831 and listens on TCP 6832,
            both families, then READY=1; the floor;
  pylo      the shipped configuration (config/config.json; its folders on
            fresh tmpfs), the two API metadata files in place;
  nogrpc    the same with "/otlpGrpc/port" 0 (no OTLP/gRPC door);
  base      another pylo binary (--baseline), configured as pylo: a build
            before a change, measured in the same run as the one after.

Prints min / median / max of each side's wall time, of its CPU time by then
(/proc/<pid>/task/*/schedstat), and of the per-round ratio of each daemon
side to the bare one. Run by hand as root; never part of the tests. Pin it
with taskset to keep other load off (the children inherit the mask).

It mounts over /etc/morvex-pylo, /usr/lib/morvex-pylo/metadata and the
configuration's folders, so it starts itself again in network and mount
namespaces of its own (tests/e2e/netns-run.sh) and refuses to mount when it
is not in them.

Usage: taskset -c 6,7 bench/startup_bench.py --pylo build/release/pylo \\
           --bare build/release/bench/startup_bare \\
           --metadata build/release/metadata [--rounds 21] [--sides bare,pylo,nogrpc]
           [--baseline OTHER_PYLO] [--wrap "strace -f -tt -o /tmp/trace"]
"""

import argparse
import json
import os
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from startup_time import (CONFIG_DIR, FILES, INNER, METADATA_DIR, cpu_seconds,  # noqa: E402
                          fresh_dir, in_own_namespaces, run, start_again_in_own_namespaces,
                          stop, summary)

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIDES = ("bare", "pylo", "nogrpc", "base")
START_TIMEOUT = 30.0  # seconds until READY=1, per start
STOP_TIMEOUT = 20.0


def cpu_by_thread(pid):
    """(CPU seconds, minor page faults) of the process's live threads by
    thread name: on a virtual machine each fault costs microseconds, so a
    start's faults are much of its CPU."""
    by_name = {}
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                name = f.read().strip()
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                seconds = int(f.read().split()[0]) / 1e9
            with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                # After the name's closing parenthesis, minflt is the eighth field.
                faults = int(f.read().rsplit(")", 1)[1].split()[7])
            cpu, minflt = by_name.get(name, (0, 0))
            by_name[name] = (cpu + seconds, minflt + faults)
    except OSError:
        pass
    return by_name


def start_once(argv, notify, log, threads=None):
    """(wall seconds, CPU seconds) from spawn to READY=1; threads, when
    given, gets each thread name's CPU seconds by then appended."""
    env = dict(os.environ, NOTIFY_SOCKET=notify.getsockname())
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env)
    wall = cpu = None
    deadline = start + START_TIMEOUT
    try:
        while wall is None:
            left = deadline - time.perf_counter()
            if left <= 0 or not select.select([notify], [], [], left)[0]:
                raise RuntimeError("no READY=1 from %s within %.0f s (status %s)" %
                                   (argv[0], START_TIMEOUT, proc.poll()))
            message = notify.recv(4096)
            if b"READY=1" in message.split(b"\n"):
                wall = time.perf_counter() - start
                cpu = cpu_seconds(proc.pid)
                if threads is not None:
                    for name, figures in cpu_by_thread(proc.pid).items():
                        threads.setdefault(name, []).append(figures)
    finally:
        stop(proc, STOP_TIMEOUT)
    # What came after READY=1 (STOPPING=1) is not the next start's.
    while select.select([notify], [], [], 0)[0]:
        notify.recv(4096)
    return wall, cpu


def measure(args):
    if not in_own_namespaces():
        sys.exit("not in network and mount namespaces of its own; refusing to mount")
    pylo = os.path.abspath(args.pylo)
    bare = os.path.abspath(args.bare)
    sources = [os.path.join(os.path.abspath(args.metadata), name) for name in FILES]
    for path in [pylo, bare] + sources:
        if not os.path.exists(path):
            sys.exit("missing: %s" % path)
    scratch = tempfile.mkdtemp(prefix="pylo-startup-")
    try:
        run("mount", "-t", "tmpfs", "tmpfs", scratch)
        measure_in(pylo, bare, sources, scratch, args)
    finally:
        subprocess.run(["umount", "-l", scratch], stderr=subprocess.DEVNULL)
        os.rmdir(scratch)


def measure_in(pylo, bare, sources, scratch, args):
    overlaid = []
    with open(os.path.join(TOP, "config", "config.json")) as f:
        shipped = json.load(f)
    fresh_dir(CONFIG_DIR, scratch, overlaid)
    fresh_dir(METADATA_DIR, scratch, overlaid)
    for source in sources:
        shutil.copyfile(source, os.path.join(METADATA_DIR, os.path.basename(source)))
    # The shipped folders, empty, on tmpfs: what a fresh install starts with.
    for path in (shipped["fileLog"]["directory"], shipped["spanCapture"]["directory"]):
        fresh_dir(path, scratch, overlaid)

    def configure(side):
        # Each start finds the capture folder empty, as the first did.
        capture = shipped["spanCapture"]["directory"]
        for name in os.listdir(capture):
            os.remove(os.path.join(capture, name))
        config = json.loads(json.dumps(shipped))
        if side == "nogrpc":
            config["otlpGrpc"] = {"port": 0}
        with open(os.path.join(CONFIG_DIR, "config.json"), "w") as f:
            json.dump(config, f, indent=2)

    wrap = args.wrap.split() if args.wrap else []
    argv = {"bare": [bare], "pylo": wrap + [pylo], "nogrpc": wrap + [pylo],
            "base": wrap + [os.path.abspath(args.baseline or pylo)]}
    sides = args.sides
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(os.path.join(scratch, "notify"))
    log_path = os.path.join(scratch, "output")
    walls = {side: [] for side in sides}
    cpus = {side: [] for side in sides}
    ratios = {side: [] for side in sides if side != "bare"}
    changed = []  # pylo / base
    threads = {}  # the pylo side's (CPU, faults) by thread name at READY=1
    with open(log_path, "w") as log:
        try:
            for side in sides:  # one start each, unmeasured
                configure(side)
                start_once(argv[side], notify, log)
            for round_ in range(args.rounds):
                order = sides[round_ % len(sides):] + sides[:round_ % len(sides)]
                this = {}
                for side in order:
                    configure(side)
                    wall, cpu = start_once(argv[side], notify, log,
                                           threads if side == "pylo" else None)
                    walls[side].append(wall)
                    cpus[side].append(cpu)
                    this[side] = wall
                if "bare" in this:
                    for side in ratios:
                        ratios[side].append(this[side] / this["bare"])
                if "base" in this and "pylo" in this:
                    changed.append(this["pylo"] / this["base"])
        except RuntimeError as error:
            log.flush()
            with open(log_path) as f:
                sys.stderr.write(f.read()[-4000:])
            sys.exit(str(error))
    if args.keep_log:
        # The daemon's own log lines (times to the millisecond), for a trace.
        shutil.copytree(shipped["fileLog"]["directory"], args.keep_log, dirs_exist_ok=True)
    print("exec to READY=1, %d rounds           min    median       max" % args.rounds)
    for side in sides:
        print("%-8s wall (ms)            %9.1f %9.1f %9.1f" %
              ((side,) + tuple(v * 1e3 for v in summary(walls[side]))))
        print("%-8s CPU by then (ms)     %9.1f %9.1f %9.1f" %
              ((side,) + tuple(v * 1e3 for v in summary(cpus[side]))))
    for side, values in ratios.items():
        if values:
            print("%-8s / bare wall          %9.2f %9.2f %9.2f" % ((side,) + summary(values)))
    if changed:
        print("pylo     / base wall          %9.2f %9.2f %9.2f" % summary(changed))
    if threads:
        print("pylo CPU and minor faults by READY=1, by thread (medians over its starts)")
        def median(values, i):
            return statistics.median(v[i] for v in values)
        for name, values in sorted(threads.items(), key=lambda item: -median(item[1], 0)):
            print("  %-16s %7.1f ms %6d faults  (%d starts)" %
                  (name, 1e3 * median(values, 0), median(values, 1), len(values)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pylo", required=True, help="the release pylo binary")
    parser.add_argument("--bare", required=True, help="the startup_bare binary")
    parser.add_argument("--metadata", required=True,
                        help="the folder holding the two generated metadata files")
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--baseline", default="",
                        help="another pylo binary, the side base (added to the default sides)")
    parser.add_argument("--sides", default="",
                        help="which of %s to start, comma-separated" % ",".join(SIDES))
    parser.add_argument("--wrap", default="",
                        help="a command line the daemon is started under (strace, perf "
                        "record), for tracing where its time goes; not for figures")
    parser.add_argument("--keep-log", default="",
                        help="a folder to copy the daemon's log files to at the end")
    parser.add_argument(INNER, action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    if not args.sides:
        args.sides = ",".join(SIDES if args.baseline else SIDES[:-1])
    args.sides = [side for side in args.sides.split(",") if side]
    if not args.sides or any(side not in SIDES for side in args.sides):
        parser.error("--sides takes some of %s" % ",".join(SIDES))
    if not args.in_own_namespaces:
        start_again_in_own_namespaces(__file__)
    measure(args)


if __name__ == "__main__":
    main()
