#!/usr/bin/env python3
"""The wall check on a small tree of its own: the tree as built passes, and
each planted fault fails with its own message (a broken target list with a
message, not a traceback)."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scripts',
                     'check-includes.py')

TREE = {
    'low/A.h': '#pragma once\n',
    'low/A.cpp': '#include "low/A.h"\n#include "low/detail/I.h"\n#include <vector>\n',
    'low/detail/I.h': '#pragma once\n',
    'low/sub/S.h': '#pragma once\n#include "low/A.h"\n',
    'high/B.h': '#pragma once\n#include "low/A.h"\n',
    'high/B.cpp': '#include "high/B.h"\n#include "high/detail/Near.h"\n#include "low/Gen.h"\n',
    'high/detail/Near.h': '#pragma once\n',
    'app/main.cpp': '#include "high/B.h"\n',
    'tests/low/A_test.cpp': '#include "low/detail/I.h"\n#include "high/B.h"\n',
    'tests/app/main_test.cpp': '#include "app/main.cpp"\n',
}
# What the build generated from a schema of low's (under <build>/gen).
GENERATED = {'low/Gen.h': '#pragma once\n#include "low/A.h"\n'}
TARGETS = [
    ('low', 'STATIC_LIBRARY', 'low', '', 'A.cpp', '0:bottom'),
    ('side', 'STATIC_LIBRARY', 'side', '', '', '0:bottom'),
    ('high', 'STATIC_LIBRARY', 'high', 'low;Boost::system', 'B.cpp', '1:middle'),
    ('app_lib', 'INTERFACE_LIBRARY', 'app', '$<LINK_ONLY:high>', '', '2:top'),
    ('daemon', 'EXECUTABLE', 'app', 'high;app_lib', 'main.cpp', '2:top'),
]

# (what is planted, files changed, target list changed, expected words);
# a file name starting with gen/ is planted in the generated tree.
CASES = [
    ('file-relative include', {'high/B.cpp': '#include "detail/Near.h"\n'}, None,
     'found beside the file first (high/detail/Near.h)'),
    ('include of no project file', {'high/B.cpp': '#include "low/Missing.h"\n'}, None,
     'no file of the project'),
    ('upward include in a generated header', {'gen/low/Gen.h': '#include "high/B.h"\n'}, None,
     '<build>/gen/low/Gen.h:1: low does not link high'),
    ('a face nobody else includes', {'low/Lonely.h': '#pragma once\n'}, None,
     'belongs in low/detail/'),
    ('sideways link', {}, [('low', 'STATIC_LIBRARY', 'low', 'side', 'A.cpp', '0:bottom')]
     + TARGETS[1:], 'sideways link: low (low, floor bottom) links side'),
    ('upward include', {'low/A.cpp': '#include "high/B.h"\n'}, None, 'does not link high'),
    ('internal header of another library', {'high/B.cpp': '#include "low/detail/I.h"\n'}, None,
     'internal to low'),
    ("another folder's tests reach the internals",
     {'tests/high/B_test.cpp': '#include "low/detail/I.h"\n'}, None, 'internal to low'),
    ('a benchmark reaches the internals', {'bench/B_bench.cpp': '#include "low/detail/I.h"\n'},
     None, 'internal to low'),
    ('angle brackets', {'high/B.cpp': '#include <low/A.h>\n'}, None, 'included with quotes'),
    ('climbing include', {'high/B.cpp': '#include "../low/A.h"\n'}, None, 'climbs'),
    ('unowned folder', {'misc/C.h': '#pragma once\n'}, None, 'no library owns'),
    ('library includes a test', {'high/B.cpp': '#include "tests/low/A_test.cpp"\n'}, None,
     "no library's header"),
    ('test includes the daemon', {'tests/low/A_test.cpp': '#include "app/main.cpp"\n'}, None,
     'only the daemon'),
    ('upward link', {}, [('low', 'STATIC_LIBRARY', 'low', 'high', 'A.cpp', '0:bottom')]
     + TARGETS[1:], 'upward link: low (low, floor bottom) links high'),
]


def run(tree, targets):
    with tempfile.TemporaryDirectory() as root:
        build = os.path.join(root, 'build')
        made = {'build/gen/' + p: t for p, t in GENERATED.items()}
        for path, text in tree.items():
            made[('build/' + path) if path.startswith('gen/') else path] = text
        for path, text in made.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), 'w') as f:
                f.write(text)
        subprocess.run(['git', 'init', '-q', root], check=True)
        with open(os.path.join(build, 'pylo-targets.txt'), 'w') as f:
            f.write(targets if isinstance(targets, str) else
                    ''.join('\t'.join(t) + '\n' for t in targets))
        done = subprocess.run([sys.executable, CHECK, build, '--root', root], text=True,
                              capture_output=True)
        return done.returncode, done.stdout + done.stderr


def main():
    failures = 0

    def expect(name, ok, output):
        nonlocal failures
        print(('ok   ' if ok else 'FAIL ') + name)
        if not ok:
            failures += 1
            print(output)

    code, out = run(TREE, TARGETS)
    expect('the tree as built passes', code == 0, out)
    for name, files, targets, words in CASES:
        code, out = run({**TREE, **files}, targets or TARGETS)
        expect(name, code == 1 and words in out, out)
    code, out = run(TREE, 'low\tSTATIC_LIBRARY\n')
    expect('a broken target list', code == 2 and 'expected 6' in out and 'Traceback' not in out,
           out)
    passed = 2 + len(CASES) - failures
    print(f'{passed} passed, {failures} failed')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
