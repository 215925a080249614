#!/usr/bin/python3
"""Runs a command under the system call filters of a systemd unit, as systemd
would before it executes the unit's command: reads the unit's
SystemCallFilter= lines (in order: the first decides between an allow list
and a deny list, a later "~" line takes names out of an allow list, a later
plain line puts them back), SystemCallErrorNumber= and UMask=, expands the
"@" groups with `systemd-analyze syscall-filter` (so the groups are those of
the systemd that would run the unit), loads the filter with libseccomp and
executes the command. The settings systemd enforces with filters of their
own are loaded too, as systemd words them: RestrictAddressFamilies= (an
allow list), MemoryDenyWriteExecute=, RestrictNamespaces=yes,
RestrictRealtime= and LockPersonality=. The filters keep to the native
architecture, as SystemCallArchitectures=native does.

    unit-seccomp.py UNIT -- COMMAND [ARGUMENT...]

For the package test only; it runs after the caller dropped to the unit's
user with no_new_privs set (libseccomp sets it too), as the filter forbids
changing credentials. Prints the filter it loads on standard error when
PYLO_SECCOMP_VERBOSE is set (its size).
"""
import errno
import os
import socket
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


AF_MAX = 46  # PF_MAX of Linux 6
PROT_WRITE, PROT_EXEC = 0x2, 0x4
SHM_EXEC = 0o100000
CLONE_NEW = 0x7E020080  # every CLONE_NEW* flag, CLONE_NEWTIME included
SCHED_REALTIME = (1, 2, 6)  # SCHED_FIFO, SCHED_RR, SCHED_DEADLINE
PER_LINUX = 0


def extra_filters(settings):
    """The filters of the settings besides SystemCallFilter=: each refuses
    what its setting forbids and lets the rest through (the kernel applies
    every loaded filter; the strictest answer wins)."""
    filters = []
    value = dict(settings)
    families = value.get("RestrictAddressFamilies", "")
    if families:
        if families.startswith("~"):
            sys.exit("unit-seccomp.py: a deny list of address families is not emulated")
        allowed = {getattr(socket, name) for name in families.split()}
        flt = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
        for family in range(AF_MAX):
            if family not in allowed:
                flt.add_rule(seccomp.ERRNO(errno.EAFNOSUPPORT), "socket",
                             seccomp.Arg(0, seccomp.EQ, family))
        flt.add_rule(seccomp.ERRNO(errno.EAFNOSUPPORT), "socket",
                     seccomp.Arg(0, seccomp.GE, AF_MAX))
        filters.append(flt)
    if value.get("MemoryDenyWriteExecute") == "yes":
        flt = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
        both = PROT_WRITE | PROT_EXEC
        flt.add_rule(seccomp.ERRNO(errno.EPERM), "mmap", seccomp.Arg(2, seccomp.MASKED_EQ, both, both))
        for call in ("mprotect", "pkey_mprotect"):
            flt.add_rule(seccomp.ERRNO(errno.EPERM), call,
                         seccomp.Arg(2, seccomp.MASKED_EQ, PROT_EXEC, PROT_EXEC))
        flt.add_rule(seccomp.ERRNO(errno.EPERM), "shmat",
                     seccomp.Arg(2, seccomp.MASKED_EQ, SHM_EXEC, SHM_EXEC))
        filters.append(flt)
    if value.get("RestrictNamespaces") == "yes":
        flt = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
        # clone3's flags lie in memory a filter cannot read: systemd answers
        # it with ENOSYS, and the C library falls back to clone.
        flt.add_rule(seccomp.ERRNO(errno.ENOSYS), "clone3")
        for call in ("clone", "unshare"):
            for bit in range(32):
                if CLONE_NEW & (1 << bit):
                    flt.add_rule(seccomp.ERRNO(errno.EPERM), call,
                                 seccomp.Arg(0, seccomp.MASKED_EQ, 1 << bit, 1 << bit))
        flt.add_rule(seccomp.ERRNO(errno.EPERM), "setns")
        filters.append(flt)
    if value.get("RestrictRealtime") == "yes":
        flt = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
        for policy in SCHED_REALTIME:
            flt.add_rule(seccomp.ERRNO(errno.EPERM), "sched_setscheduler",
                         seccomp.Arg(1, seccomp.EQ, policy))
        filters.append(flt)
    if value.get("LockPersonality") == "yes":
        flt = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
        # As systemd does: any other than the one in force (a query too).
        flt.add_rule(seccomp.ERRNO(errno.EPERM), "personality",
                     seccomp.Arg(0, seccomp.NE, PER_LINUX))
        filters.append(flt)
    return filters


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        sys.exit("usage: unit-seccomp.py UNIT -- COMMAND [ARGUMENT...]")
    unit, command = sys.argv[1], sys.argv[3:]

    allow_list = None  # None until the first assignment
    listed = set()
    error_number = None
    umask = None
    settings = service_settings(unit)
    for key, value in settings:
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
    # The unit's own list last: it may not allow loading another filter.
    for extra in extra_filters(settings):
        extra.load()
    flt.load()
    os.execvp(command[0], command)


if __name__ == "__main__":
    main()
