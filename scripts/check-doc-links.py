#!/usr/bin/env python3
"""Checks the links of the documentation: README.md and docs/*.md.

    check-doc-links.py [ROOT]     (ROOT: the checkout, default the current folder)

Every relative link, `[text](path)`, `[text](path#anchor)` or `[text](#anchor)`,
must name a file or folder that exists, and its anchor a heading of the
Markdown file it names, as the anchor a renderer makes of it (lower case,
punctuation dropped, spaces as hyphens, "-1", "-2" ... after a repeated
one). Links in code (indented or fenced blocks, `code spans`) are text, not
links; web addresses are not fetched. Prints each broken link as
FILE:LINE: and the reason, and exits with 1 when there is one.

Prose pointers into the README are checked too, in the documentation and in
the product's own texts (sources, scripts, packaging; not tests): `"Section"
in the README` must name a heading the README has, and a bare "see the
README" is refused, as it names no section to find.
"""

import os
import re
import sys

# The target alone: a link's text may run over lines, its target may not.
LINK = re.compile(r"\]\(([^()\s]+)\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
CODE_SPAN = re.compile(r"(`+).*?\1")


def prose_lines(text):
    """(line number, line) of each line outside code blocks, code spans blanked."""
    fence = None
    previous_blank = True
    in_indented = False
    for number, line in enumerate(text.split("\n"), 1):
        stripped = line.lstrip()
        if fence:
            if stripped.startswith(fence):
                fence = None
            continue
        if stripped.startswith("```") or stripped.startswith("~~~"):
            fence = stripped[:3]
            continue
        # An indented block starts after a blank line and runs while lines
        # stay indented (or blank); a list item's continuation is prose.
        if line.startswith("    ") and (previous_blank or in_indented):
            in_indented = True
            continue
        if line.strip():
            in_indented = False
        previous_blank = not line.strip()
        yield number, CODE_SPAN.sub(lambda m: " " * len(m.group(0)), line)


def slug(heading):
    text = heading.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        found = set()
        counts = {}
        with open(path, encoding="utf-8") as f:
            for _, line in prose_lines(f.read()):
                m = HEADING.match(line)
                if not m:
                    continue
                base = slug(m.group(2))
                n = counts.get(base, 0)
                counts[base] = n + 1
                found.add(base if n == 0 else f"{base}-{n}")
        cache[path] = found
    return cache[path]


# "Section" in the README, with the quote as a C++ string writes it too.
README_SECTION = re.compile(r'"([^"\n]+)"\s+(?:section\s+)?(?:in|of)\s+the\s+README', re.I)
BARE_README = re.compile(r'\bsee\s+(?:the\s+)?README\b(?!\.md\b|\s*\(|\s+[a-z]*\s*")', re.I)
SOURCE_SUFFIXES = (".h", ".cpp", ".py", ".sh", ".in", ".service", ".txt", ".md", ".toml", ".json")
SKIPPED_FOLDERS = {".git", "build", "tests", "node_modules"}


def product_texts(root):
    """Every file of the product's own texts, relative to root."""
    for folder, subfolders, names in os.walk(root):
        subfolders[:] = sorted(d for d in subfolders if d not in SKIPPED_FOLDERS and not d.startswith("."))
        for name in sorted(names):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(folder, name), root)


def check_readme_pointers(root):
    faults = []
    readme = os.path.join(root, "README.md")
    sections = set()
    if os.path.exists(readme):
        with open(readme, encoding="utf-8") as f:
            for _, line in prose_lines(f.read()):
                m = HEADING.match(line)
                if m:
                    sections.add(m.group(2).strip().lower())
    for name in product_texts(root):
        if name == os.path.join("scripts", "check-doc-links.py"):
            continue  # its own patterns
        try:
            with open(os.path.join(root, name), encoding="utf-8") as f:
                lines = f.read().replace('\\"', '"').split("\n")
        except (UnicodeDecodeError, OSError):
            continue
        for number, line in enumerate(lines, 1):
            for m in README_SECTION.finditer(line):
                if m.group(1).strip().lower() not in sections:
                    faults.append(f'{name}:{number}: "{m.group(1)}" is no section of README.md')
            if BARE_README.search(line) and not README_SECTION.search(line):
                faults.append(f"{name}:{number}: \"see the README\" names no section")
    return faults


def check(root, files):
    faults = []
    for name in files:
        path = os.path.join(root, name)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for number, line in prose_lines(text):
            for m in LINK.finditer(line):
                target = m.group(1)
                if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                    continue  # a web address, mail, ...
                file_part, _, anchor = target.partition("#")
                dest = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
                where = f"{name}:{number}"
                if not os.path.exists(dest):
                    faults.append(f"{where}: {target}: no file {os.path.relpath(dest, root)}")
                    continue
                if anchor:
                    if not dest.endswith(".md") or os.path.isdir(dest):
                        faults.append(f"{where}: {target}: an anchor into a file that is not Markdown")
                    elif anchor not in anchors(dest):
                        faults.append(
                            f"{where}: {target}: {os.path.relpath(dest, root)} has no heading #{anchor}")
    return faults


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    files = ["README.md"]
    docs = os.path.join(root, "docs")
    if os.path.isdir(docs):
        files += sorted(os.path.join("docs", n) for n in os.listdir(docs) if n.endswith(".md"))
    faults = check(root, files) + check_readme_pointers(root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"check-doc-links: {len(faults)} broken link(s)", file=sys.stderr)
        return 1
    print(f"check-doc-links: the links of {len(files)} files hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
