#!/usr/bin/python3
"""Runs a command under the system call filter of a systemd unit, as systemd
would before it executes the unit's command: reads the unit's
SystemCallFilter= lines (in order: the first decides between an allow list
and a deny list, a later "~" line takes names out of an allow list, a later
plain line puts them back), SystemCallErrorNumber= and UMask=, expands the
"@" groups with `systemd-analyze syscall-filter` (so the groups are those of
the systemd that would run the unit), loads the filter with libseccomp and
executes the command.

    unit-seccomp.py UNIT -- COMMAND [ARGUMENT...]

For the package test only; it runs after the caller dropped to the unit's
user with no_new_privs set (libseccomp sets it too), as the filter forbids
changing credentials. Prints the filter it loads on standard error when
PYLO_SECCOMP_VERBOSE is set (its size).
"""
import errno
import os
import subprocess
import sys

import seccomp


def service_settings(path):
    """The [Service] section's assignments, in order, as (key, value)."""
    section = None
    settings = []
    for raw in open(path, encoding="utf-8"):
        line = raw.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1]
            continue
        if section == "Service" and "=" in line:
            key, value = line.split("=", 1)
            settings.append((key.strip(), value.strip()))
    return settings


def expand(name, seen=None):
    """The system calls a name stands for: itself, or a group's members."""
    if not name.startswith("@"):
        return {name}
    seen = set() if seen is None else seen
    if name in seen:
        return set()
    seen.add(name)
    listing = subprocess.run(["systemd-analyze", "syscall-filter", name], check=True,
                             capture_output=True, text=True).stdout
    calls = set()
    for line in listing.splitlines()[1:]:
        entry = line.strip()
        if entry and not entry.startswith("#"):
            calls |= expand(entry, seen)
    return calls


def names(value):
    """The names of one assignment, without a per-call errno suffix."""
    return {word.split(":", 1)[0] for word in value.split()}


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        sys.exit("usage: unit-seccomp.py UNIT -- COMMAND [ARGUMENT...]")
    unit, command = sys.argv[1], sys.argv[3:]

    allow_list = None  # None until the first assignment
    listed = set()
    error_number = None
    umask = None
    for key, value in service_settings(unit):
        if key == "SystemCallFilter":
            if not value:
                allow_list, listed = None, set()
                continue
            invert = value.startswith("~")
            calls = set()
            for name in names(value.lstrip("~")):
                calls |= expand(name)
            if allow_list is None:
                allow_list = not invert
                # An allow list always holds what a process needs to run at all.
                listed = expand("@default") if allow_list else set()
            if invert == allow_list:
                listed -= calls
            else:
                listed |= calls
        elif key == "SystemCallErrorNumber":
            error_number = getattr(errno, value) if not value.isdigit() else int(value)
        elif key == "UMask":
            umask = int(value, 8)
    if allow_list is None:
        sys.exit("unit-seccomp.py: %s has no SystemCallFilter=" % unit)

    refuse = seccomp.ERRNO(error_number) if error_number is not None else seccomp.KILL_PROCESS
    matched = seccomp.ALLOW if allow_list else refuse
    unmatched = refuse if allow_list else seccomp.ALLOW
    flt = seccomp.SyscallFilter(defaction=unmatched)
    loaded = []
    for call in sorted(listed):
        try:
            flt.add_rule(matched, call)
            loaded.append(call)
        except (RuntimeError, ValueError, OSError):
            pass  # not a system call of this architecture (chown32, say)
    if os.environ.pop("PYLO_SECCOMP_VERBOSE", None):
        print("unit-seccomp: %s list of %d calls, else %s" %
              ("allow" if allow_list else "deny", len(loaded),
               "errno %s" % error_number if error_number is not None else "kill"),
              file=sys.stderr)
    if umask is not None:
        os.umask(umask)
    flt.load()
    os.execvp(command[0], command)


if __name__ == "__main__":
    main()
