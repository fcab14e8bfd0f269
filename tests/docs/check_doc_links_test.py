#!/usr/bin/env python3
"""The pages' links: the checker finds each kind of broken link in a small tree of its own,
and the project's own pages have none."""
import importlib.util
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
checker = importlib.util.spec_from_file_location(
    "check_doc_links", os.path.join(ROOT, "scripts", "check-doc-links.py"))
links = importlib.util.module_from_spec(checker)
checker.loader.exec_module(links)


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    failures = []
    with tempfile.TemporaryDirectory() as root:
        write(root, "README.md", "# Top\n\n[ok](docs/a.md#the-stations-records) "
                                 "[gone](docs/missing.md) [ok too](#top) [bad](#nowhere)\n"
                                 "![pic](docs/pic.png) [site](https://example.org/x)\n"
                                 "```\n[in code](nowhere.md)\n```\n")
        write(root, "docs/a.md", "# A\n\n## The station's records\n\n[up](../README.md#top) "
                                 "[wrong](../README.md#gone)\n")
        write(root, "docs/pic.png", "")
        found = sorted(links.broken_links(root))
        expected = ["README.md:3: #nowhere: no such heading",
                    "README.md:3: docs/missing.md: no such file",
                    "docs/a.md:5: ../README.md#gone: no such heading"]
        if found != expected:
            failures.append(f"in the fixture found {found}, expected {expected}")
    real = list(links.broken_links(ROOT))
    if real:
        failures.append("broken links in the project's pages:\n  " + "\n  ".join(real))
    for f in failures:
        print("FAIL " + f)
    print("doc links: " + ("ok" if not failures else "failed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
