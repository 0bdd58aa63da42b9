#!/usr/bin/env python3
"""Checks that every library includes and links only libraries below it.

The order is the build's list of libraries, lowest first (KESTROVA_LIBRARY_ORDER in the top
CMakeLists.txt, passed here with --order). A file under libs/<lib>/ may include kestrova/<name>/
headers only of its own library and of libraries earlier in the list; the same holds for every
kestrova target a library's CMakeLists.txt names. A library missing from the list is checked for
circles only, so a library that is being added does not fail the check before it is placed.

Prints one line per fault, with file and line, and exits 1 when there is any.
"""

import argparse
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]kestrova/([A-Za-z0-9_]+)/')
TARGET_DEFINITION = re.compile(r'\b(?:add_library\(\s*kestrova_|kestrova_library\(\s*)([A-Za-z0-9_-]+)')
TARGET_REFERENCE = re.compile(r'\bkestrova(?:::|_)([a-z0-9_]+)')
SOURCE_SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp", ".inc"}


def library_files(lib_dir):
    for path in sorted(lib_dir.rglob("*")):
        if path.is_file() and not any(part.startswith(".") for part in path.relative_to(lib_dir).parts):
            yield path


def header_owners(libs_dir):
    """kestrova/<name>/ folder name -> the library whose include folder holds it."""
    owners = {}
    for lib_dir in sorted(p for p in libs_dir.iterdir() if p.is_dir()):
        for folder in lib_dir.rglob("include/kestrova/*"):
            if folder.is_dir():
                owners.setdefault(folder.name, lib_dir.name)
    return owners


def target_owners(libs_dir):
    """kestrova_<target> / kestrova::<target> name -> the library whose CMakeLists.txt defines it."""
    owners = {}
    for cmake in sorted(libs_dir.glob("*/CMakeLists.txt")):
        for match in TARGET_DEFINITION.finditer(cmake.read_text(encoding="utf-8", errors="replace")):
            owners.setdefault(match.group(1).replace("-", "_"), cmake.parent.name)
    return owners


def collect_edges(root):
    """(from library, to library, file, line, how) for every reference between two libraries."""
    libs_dir = root / "libs"
    headers = header_owners(libs_dir)
    targets = target_owners(libs_dir)
    edges = []
    for lib_dir in sorted(p for p in libs_dir.iterdir() if p.is_dir()):
        lib = lib_dir.name
        for path in library_files(lib_dir):
            if path.suffix in SOURCE_SUFFIXES:
                pattern, owners, how = INCLUDE, headers, "includes"
            elif path.name == "CMakeLists.txt" or path.suffix == ".cmake":
                pattern, owners, how = TARGET_REFERENCE, targets, "links"
            else:
                continue
            lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
            for number, text in enumerate(lines, start=1):
                for match in pattern.finditer(text):
                    other = owners.get(match.group(1))
                    if other is not None and other != lib:
                        edges.append((lib, other, path.relative_to(root), number, how))
    return edges


def circles(edges):
    """The groups of two or more libraries that reach each other (Tarjan), each sorted."""
    graph = {}
    for source, target, *_ in edges:
        graph.setdefault(source, set()).add(target)
        graph.setdefault(target, set())
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph[node]):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            group = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                group.append(top)
                if top == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return sorted(groups)


def check(root, order):
    """The fault lines and the notes for the tree at `root`."""
    rank = {lib: i for i, lib in enumerate(order)}
    faults, notes = [], []
    libs = sorted(p.name for p in (root / "libs").iterdir() if p.is_dir())
    for lib in libs:
        if lib not in rank:
            notes.append(f"libs/{lib} is not in the library order; only circles are checked for it")
    edges = collect_edges(root)
    for source, target, path, line, how in edges:
        if source in rank and target in rank and rank[target] > rank[source]:
            faults.append(f"{path}:{line}: {source} {how} {target}, which comes after it in the order")
    for group in circles(edges):
        members = set(group)
        faults.append(f"circle between libraries: {', '.join(group)}")
        seen = set()
        for source, target, path, line, how in edges:
            if source in members and target in members and (source, target) not in seen:
                seen.add((source, target))
                faults.append(f"  {path}:{line}: {source} {how} {target}")
    return faults, notes


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=Path, required=True, help="the source tree")
    parser.add_argument("--order", nargs="+", required=True, help="the libraries, lowest first")
    args = parser.parse_args(argv)
    faults, notes = check(args.root, args.order)
    for note in notes:
        print(f"note: {note}")
    for fault in faults:
        print(fault)
    print(f"the order: {' < '.join(args.order)}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
