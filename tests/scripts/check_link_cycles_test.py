#!/usr/bin/env python3
"""The link check on a small CMake project of its own, made with the
project's library helper: the project as built passes, a planted upward link
fails (also without a cycle), so does a link to a library of the same floor, and a build that cannot be read gives a
message, not a traceback."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, '..', '..', 'scripts', 'check-link-cycles.py')
LIBRARY = os.path.join(HERE, '..', '..', 'cmake', 'Library.cmake')

TOP = f'''cmake_minimum_required(VERSION 3.25)
project(walls NONE)
set(PYLO_INCLUDE_ROOT ${{CMAKE_CURRENT_SOURCE_DIR}})
include({LIBRARY})
pylo_floor(bottom low side)
pylo_floor(top high)
pylo_write_target_graph()
'''

# (what is planted, low's links, high's links, expected words); side is a
# library on low's floor.
CASES = [
    ('the project as built', '', 'low side', None),
    ('upward link', 'high', '', 'upward link: low (low, floor bottom) links high'),
    ('upward link closing a cycle', 'high', 'low', 'upward link: low (low, floor bottom) links high'),
    ('sideways link', 'side', 'low', 'sideways link: low (low, floor bottom) links side'),
]


def configure(root, low, high):
    files = {
        'CMakeLists.txt': TOP,
        'low/CMakeLists.txt': f'pylo_library(low PUBLIC {low})\n',
        'side/CMakeLists.txt': 'pylo_library(side)\n',
        'high/CMakeLists.txt': f'pylo_library(high PUBLIC {high})\n',
    }
    for path, text in files.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), 'w') as f:
            f.write(text)
    build = os.path.join(root, 'build')
    subprocess.run(['cmake', '-S', root, '-B', build], check=True, stdout=subprocess.DEVNULL)
    return build


def check(build):
    done = subprocess.run([sys.executable, CHECK, build], text=True, capture_output=True)
    return done.returncode, done.stdout + done.stderr


def main():
    failures = 0

    def expect(name, ok, output):
        nonlocal failures
        print(('ok   ' if ok else 'FAIL ') + name)
        if not ok:
            failures += 1
            print(output)

    for name, low, high, words in CASES:
        with tempfile.TemporaryDirectory() as root:
            code, out = check(configure(root, low, high))
        if words is None:
            expect(name + ' passes', code == 0, out)
        else:
            expect(name + ' fails', code == 1 and words in out and 'Traceback' not in out, out)
    with tempfile.TemporaryDirectory() as root:
        code, out = check(os.path.join(root, 'never-configured'))
    expect('an unconfigured build', code == 2 and 'check-link-cycles:' in out
           and 'Traceback' not in out, out)
    print(f'{len(CASES) + 1 - failures} passed, {failures} failed')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
