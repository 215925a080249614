#!/usr/bin/env python3
"""The documentation's link check on a small tree of its own: the tree as
written passes (links across files and folders, anchors of punctuated and
repeated headings, links and headings in code that are only text), and each
planted fault fails, naming the file, the line and what is missing."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, '..', '..', 'scripts', 'check-doc-links.py')

README = '''# Tool

Read [the intake](docs/intake.md#otlphttp-intake), [its bounds](docs/intake.md#bounds-1)
and [the folder](docs/), or [the site](https://example.com/missing#nowhere).

    [not a link](docs/nothing.md)

`[nor this](docs/nothing.md)`

## Quick start
'''

INTAKE = '''# Intake

## OTLP/HTTP intake

## Bounds

## Bounds

```
## Fenced heading
[not a link](../nothing.md)
```

Back to the [quick start](../README.md#quick-start) and [here](#intake).
'''

# (what is planted, file, text appended to it, expected words); None: passes.
CASES = [
    ('the tree as written', None, '', None),
    ('a missing file', 'README.md', 'See [gone](docs/gone.md).\n',
     'README.md:11: docs/gone.md: no file docs/gone.md'),
    ('a missing anchor in docs/', 'docs/intake.md', 'See [x](../README.md#usage).\n',
     'docs/intake.md:15: ../README.md#usage: README.md has no heading #usage'),
    ('an anchor of a heading in a fenced block', 'README.md', '[f](docs/intake.md#fenced-heading)\n',
     'docs/intake.md has no heading #fenced-heading'),
    ('a third repeated heading', 'README.md', '[b](docs/intake.md#bounds-2)\n',
     'docs/intake.md has no heading #bounds-2'),
    ('an anchor into a folder', 'README.md', '[d](docs/#intake)\n', 'an anchor into a file that is not Markdown'),
    ('a pointer to a README section that is there', 'docs/intake.md',
     'As "Quick start" in the README says.\n', None),
    ('a pointer to a README section that is not', 'docs/intake.md',
     'See "Bounds under load" in the README.\n',
     'docs/intake.md:15: "Bounds under load" is no section of README.md'),
    ('a bare README pointer in a source', 'door.h',
     '// see the README\n', 'door.h:1: "see the README" names no section'),
    ('a C++ string pointing at a section the README lacks', 'door.cpp',
     'const char* k = "see \\"Receive pool\\" in the README";\n',
     'door.cpp:1: "Receive pool" is no section of README.md'),
    ('a link whose text runs over two lines', 'README.md', '[the\nintake](docs/intake.md#intakes)\n',
     'README.md:12: docs/intake.md#intakes: docs/intake.md has no heading #intakes'),
]


def main():
    failures = 0
    for what, planted, text, expected in CASES:
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, 'docs'))
            files = {'README.md': README, 'docs/intake.md': INTAKE}
            if planted:
                files[planted] = files.get(planted, '') + text
            for name, body in files.items():
                with open(os.path.join(root, name), 'w') as f:
                    f.write(body)
            run = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        passed = run.returncode == 0
        if expected is None and not passed:
            print(f'FAIL {what}: refused\n{run.stdout}{run.stderr}')
            failures += 1
        elif expected is not None and (passed or expected not in run.stdout):
            print(f'FAIL {what}: expected "{expected}", got status {run.returncode}\n{run.stdout}{run.stderr}')
            failures += 1
        else:
            print(f'ok   {what}')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
