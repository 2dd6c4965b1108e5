#!/usr/bin/env python3
"""Checks that every library under src/ uses only the libraries below it.

The table says which folders each folder stands directly on; a folder may use
anything it reaches through the table, never a folder above or beside it. Both
the #include lines of its sources and the target_link_libraries lines of its
CMakeLists.txt are checked, since `quorl_base` makes all of src/ an include
root and the compiler alone would let any header reach any other.

Usage: check_layering.py [REPO_ROOT]   (default: the repository holding this file)
Exits 1 and names each offending line when an edge is not in the table.
"""

import pathlib
import re
import sys

# Each folder of src/ and the folders directly below it.
LAYERS = {
    "base": [],
    "proto": ["base"],
    "vtcore": ["base"],
    "gvt": ["vtcore"],
    "vt": ["gvt"],
    "daemon": ["proto", "vt"],
    "cli": ["daemon"],
    "quorl": ["base"],
}

SOURCE_SUFFIXES = {".c", ".cc", ".cpp", ".h", ".hpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
LIBRARY = re.compile(r"\badd_(?:library|executable)\s*\(\s*([A-Za-z0-9_.+-]+)")
LINKS = re.compile(r"\btarget_link_libraries\s*\(([^)]*)\)", re.S)


def reachable(layers):
    """Each folder with every folder it may use, itself included."""
    out = {}
    for top in layers:
        seen, todo = {top}, [top]
        while todo:
            for below in layers[todo.pop()]:
                if below not in seen:
                    seen.add(below)
                    todo.append(below)
        out[top] = seen
    return out


def check(root, layers=LAYERS):
    """The list of problems in ROOT's src/ tree, each a line naming its place."""
    root = pathlib.Path(root)
    src = root / "src"
    allowed = reachable(layers)
    problems = []
    folders = sorted(p.name for p in src.iterdir() if p.is_dir())
    for folder in folders:
        if folder not in layers:
            problems.append(f"src/{folder}: not in the layering table; give it its place there")
    known = [f for f in folders if f in layers]
    # Header roots the build exports besides src/ itself (src/gvt/include).
    include_roots = [src] + [src / f / "include" for f in known if (src / f / "include").is_dir()]

    def owner(path):
        rel = path.resolve().relative_to(src.resolve())
        return rel.parts[0] if len(rel.parts) > 1 else None

    def resolve(including, quote, name):
        roots = ([including.parent] if quote == '"' else []) + include_roots
        for r in roots:
            candidate = r / name
            if candidate.is_file():
                return candidate
        return None

    for folder in known:
        for path in sorted((src / folder).rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for number, line in enumerate(text.splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = resolve(path, m.group(1), m.group(2))
                if target is None:
                    continue  # a system or library header
                used = owner(target)
                if used is not None and used not in allowed[folder]:
                    problems.append(f"{path.relative_to(root)}:{number}: {folder} includes "
                                    f"{m.group(2)} from {used}; {folder} may use only "
                                    f"{', '.join(sorted(allowed[folder]))}")

    # Library targets by folder, then every link between two of them.
    cmake = {f: (src / f / "CMakeLists.txt") for f in known if (src / f / "CMakeLists.txt").is_file()}
    target_folder = {}
    for folder, path in cmake.items():
        for name in LIBRARY.findall(path.read_text(encoding="utf-8")):
            target_folder[name] = folder
    for folder, path in cmake.items():
        text = path.read_text(encoding="utf-8")
        for m in LINKS.finditer(text):
            for word in m.group(1).split()[1:]:
                used = target_folder.get(word)
                if used is not None and used not in allowed[folder]:
                    number = text.count("\n", 0, m.start()) + 1
                    problems.append(f"{path.relative_to(root)}:{number}: {folder} links {word} "
                                    f"from {used}; {folder} may use only "
                                    f"{', '.join(sorted(allowed[folder]))}")
    return problems


def main(argv):
    root = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parents[2]
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print(f"layering: {len(problems)} edge(s) outside the table")
        return 1
    print("layering: every include and link follows the table")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
