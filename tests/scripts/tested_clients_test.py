#!/usr/bin/env python3
"""The documentation's table of tested clients against what the tests run.

Finds the table under the heading "Tested clients" (README.md or docs/*.md)
and checks, row by row:
  - an npm client: the version each `package.json` the row names pins;
  - a Debian client: the upstream version of the installed package (a row
    whose package is not installed here is reported and not checked);
and that every package pinned in tests/e2e/*/package.json has its row.

    tested_clients_test.py [ROOT]     (ROOT: the checkout)
"""

import glob
import json
import os
import re
import subprocess
import sys

CODE = re.compile(r"`([^`]+)`")
PLAIN_VERSION = re.compile(r"\d+(\.\d+)+")


def documentation(root):
    docs = [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs", "*.md")))
    for path in docs:
        with open(path, encoding="utf-8") as f:
            yield os.path.relpath(path, root), f.read().split("\n")


def table_rows(root):
    for name, lines in documentation(root):
        for i, line in enumerate(lines):
            if re.fullmatch(r"#+ Tested clients", line.strip()):
                rows = []
                for text in lines[i + 1:]:
                    if text.startswith("#"):
                        break
                    if text.startswith("|") and not text.startswith("| ---"):
                        rows.append([cell.strip() for cell in text.strip().strip("|").split("|")])
                return name, rows[1:]  # without the header
    sys.exit("no section \"Tested clients\" in README.md or docs/*.md")


def debian_version(package):
    done = subprocess.run(["dpkg-query", "-W", "-f", "${Status}\t${Version}", package],
                          capture_output=True, text=True)
    if done.returncode != 0 or not done.stdout.startswith("install ok installed"):
        return None
    version = done.stdout.split("\t")[1]
    version = version.split(":", 1)[-1]  # epoch
    version = version.rsplit("-", 1)[0]  # Debian revision
    return re.split(r"[+~]", version)[0]  # repacks (+ds, +dfsg)


def check(root):
    where, rows = table_rows(root)
    faults = []
    unchecked = []
    named_npm = set()
    for client, version, source, _ in rows:
        manifests = re.findall(r"tests/e2e/[\w.-]+/package\.json", source)
        if manifests:
            package = CODE.findall(client)[0]
            named_npm.add(package)
            for manifest in manifests:
                with open(os.path.join(root, manifest), encoding="utf-8") as f:
                    pinned = json.load(f).get("dependencies", {}).get(package)
                if pinned != version:
                    faults.append(f"{where}: {package} is {version} in the table, {pinned} in {manifest}")
        elif source.startswith("Debian 12"):
            package = CODE.findall(source)[0]
            if not PLAIN_VERSION.fullmatch(version):
                continue  # "Debian 12's, or ...": no one version to hold it to
            installed = debian_version(package)
            if installed is None:
                unchecked.append(package)
            elif installed != version:
                faults.append(f"{where}: {package} is {version} in the table, {installed} installed")
        else:
            faults.append(f"{where}: the row of {client} names neither a package.json nor a Debian package")
    for manifest in sorted(glob.glob(os.path.join(root, "tests", "e2e", "*", "package.json"))):
        with open(manifest, encoding="utf-8") as f:
            for package in json.load(f).get("dependencies", {}):
                if package not in named_npm:
                    faults.append(f"{where}: {package}, pinned in {os.path.relpath(manifest, root)}, "
                                  "has no row")
    return faults, unchecked


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    faults, unchecked = check(root)
    for package in unchecked:
        print(f"tested clients: {package} is not installed here; its version is not checked")
    for fault in faults:
        print(f"tested clients: {fault}")
    if faults:
        sys.exit(1)
    print("tested clients: the table matches the pins and the installed packages")


if __name__ == "__main__":
    main()
