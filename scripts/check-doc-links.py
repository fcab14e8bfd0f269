#!/usr/bin/env python3
"""Checks that every link between the project's pages leads somewhere.

    scripts/check-doc-links.py [ROOT]

Reads README.md and every Markdown file under docs/, firmware/, emulator/ and packaging/. A
link or picture whose target is a path of the repository must name a file that exists; a
target with #anchor (or a bare #anchor) must name a heading of that page, spelt as GitHub
makes its anchors. Links to other sites are not fetched. Exit status 1 names each broken link.
"""
import os
import re
import sys

LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
FOLDERS = ("docs", "firmware", "emulator", "packaging")


def anchor_of(heading):
    """GitHub's anchor of a heading: lower case, punctuation dropped, spaces to hyphens."""
    text = heading.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    with open(path, encoding="utf-8") as f:
        body = re.sub(r"```.*?```", "", f.read(), flags=re.S)
    return {anchor_of(m.group(1)) for m in re.finditer(r"^#+\s+(.*)$", body, re.M)}


def pages(root):
    yield os.path.join(root, "README.md")
    for folder in FOLDERS:
        for dirpath, _, names in os.walk(os.path.join(root, folder)):
            for name in sorted(names):
                if name.endswith(".md"):
                    yield os.path.join(dirpath, name)


def broken_links(root):
    for page in pages(root):
        if not os.path.exists(page):
            continue
        with open(page, encoding="utf-8") as f:
            text = re.sub(r"```.*?```", "", f.read(), flags=re.S)
        for match in LINK.finditer(text):
            target = match.group(1)
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue  # another site, or mailto:
            path, _, anchor = target.partition("#")
            full = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            line = text.count("\n", 0, match.start()) + 1
            where = os.path.relpath(page, root)
            if not os.path.exists(full):
                yield f"{where}:{line}: {target}: no such file"
            elif anchor and full.endswith(".md") and anchor not in anchors(full):
                yield f"{where}:{line}: {target}: no such heading"


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    broken = list(broken_links(root))
    for line in broken:
        print(line)
    print(f"links: {'every link leads somewhere' if not broken else f'{len(broken)} broken'}")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
