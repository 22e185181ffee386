#!/usr/bin/env python3
"""Finds object files of a static library that depend on each other.

An object depends on another when it uses a symbol that the other one
defines (nm). Each group of objects that reach one another through such
uses (a pair that uses each other's symbols, or a longer cycle) is printed
with the symbols that make each step of it, and the exit status is 1; 0
when the objects depend one way only. Symbols that several objects define
(inline functions, templates) tie no object to one of them and are left
out. Exit 77 (a skip, as ctest counts it) when nm is missing.

Usage: object_cycles.py LIBRARY.a
"""
import collections
import shutil
import subprocess
import sys


def nm_lines(library, *options):
    result = subprocess.run(["nm", "-A", *options, library],
                            capture_output=True, text=True, check=True)
    for line in result.stdout.splitlines():
        fields = line.split()
        if len(fields) < 2:
            continue
        # "library.a:object.o:[address] type symbol"
        obj = fields[0].split(":")[1]
        yield obj, fields[-2], fields[-1]


def dependencies(library):
    definers = collections.defaultdict(set)
    for obj, kind, symbol in nm_lines(library, "--defined-only"):
        # Global definitions only: a local symbol serves its own object.
        if kind.isupper() or kind in "uvw":
            definers[symbol].add(obj)
    uses = collections.defaultdict(lambda: collections.defaultdict(set))
    for obj, _, symbol in nm_lines(library, "--undefined-only"):
        owners = definers.get(symbol, set())
        if len(owners) == 1:
            owner = next(iter(owners))
            if owner != obj:
                uses[obj][owner].add(symbol)
    return uses


def strongly_connected(nodes, uses):
    """Tarjan's algorithm: the groups of more than one object."""
    index = {}
    low = {}
    stack = []
    on_stack = set()
    groups = []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for other in sorted(uses.get(node, {})):
            if other not in index:
                visit(other)
                low[node] = min(low[node], low[other])
            elif other in on_stack:
                low[node] = min(low[node], index[other])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    sys.setrecursionlimit(10000)
    for node in sorted(nodes):
        if node not in index:
            visit(node)
    return sorted(groups)


def demangled(symbols):
    names = sorted(symbols)
    if shutil.which("c++filt"):
        result = subprocess.run(["c++filt"], input="\n".join(names),
                                capture_output=True, text=True)
        if result.returncode == 0:
            names = result.stdout.splitlines()
    shown = ", ".join(names[:3])
    if len(names) > 3:
        shown += ", ... (%d symbols)" % len(names)
    return shown


def main():
    if len(sys.argv) != 2:
        print("usage: object_cycles.py LIBRARY.a", file=sys.stderr)
        return 2
    if shutil.which("nm") is None:
        print("nm is missing", file=sys.stderr)
        return 77
    uses = dependencies(sys.argv[1])
    nodes = set(uses)
    for targets in uses.values():
        nodes.update(targets)
    groups = strongly_connected(nodes, uses)
    for group in groups:
        members = set(group)
        pairs = [(a, b) for a in group for b in group
                 if a < b and b in uses[a] and a in uses[b]]
        for a, b in pairs:
            print("%s <-> %s use each other's symbols" % (a, b))
        paired = {obj for pair in pairs for obj in pair}
        if paired != members:
            print("cycle of %d objects: %s" % (len(group), ", ".join(group)))
        for obj in group:
            for other in sorted(uses[obj]):
                if other in members:
                    print("  %s uses %s: %s" %
                          (obj, other, demangled(uses[obj][other])))
    if groups:
        print("%d group(s) of object files depend on each other; put what "
              "they share in a unit below them" % len(groups))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
