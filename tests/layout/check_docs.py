#!/usr/bin/env python3
"""What the README and docs/ promise a reader, read from the files themselves.

- every relative link (and image) of README.md and docs/*.md names a file or folder of the
  tree, and a #fragment names a heading of the file it points into;
- README.md gives the two first commands, `make run` and `make test`, within its first 25 lines;
- README.md links at least three pages of docs/;
- every make target of the Makefile (its .PHONY list) and every environment variable the
  program reads (std::getenv, machine::environment, setenv in its sources) is named in
  README.md or docs/*.md.
Prints every breach and exits with 1 when there is one.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2])
# [text](target) and ![alt](target), the target up to a space (a title may follow) or ")".
link = re.compile(r"!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
fence = re.compile(r"^(```|~~~)")
heading = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$")


def prose_lines(text):
    """The lines outside fenced and indented code blocks, where a link is a link."""
    inside = False
    for line in text.splitlines():
        if fence.match(line.lstrip()):
            inside = not inside
            continue
        if not inside and not line.startswith("    "):
            yield line


def anchors(path):
    """The fragments GitHub gives a file's headings: lower case, punctuation dropped, spaces as
    hyphens, a repeated one numbered."""
    seen = {}
    found = set()
    for line in prose_lines(path.read_text(encoding="utf-8")):
        m = heading.match(line)
        if not m:
            continue
        slug = re.sub(r"[^\w\- ]", "", m.group(1).replace("`", "").lower()).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        found.add(slug if n == 0 else f"{slug}-{n}")
    return found


breaches = []
readme = root / "README.md"
pages = [readme] + sorted((root / "docs").glob("*.md"))
docs_linked = set()
for page in pages:
    for number, line in enumerate(prose_lines(page.read_text(encoding="utf-8")), 1):
        for target in link.findall(line):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):
                continue  # http:, https:, mailto: and the like are not the tree's to hold
            name, _, fragment = target.partition("#")
            where = (page.parent / name).resolve() if name else page
            shown = f"{page.relative_to(root)}: ({target})"
            if not where.exists():
                breaches.append(f"{shown}: no such file {where.relative_to(root) if where.is_relative_to(root) else where}")
                continue
            if fragment and where.suffix == ".md" and fragment not in anchors(where):
                breaches.append(f"{shown}: {where.name} has no heading #{fragment}")
            if page == readme and where.parent == root / "docs" and where.suffix == ".md":
                docs_linked.add(where.name)

head = readme.read_text(encoding="utf-8").splitlines()[:25]
for command in ("make run", "make test"):
    if not any(command in line for line in head):
        breaches.append(f"README.md: `{command}` is not within its first 25 lines")
if len(docs_linked) < 3:
    breaches.append(f"README.md links {len(docs_linked)} pages of docs/ ({sorted(docs_linked)}), not three")

said = " ".join(page.read_text(encoding="utf-8") for page in pages)
makefile = (root / "Makefile").read_text(encoding="utf-8")
phony = re.search(r"^\.PHONY:((?:.*\\\n)*.*)$", makefile, re.M)
for target in phony.group(1).replace("\\\n", " ").split() if phony else []:
    if target != "all" and not re.search(rf"\bmake {re.escape(target)}(?![\w-])", said):
        breaches.append(f"Makefile: `make {target}` is named in neither README.md nor docs/")
read = re.compile(r'\b(?:getenv|environment|setenv)\("([A-Z][A-Z0-9_]*)"')
for folder in ("app", "console", "tone", "runtime", "machine"):
    for source in sorted((root / folder).rglob("*.[ch]pp")):
        for name in read.findall(source.read_text(encoding="utf-8")):
            if not re.search(rf"\b{name}\b", said):
                breaches.append(f"{source.relative_to(root)}: {name} is named in neither "
                                "README.md nor docs/")

for breach in sorted(set(breaches)):
    print(breach)
sys.exit(1 if breaches else 0)
