#!/usr/bin/env python3
"""Compiles a planted fault with the flags of a real test source and expects
the compiler to refuse it with a given message.

Usage: planted_compile_test.py BUILD_DIR REFERENCE_SOURCE PLANTED_SOURCE MESSAGE
"""
import json
import os
import shlex
import subprocess
import sys


def main(argv):
    if len(argv) != 5:
        print(__doc__.split('\n\n')[1], file=sys.stderr)
        return 2
    build, reference, planted, message = argv[1:]
    with open(os.path.join(build, 'compile_commands.json'), encoding='utf-8') as f:
        commands = json.load(f)
    reference = os.path.realpath(reference)
    entry = next((c for c in commands
                  if os.path.realpath(os.path.join(c['directory'], c['file'])) == reference), None)
    if entry is None:
        print(f'{reference} is not in {build}/compile_commands.json', file=sys.stderr)
        return 2
    words = entry['arguments'] if 'arguments' in entry else shlex.split(entry['command'])
    command = []
    skip = False
    for word in words:
        if skip:
            skip = False
            continue
        if word in ('-o', '-MF', '-MT', '-MQ'):
            skip = True
            continue
        if word in ('-c', '-MD', '-MMD') or os.path.realpath(
                os.path.join(entry['directory'], word)) == reference:
            continue
        command.append(word)
    if command and os.path.basename(command[0]) in ('ccache', 'sccache'):
        command = command[1:]
    command += ['-fsyntax-only', os.path.realpath(planted)]
    run = subprocess.run(command, cwd=entry['directory'], capture_output=True, text=True)
    if run.returncode == 0:
        print(f'{planted} compiled, but the planted fault must fail the build')
        return 1
    if message not in run.stderr:
        print(f'{planted} failed without "{message}":\n{run.stderr[-4000:]}')
        return 1
    print(f'{planted} is refused: "{message}"')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
