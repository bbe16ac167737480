#!/usr/bin/env python3
"""The include rules of machine/'s rooms, read from the sources themselves.

- machine/ includes nothing from the layers above it (app/, console/, tone/, runtime/);
- machine/pc/ includes neither machine/terminal/ nor machine/sound/;
- machine/terminal/ and machine/sound/ don't include each other;
- nothing in a room (pc/, terminal/, sound/) includes machine/dos or machine/bios;
- no file of machine/ reaches itself through its includes;
- outside machine/, no file includes the POSIX terminal, SDL or termkey headers.
Prints every breach and exits with 1 when there is one.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2])
include = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
rooms = ("pc", "terminal", "sound")
upper = ("app", "console", "tone", "runtime")


def room_of(path):
    parts = pathlib.PurePosixPath(path).parts
    if len(parts) >= 3 and parts[0] == "machine" and parts[1] in rooms:
        return parts[1]
    return None


graph = {}
breaches = []
for source in sorted(root.glob("**/*.[ch]pp")):
    relative = source.relative_to(root).as_posix()
    if relative.startswith(("build", ".git")):
        continue
    text = source.read_text(encoding="utf-8", errors="replace")
    quoted = [name for kind, name in include.findall(text) if kind == '"']
    system = [name for kind, name in include.findall(text) if kind == "<"]
    top = relative.split("/")[0]
    if top in upper:
        for name in system:
            if name in ("termios.h", "unistd.h", "termkey.h") or name.startswith("SDL"):
                breaches.append(f"{relative}: includes <{name}>, which only machine/ may")
    if top != "machine":
        continue
    graph[relative] = [name for name in quoted if name.startswith("machine/")]
    here = room_of(relative)
    for name in quoted:
        there = room_of(name)
        if name.split("/")[0] in upper:
            breaches.append(f"{relative}: includes {name} from a layer above machine/")
        if here is None:
            continue
        if name in ("machine/dos.hpp", "machine/bios.hpp"):
            breaches.append(f"{relative}: a room includes {name}")
        if here == "pc" and there in ("terminal", "sound"):
            breaches.append(f"{relative}: the PC's parts include {name}")
        if {here, there} == {"terminal", "sound"}:
            breaches.append(f"{relative}: {here}/ includes {name}")


def unit(path):
    # A .cpp and its .hpp are one unit: a circle through them is a circle all the same.
    return re.sub(r"\.[ch]pp$", "", path)


units = {}
for path, names in graph.items():
    units.setdefault(unit(path), set()).update(unit(name) for name in names if unit(name) != unit(path))

state = {}


def visit(node, trail):
    state[node] = "open"
    for next_node in sorted(units.get(node, ())):
        if state.get(next_node) == "open":
            circle = trail[trail.index(next_node):] + [next_node]
            breaches.append("a circle of includes: " + " -> ".join(circle))
        elif next_node not in state:
            visit(next_node, trail + [next_node])
    state[node] = "done"


for node in sorted(units):
    if node not in state:
        visit(node, [node])

for breach in breaches:
    print(breach)
if not graph:
    print("no machine/ sources found under", root)
    sys.exit(1)
sys.exit(1 if breaches else 0)
