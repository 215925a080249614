#!/usr/bin/env python3
"""Fails when the link graph of a configured build (cmake --graphviz) has a cycle.

Usage: check-link-cycles.py BUILD_DIR
"""
import re
import subprocess
import sys
import tempfile


def main():
    build = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(['cmake', f'--graphviz={tmp}/deps.dot', build], check=True,
                       stdout=subprocess.DEVNULL)
        text = open(f'{tmp}/deps.dot').read()
    text = text.split('subgraph clusterLegend', 1)[1].split('}', 1)[1]
    names = dict(re.findall(r'"(node\d+)" \[ label = "([^"]+)"', text))
    edges = {}
    for a, b in re.findall(r'"(node\d+)" -> "(node\d+)"', text):
        edges.setdefault(names[a], set()).add(names[b])
    state = {}

    def visit(node, path):
        if state.get(node) == 'open':
            sys.exit('link cycle: ' + ' -> '.join(path[path.index(node):] + [node]))
        if state.get(node) == 'done':
            return
        state[node] = 'open'
        for lower in sorted(edges.get(node, ())):
            visit(lower, path + [node])
        state[node] = 'done'

    for node in sorted(names.values()):
        visit(node, [])
    print(f'link graph: {len(names)} targets, no cycle')


if __name__ == '__main__':
    main()
