#!/usr/bin/env python3
"""The documentation's examples for the README test (readme-examples.sh).

    doc-examples.py extract BLOCKS DOC...
        Writes every indented block that follows "<!-- example: NAME -->" to
        BLOCKS/NAME.sh and every one that follows "<!-- example-file: NAME -->"
        to BLOCKS/file-NAME (four spaces of indentation removed), and the page
        each example stands on to BLOCKS/NAME.page. A name stands once.

    doc-examples.py commands BIN TOP DOC...
        Makes, for each page, a folder BIN/PAGE of links to the commands a
        machine has after the run list alone (`scripts/install-deps.sh
        --list`, what scripts/run.sh installs) on a minimal Debian root, plus
        the packages the page itself tells the reader to install ("apt-get
        install NAME..."). The examples of that page run with only that
        folder on their PATH (and the binaries under test), so an example
        that uses a command nobody installed fails here as it would on a
        fresh machine, with "command not found".

Packages are read from this machine's dpkg database: the run list and the
named packages, with everything they depend on (Depends and Pre-Depends,
the first installed alternative), and the packages of a minimal root
(Essential, or of priority required).
"""

import json
import os
import re
import subprocess
import sys

EXAMPLE = re.compile(r"<!-- example(-file)?: (\S+) -->")
# "apt-get install curl jq" in the prose or a code span; a local file (./x.deb)
# is not a package of the archive.
NAMED = re.compile(r"apt-get install((?:\s+[a-z0-9][a-z0-9+.-]+)+)")
BIN_DIRS = ["/usr/bin", "/usr/sbin", "/bin", "/sbin"]


def extract(blocks, docs):
    seen = {}
    for doc in docs:
        lines = open(doc, encoding="utf-8").read().split("\n")
        for i, line in enumerate(lines):
            m = EXAMPLE.fullmatch(line)
            if not m:
                continue
            name = ("file-" if m.group(1) else "") + m.group(2) + ("" if m.group(1) else ".sh")
            if name in seen:
                sys.exit(f"{doc}:{i + 1}: the example {m.group(2)} stands in {seen[name]} already")
            seen[name] = f"{doc}:{i + 1}"
            body = []
            for text in lines[i + 1:]:
                if text.startswith("    ") or (text == "" and body):
                    body.append(text[4:])
                else:
                    break
            while body and body[-1] == "":
                body.pop()
            with open(os.path.join(blocks, name), "w", encoding="utf-8") as f:
                f.write("\n".join(body) + "\n")
            if not m.group(1):
                with open(os.path.join(blocks, m.group(2) + ".page"), "w", encoding="utf-8") as f:
                    f.write(page_key(doc) + "\n")


def page_key(doc):
    return os.path.basename(doc).removesuffix(".md")


def installed_packages(status="/var/lib/dpkg/status"):
    """name -> its fields, for every installed package."""
    packages = {}
    with open(status, encoding="utf-8", errors="replace") as f:
        for paragraph in f.read().split("\n\n"):
            fields = {}
            key = None
            for line in paragraph.split("\n"):
                if line[:1] in (" ", "\t") and key:
                    fields[key] += " " + line.strip()
                elif ":" in line:
                    key, _, value = line.partition(":")
                    fields[key] = value.strip()
            if "install ok installed" in fields.get("Status", ""):
                packages[fields["Package"]] = fields
    return packages


def relations(text):
    """[[alternative names]] of a Depends field."""
    out = []
    for group in filter(None, (g.strip() for g in text.split(","))):
        names = []
        for alternative in group.split("|"):
            name = re.sub(r"\(.*?\)|\[.*?\]|<.*?>", "", alternative).strip().split(":")[0]
            if name:
                names.append(name)
        out.append(names)
    return out


def closure(roots, packages):
    providers = {}
    for name, fields in packages.items():
        for provided in relations(fields.get("Provides", "")):
            for virtual in provided:
                providers.setdefault(virtual, []).append(name)
    done = set()
    todo = [r for r in roots if r in packages]
    while todo:
        name = todo.pop()
        if name in done:
            continue
        done.add(name)
        fields = packages[name]
        for group in relations(fields.get("Pre-Depends", "")) + relations(fields.get("Depends", "")):
            for alternative in group:
                chosen = alternative if alternative in packages else next(iter(providers.get(alternative, [])), None)
                if chosen:
                    todo.append(chosen)
                    break
    return done


def package_files(name):
    for candidate in (name, name + ":" + dpkg_arch()):
        path = f"/var/lib/dpkg/info/{candidate}.list"
        if os.path.exists(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                return [line.rstrip("\n") for line in f]
    return []


def dpkg_arch(cache=[]):
    if not cache:
        cache.append(subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                                    check=True).stdout.strip())
    return cache[0]


def same_file_forms(path):
    """A path with and without /usr, as merged /usr makes them one file."""
    forms = {path}
    if path.startswith("/usr/"):
        forms.add(path[4:])
    else:
        forms.add("/usr" + path)
    return forms


def commands(bin_root, top, docs):
    packages = installed_packages()
    run_list = subprocess.run(["bash", os.path.join(top, "scripts/install-deps.sh"), "--list"],
                              capture_output=True, text=True, check=True).stdout.split()
    minimal = [name for name, fields in packages.items()
               if fields.get("Essential") == "yes" or fields.get("Priority") == "required"]
    base = closure(run_list + minimal + ["apt"], packages)
    entries = []
    for directory in BIN_DIRS:
        if os.path.isdir(directory):
            for entry in sorted(os.listdir(directory)):
                entries.append(os.path.join(directory, entry))
    files_of = {}
    summary = {}
    for doc in docs:
        named = []
        for m in NAMED.finditer(open(doc, encoding="utf-8").read()):
            named += m.group(1).split()
        allowed = base | closure(named, packages)
        files = set()
        for name in allowed:
            if name not in files_of:
                files_of[name] = {form for path in package_files(name) for form in same_file_forms(path)}
            files |= files_of[name]
        folder = os.path.join(bin_root, page_key(doc))
        os.makedirs(folder, exist_ok=True)
        linked = 0
        for path in entries:
            name = os.path.basename(path)
            target = os.path.join(folder, name)
            if os.path.lexists(target) or not os.access(path, os.X_OK):
                continue
            if same_file_forms(path) & files or same_file_forms(os.path.realpath(path)) & files:
                os.symlink(path, target)
                linked += 1
        summary[page_key(doc)] = {"named": named, "commands": linked}
    missing = [name for name in run_list if name not in packages]
    if missing:
        print("doc-examples: the run list's packages not installed here: " + " ".join(missing),
              file=sys.stderr)
    print(json.dumps(summary, sort_keys=True))


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "extract":
        extract(sys.argv[2], sys.argv[3:])
    elif len(sys.argv) >= 4 and sys.argv[1] == "commands":
        commands(sys.argv[2], sys.argv[3], sys.argv[4:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
