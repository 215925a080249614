#!/usr/bin/env python3
"""scripts/install-metadata.sh, which the README's run command uses: the
metadata files of a build are installed where none is, replace the copies
it installed before, and never a file somebody else put there."""
import os
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, 'scripts', 'install-metadata.sh')
NAMES = ('pylo_api_metadata.json', 'pylo_stats_api_metadata.json')


def write(path, text):
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)


def read(path):
    with open(path, encoding='utf-8') as f:
        return f.read()


class Install(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.built = os.path.join(self.work.name, 'built')
        self.target = os.path.join(self.work.name, 'usr', 'metadata')
        os.makedirs(self.built)

    def tearDown(self):
        self.work.cleanup()

    def build(self, version):
        for name in NAMES:
            write(os.path.join(self.built, name), f'{{"{name}": {version}}}')

    def install(self):
        run = subprocess.run(['bash', SCRIPT, self.built, self.target], capture_output=True,
                             text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout

    def test_installs_then_replaces_its_own_copies(self):
        self.build(1)
        self.assertEqual(self.install(), '')
        self.build(2)
        self.assertEqual(self.install(), '')
        for name in NAMES:
            self.assertEqual(read(os.path.join(self.target, name)), f'{{"{name}": 2}}')

    def test_keeps_a_file_it_did_not_install(self):
        self.build(1)
        self.install()
        # A packager's file in place of one copy, and one never installed by it.
        packaged = os.path.join(self.target, NAMES[0])
        write(packaged, '{"packaged": true}')
        self.build(2)
        said = self.install()
        self.assertEqual(read(packaged), '{"packaged": true}')
        self.assertIn(f'keeping {packaged}', said)
        self.assertEqual(read(os.path.join(self.target, NAMES[1])), f'{{"{NAMES[1]}": 2}}')
        os.makedirs(os.path.join(self.work.name, 'other'))
        self.target = os.path.join(self.work.name, 'other')
        foreign = os.path.join(self.target, NAMES[1])
        write(foreign, '{"admin": true}')
        self.install()
        self.assertEqual(read(foreign), '{"admin": true}')


if __name__ == '__main__':
    unittest.main()
