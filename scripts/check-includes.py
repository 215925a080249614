#!/usr/bin/env python3
"""Holds the walls between the project's libraries.

Every library folder may include its own headers and those of the folders
below it in FLOORS, nothing else of the project. The table itself must be
free of cycles. Tests, benchmarks and fuzz entry points may include any
library (they sit above all of them) but never the daemon's app/ folder.
Exits 1 and names every offending include line.
"""
import os
import re
import subprocess
import sys

CORE = ['sorn/core/common', 'sorn/core/data', 'sorn/core/validation', 'sorn/core/l10n',
        'sorn/core/call', 'sorn/core/protocol', 'sorn/core/provider']

# folder -> folders directly below it (what it may include besides itself).
FLOORS = {
    'sorn/core/common': [],
    'sorn/core/data': ['sorn/core/common'],
    'sorn/core/validation': ['sorn/core/data'],
    'sorn/core/l10n': ['sorn/core/data'],
    'sorn/core/call': ['sorn/core/data'],
    'sorn/core/protocol': ['sorn/core/call'],
    'sorn/core/provider': ['sorn/core/call', 'sorn/core/validation', 'sorn/core/l10n'],
    'sorn/binding': ['sorn/core/provider', 'sorn/core/protocol'],
    'sorn/http': ['sorn/core/provider', 'sorn/core/protocol'],
    'sorn/metadata': ['sorn/binding'],
    'saml': [],
    'collector/runtime': [],
    'collector/thrift': [],
    'stats_api/bindings': ['sorn/binding'],
    'collector/stats': ['collector/runtime', 'collector/thrift', 'stats_api/bindings'],
    'collector': ['collector/runtime', 'collector/thrift'],
    'stats_api': ['collector/stats', 'collector', 'sorn/binding'],
    'auth': ['saml', 'stats_api', 'sorn/http'],
    'farwind': ['stats_api'],
    'api': ['auth', 'farwind', 'stats_api', 'sorn/http', 'sorn/metadata'],
    'app': ['api'],
}
ABOVE_ALL = ('tests/', 'bench/', 'fuzz/')
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def closure():
    """Every folder each folder may reach; fails on a cycle in the table."""
    reach, state = {}, {}

    def visit(folder, path):
        if state.get(folder) == 'open':
            sys.exit('check-includes: the floor table has a cycle: ' + ' -> '.join(path + [folder]))
        if folder in reach:
            return reach[folder]
        state[folder] = 'open'
        below = set()
        for lower in FLOORS[folder]:
            below.add(lower)
            below |= visit(lower, path + [folder])
        state[folder] = 'done'
        reach[folder] = below
        return below

    for folder in FLOORS:
        visit(folder, [])
    return reach


def folder_of(path):
    """The library folder a file belongs to: the longest table entry above it."""
    best = None
    for folder in FLOORS:
        if path.startswith(folder + '/') and (best is None or len(folder) > len(best)):
            best = folder
    return best


def main():
    root = subprocess.check_output(['git', 'rev-parse', '--show-toplevel'], text=True).strip()
    os.chdir(root)
    reach = closure()
    files = subprocess.check_output(['git', 'ls-files', '*.h', '*.cpp'], text=True).split()
    files += subprocess.check_output(['git', 'ls-files', '--others', '--exclude-standard',
                                      '*.h', '*.cpp'], text=True).split()
    bad = 0
    for path in files:
        own = folder_of(path)
        with open(path, encoding='utf-8', errors='replace') as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                if '/' not in target:
                    continue  # a header beside the file
                theirs = folder_of(target)
                if path.startswith(ABOVE_ALL):
                    ok = theirs != 'app' or path.startswith('tests/app/')
                elif own is None:
                    ok = True  # not a library folder
                elif theirs is None:
                    ok = not target.startswith(ABOVE_ALL)
                else:
                    ok = theirs == own or theirs in reach[own]
                if not ok:
                    print(f'{path}:{number}: {own or "?"} may not include "{target}"')
                    bad = 1
    if not bad:
        print(f'include check: {len(files)} files keep to their floors')
    return bad


if __name__ == '__main__':
    sys.exit(main())
