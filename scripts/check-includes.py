#!/usr/bin/env python3
"""Holds the walls between the project's libraries, as the build links them.

Usage: check-includes.py BUILD_DIR [--root DIR]

Reads BUILD_DIR/pylo-targets.txt, which configuring writes (cmake/Library.cmake:
every library and the daemon, in the order their folders are added, with
their direct links and the floor of their folder from the floor table of the
top CMakeLists.txt), and the headers and sources the build generated into
BUILD_DIR/gen (run it after building), and fails, naming each offence, when
- a target links a project target of its own floor (a sideways link) or of
  a higher one (an upward link); a folder's executable may link the folder's
  own library. With that, no cycle is possible;
- a project source or header lies in a folder that no library owns (a
  library owns its folder and the folders below it that no other library
  owns);
- a file includes a project header of a library outside its own link
  closure (a source of a target: that target's closure; a header: that of
  the libraries of its folder);
- a file includes a header from another library's detail/ folder (tests of
  that library, under tests/<its folder>/, may);
- a project header is included as <...>; a quoted include climbs with "..",
  is found beside the including file (the compiler takes that one first,
  whatever the project root holds), or names no file of the project or of
  the generated tree from the root;
- a header at the top of a library's folder (its face) is included by
  nothing outside that library (only its own tests): it belongs in detail/;
- library code includes tests, benchmarks or fuzz entry points, or anything
  but tests includes the daemon's app/ folder.
Tests, benchmarks and fuzz entry points sit above every library.
"""
import os
import re
import subprocess
import sys

ABOVE_ALL = ('tests', 'bench', 'fuzz')
LIBRARY_TYPES = {'STATIC_LIBRARY', 'SHARED_LIBRARY', 'OBJECT_LIBRARY', 'INTERFACE_LIBRARY'}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
LINK_ONLY = re.compile(r'^\$<LINK_ONLY:([^>]+)>$')


class GraphError(Exception):
    pass


class Target:
    def __init__(self, index, name, kind, folder, links, sources, floor):
        self.index, self.name, self.kind, self.folder = index, name, kind, folder
        self.links, self.sources, self.floor = links, sources, floor


def load_targets(build, root):
    path = os.path.join(build, 'pylo-targets.txt')
    if not os.path.isfile(path):
        raise GraphError(f'{path} is missing: configure the build first (cmake -S . -B {build})')
    targets = {}
    with open(path, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            fields = line.rstrip('\n').split('\t')
            if len(fields) != 6 or not fields[0] or not fields[1]:
                raise GraphError(f'{path}:{number}: expected 6 tab-separated fields, got {line!r}')
            name, kind, folder, links, sources, floor = fields
            number_text, _, floor_name = floor.partition(':')
            if not number_text.isdigit() or not floor_name:
                raise GraphError(f'{path}:{number}: the floor of {name} is {floor!r}, '
                                 'expected <number>:<name>')
            if name in targets:
                raise GraphError(f'{path}:{number}: target {name} is registered twice')
            folder = '' if folder == '.' else folder
            names = []
            for link in filter(None, links.split(';')):
                m = LINK_ONLY.match(link)
                names.append(m.group(1) if m else link)
            files = set()
            for source in filter(None, sources.split(';')):
                full = os.path.normpath(os.path.join(root, folder, source))
                files.add(os.path.relpath(full, root))
            targets[name] = Target(len(targets), name, kind, folder, names, files,
                                   (int(number_text), floor_name))
    if not targets:
        raise GraphError(f'{path} lists no target')
    return targets


def check_links(targets):
    """Links that do not go down; returns the offences and each target's link closure."""
    bad = []
    for t in targets.values():
        for link in t.links:
            lower = targets.get(link)
            if lower is None or lower.floor[0] < t.floor[0]:
                continue
            if lower.folder == t.folder and lower.index < t.index:
                continue  # a folder's executable and its library
            way = 'sideways' if lower.floor == t.floor else 'upward'
            bad.append(f'{way} link: {t.name} ({t.folder or "."}, floor {t.floor[1]}) links '
                       f'{lower.name} ({lower.folder or "."}, floor {lower.floor[1]})')
    reach = {}

    def closure(name, seen):
        if name in reach:
            return reach[name]
        if name in seen:  # only reached when an upward link was reported
            return set()
        seen.add(name)
        below = set()
        for link in targets[name].links:
            if link in targets:
                below |= {link} | closure(link, seen)
        reach[name] = below
        return below

    for name in targets:
        closure(name, set())
    return bad, reach


def project_files(root):
    listed = subprocess.run(['git', 'ls-files', '--cached', '--others', '--exclude-standard',
                             '*.h', '*.hpp', '*.cpp', '*.cc'], cwd=root, text=True,
                            capture_output=True)
    if listed.returncode != 0:
        raise GraphError(f'git ls-files failed in {root}: {listed.stderr.strip()}')
    return sorted(set(p for p in listed.stdout.split('\n') if p and not p.startswith('build/')))


def generated_roots(build):
    """Where the build writes project headers that are included from the root:
    gen/ (the project's generators, read like the sources) and the gen/ folders
    of the generated third-party code (the Thrift and protobuf output, only
    found, never read: it is not the project's code)."""
    own = os.path.join(build, 'gen')
    others = []
    for top, dirs, _ in os.walk(build):
        dirs[:] = [d for d in dirs if d != 'CMakeFiles' and not d.startswith('.')]
        if os.path.basename(top) == 'gen' and os.path.abspath(top) != os.path.abspath(own):
            others.append(top)
            dirs[:] = []
    return own, others


def generated_files(own):
    found = []
    for top, _, names in os.walk(own):
        for name in names:
            if name.endswith(('.h', '.hpp', '.cpp', '.cc')):
                found.append(os.path.relpath(os.path.join(top, name), own).replace(os.sep, '/'))
    return sorted(found)


def main(argv):
    args = argv[1:]
    root = None
    if '--root' in args:
        i = args.index('--root')
        root = args[i + 1] if i + 1 < len(args) else None
        del args[i:i + 2]
    if len(args) != 1 or (root is None and '--root' in argv):
        print(__doc__.split('\n\n')[1], file=sys.stderr)
        return 2
    if root is None:
        root = subprocess.check_output(['git', 'rev-parse', '--show-toplevel'], text=True).strip()
    build = os.path.abspath(args[0])
    try:
        targets = load_targets(build, root)
        files = project_files(root)
    except GraphError as e:
        print(f'check-includes: {e}', file=sys.stderr)
        return 2
    gen, third_party = generated_roots(build)
    generated = generated_files(gen) if os.path.isdir(gen) else []
    bad, reach = check_links(targets)

    libraries = {}  # folder -> the library targets defined there
    for t in targets.values():
        if t.kind in LIBRARY_TYPES:
            libraries.setdefault(t.folder, []).append(t.name)
    tops = {f.split('/')[0] for f in libraries if f} | set(ABOVE_ALL)
    owner_of_source = {}
    for t in targets.values():
        for source in t.sources:
            owner_of_source.setdefault(source, []).append(t.name)
            if source.startswith('build/'):
                # A generated source listed by its path in the build tree.
                owner_of_source.setdefault(os.path.relpath(os.path.join(root, source), gen)
                                           .replace(os.sep, '/'), []).append(t.name)

    def folder_of(path):
        """The library folder that owns path: the longest one above it."""
        parts = path.split('/')[:-1]
        while parts:
            folder = '/'.join(parts)
            if folder in libraries:
                return folder
            parts.pop()
        return None

    def detail_owner(path):
        parts = path.split('/')
        if 'detail' in parts[:-1]:
            return '/'.join(parts[:parts.index('detail')])
        return None

    def exists_from_root(target):
        return (os.path.isfile(os.path.join(root, target)) or
                os.path.isfile(os.path.join(gen, target)) or
                any(os.path.isfile(os.path.join(g, target)) for g in third_party))

    included_by = {}  # project header -> the files that include it
    sources = [(path, root, False) for path in files] + [(path, gen, True) for path in generated]
    for path, base, made in sources:
        top = path.split('/')[0]
        above = top in ABOVE_ALL
        own_folder = None if above else folder_of(path)
        shown = f'<build>/gen/{path}' if made else path
        if not above and own_folder is None:
            bad.append(f'{shown}: lies in a folder that no library owns')
            continue
        allowed = set()
        if not above:
            names = owner_of_source.get(path) or libraries[own_folder]
            for name in names:
                allowed |= {name} | reach[name]
        try:
            with open(os.path.join(base, path), encoding='utf-8', errors='replace') as f:
                lines = f.readlines()
        except OSError as e:
            bad.append(f'{shown}: cannot be read ({e.strerror})')
            continue
        here = os.path.dirname(path)
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            quoted, target = m.group(1) == '"', m.group(2)
            where = f'{shown}:{number}'
            first = target.split('/')[0]
            if not quoted:
                if '/' in target and first in tops:
                    bad.append(f'{where}: project header <{target}> must be included with quotes, '
                               'from the project root')
                continue
            if '..' in target.split('/'):
                bad.append(f'{where}: "{target}" climbs with "..": include from the project root')
                continue
            beside = os.path.normpath(os.path.join(here, target)).replace(os.sep, '/')
            if here and (os.path.isfile(os.path.join(base, beside)) or
                         os.path.isfile(os.path.join(root, beside))):
                bad.append(f'{where}: "{target}" is found beside the file first ({beside}): '
                           'include it from the project root')
                continue
            if not exists_from_root(target):
                bad.append(f'{where}: "{target}" is no file of the project from its root '
                           '(a header of another project goes in <...>)')
                continue
            included_by.setdefault(target, set()).add(path)
            theirs = folder_of(target)
            detail = detail_owner(target)
            if detail is not None and detail != (own_folder if not above else None):
                if not (above and path.startswith(f'tests/{detail}/')):
                    bad.append(f'{where}: "{target}" is internal to {detail}')
                    continue
            if above:
                if first == 'app' and not path.startswith('tests/app/'):
                    bad.append(f'{where}: only the daemon and its tests include "{target}"')
                continue
            if theirs is None:
                bad.append(f'{where}: "{target}" is no library\'s header')
                continue
            if not set(libraries[theirs]) & allowed:
                bad.append(f'{where}: {own_folder} does not link {"/".join(libraries[theirs])}, '
                           f'so it may not include "{target}"')

    # Faces: a header at the top of a library's folder is for the others.
    for path in files:
        folder = folder_of(path)
        if (folder is None or not path.endswith(('.h', '.hpp')) or
                os.path.dirname(path) != folder):
            continue
        outside = [u for u in included_by.get(path, ())
                   if folder_of(u) != folder and not u.startswith(f'tests/{folder}/')]
        if not outside:
            bad.append(f'{path}: no other library, test folder, benchmark or fuzz target '
                       f'includes it: it is internal to {folder} and belongs in {folder}/detail/')
    for line in bad:
        print(line)
    if not bad:
        print(f'include check: {len(files)} files and {len(generated)} generated ones keep to '
              f'the walls of {len(targets)} targets')
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
