#!/usr/bin/env python3
"""Fails when the link graph of a configured build has a cycle, or when a
project target links one that is added after it (an upward link).

Usage: check-link-cycles.py BUILD_DIR

The cycles are looked for in the whole graph as cmake --graphviz gives it
(tests, benchmarks and fuzz targets included); the upward links in the
project's own targets, in the order configuring recorded them
(BUILD_DIR/pylo-targets.txt, read as scripts/check-includes.py reads it).
"""
import importlib.util
import os
import re
import subprocess
import sys
import tempfile


class GraphError(Exception):
    pass


def include_check():
    """scripts/check-includes.py as a module: one reader of the target list."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'check-includes.py')
    spec = importlib.util.spec_from_file_location('check_includes', path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def link_graph(build):
    with tempfile.TemporaryDirectory() as tmp:
        dot = os.path.join(tmp, 'deps.dot')
        done = subprocess.run(['cmake', f'--graphviz={dot}', build], text=True,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if done.returncode != 0 or not os.path.isfile(dot):
            raise GraphError(f'cmake --graphviz failed on {build}: '
                             f'{done.stderr.strip() or "no graph written"}')
        with open(dot, encoding='utf-8') as f:
            text = f.read()
    # The legend comes first and names no target of the build.
    if 'subgraph clusterLegend' in text:
        text = text.split('subgraph clusterLegend', 1)[1].split('}', 1)[-1]
    names = dict(re.findall(r'"(node\d+)" \[ label = "([^"]+)"', text))
    if not names:
        raise GraphError(f'the graph of {build} names no target')
    edges = {}
    for a, b in re.findall(r'"(node\d+)" -> "(node\d+)"', text):
        if a not in names or b not in names:
            raise GraphError(f'the graph of {build} links an unnamed node ({a} -> {b})')
        edges.setdefault(names[a], set()).add(names[b])
    return sorted(set(names.values())), edges


def find_cycle(nodes, edges):
    state = {}
    for start in nodes:
        if state.get(start):
            continue
        # Depth first without recursion: deep graphs stay within Python's limits.
        path, stack = [], [(start, iter(sorted(edges.get(start, ()))))]
        state[start] = 'open'
        path.append(start)
        while stack:
            node, lower = stack[-1]
            step = next(lower, None)
            if step is None:
                state[node] = 'done'
                stack.pop()
                path.pop()
            elif state.get(step) == 'open':
                return path[path.index(step):] + [step]
            elif not state.get(step):
                state[step] = 'open'
                path.append(step)
                stack.append((step, iter(sorted(edges.get(step, ())))))
    return None


def main(argv):
    if len(argv) != 2:
        print(__doc__.split('\n\n')[1], file=sys.stderr)
        return 2
    build = os.path.abspath(argv[1])
    checks = include_check()
    try:
        nodes, edges = link_graph(build)
        targets = checks.load_targets(build, os.getcwd())
    except (GraphError, checks.GraphError, OSError) as e:
        print(f'check-link-cycles: {e}', file=sys.stderr)
        return 2
    bad, _ = checks.check_links(targets)
    cycle = find_cycle(nodes, edges)
    if cycle:
        bad.append('link cycle: ' + ' -> '.join(cycle))
    for line in bad:
        print(line)
    if bad:
        return 1
    print(f'link graph: {len(nodes)} targets, no cycle; {len(targets)} project targets, '
          'none linking sideways or upwards')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
