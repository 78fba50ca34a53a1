"""The include graph of the headers in a directory, and its cycles.

Prints each header with the headers of the directory it includes, then each
cycle found; exits 1 when there is one. Headers that include each other,
directly or by way of others, compile only in some orders and make every
module on the circle depend on every other one.

    python3 include_graph.py DIR
"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def include_graph(directory):
    """Each header of `directory` with the headers of `directory` it includes."""
    headers = {p.name: p for p in sorted(directory.glob("*.h"))}
    graph = {}
    for name, path in headers.items():
        included = []
        for line in path.read_text().splitlines():
            m = INCLUDE.match(line)
            if m and m.group(1) in headers:
                included.append(m.group(1))
        graph[name] = included
    return graph


def cycles(graph):
    """One cycle for each edge that leads back to a header still being walked."""
    found = []
    walking = []  # the path from the walk's start to the header at hand
    done = set()

    def walk(name):
        walking.append(name)
        for to in graph[name]:
            if to in walking:
                found.append(walking[walking.index(to):] + [to])
            elif to not in done:
                walk(to)
        walking.pop()
        done.add(name)

    for name in graph:
        if name not in done:
            walk(name)
    return found


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    graph = include_graph(pathlib.Path(sys.argv[1]))
    for name, included in graph.items():
        print(f"{name}: {' '.join(included)}" if included else f"{name}:")
    found = cycles(graph)
    for cycle in found:
        print("cycle: " + " -> ".join(cycle))
    print(f"{len(graph)} headers, {len(found)} cycles")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
