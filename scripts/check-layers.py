#!/usr/bin/env python3
"""Checks that the library targets form a graph that points only downward.

Reads cmake/Targets.cmake: the folder map (TAVO_TARGET_MAP), the level of each
target (TAVO_TARGET_LEVELS) and the DEPS of each tavo_library. Fails when

  - a target links a target of a higher level, or the links form a cycle;
  - a source or test file includes a header of a target that is neither its
    own nor one it stands on (through its DEPS);
  - a source file lies in a folder that the map does not give a target.

Sources are the C and C++ files below Engine/, Library/, ModemService/,
programs/ and tests/ (tests/<folder> belongs to the target of <folder>,
tests/programs and programs/ stand above every library).

Usage: check-layers.py [source root]   (default: the parent of scripts/)
Exit status 0 when the tree keeps to its layers, 1 when not.
"""
import os
import re
import sys

SOURCE_DIRS = ("Engine", "Library", "ModemService", "programs", "tests")
EXTENSIONS = (".c", ".cc", ".cpp", ".h", ".hpp")
PROGRAMS = "programs"
# The shared build of the platform layer is the same code as pal.
ALIASES = {"pal_shared": "pal"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


def read_targets(root):
    """The folder map, the levels and the DEPS of cmake/Targets.cmake."""
    with open(os.path.join(root, "cmake", "Targets.cmake")) as f:
        text = f.read()
    # Drop comments, which may quote entries or calls.
    text = "\n".join(line.split("#", 1)[0] for line in text.splitlines())

    def entries(name):
        m = re.search(r"set\(\s*%s\b(.*?)\)" % name, text, re.S)
        if not m:
            raise SystemExit("cmake/Targets.cmake: no %s" % name)
        return [tuple(e.split("=", 1)) for e in re.findall(r'"([^"]+=[^"]+)"', m.group(1))]

    folder_map = entries("TAVO_TARGET_MAP")
    levels = {t: int(n) for t, n in entries("TAVO_TARGET_LEVELS")}
    deps = {}
    for name, args in re.findall(r"tavo_library\(\s*(\w+)([^)]*)\)", text):
        words = args.split()
        listed = []
        if "DEPS" in words:
            for w in words[words.index("DEPS") + 1:]:
                if w.isupper():  # the next keyword (SYSTEM)
                    break
                listed.append(ALIASES.get(w, w))
        deps[name] = listed
    deps.setdefault("pal", [])
    return folder_map, levels, deps


def check_graph(levels, deps, folder_map):
    errors = []
    for _, target in folder_map:
        if target not in levels:
            errors.append("target %s of the folder map has no level" % target)
    for target, listed in sorted(deps.items()):
        if target not in levels:
            errors.append("target %s has no level" % target)
            continue
        for dep in listed:
            if dep not in levels:
                errors.append("%s links %s, which has no level" % (target, dep))
            elif levels[dep] > levels[target]:
                errors.append("%s (level %d) links %s of the higher level %d"
                              % (target, levels[target], dep, levels[dep]))
    # A cycle, if any, through a depth-first walk.
    state = {}

    def visit(target, path):
        if state.get(target) == "done":
            return
        if state.get(target) == "open":
            cycle = path[path.index(target):] + [target]
            errors.append("the links form a cycle: " + " -> ".join(cycle))
            return
        state[target] = "open"
        for dep in deps.get(target, []):
            visit(dep, path + [target])
        state[target] = "done"

    for target in sorted(deps):
        visit(target, [])
    return errors


def closure(deps):
    """Each target with every target it stands on, itself included."""
    result = {}

    def below(target, seen):
        for dep in deps.get(target, []):
            if dep not in seen:
                seen.add(dep)
                below(dep, seen)
        return seen

    for target in deps:
        result[target] = below(target, {target})
    result[PROGRAMS] = set(deps) | {PROGRAMS}
    return result


def target_of(path, folder_map):
    """The target of a path relative to the root; None outside the layers."""
    if path.startswith("tests/"):
        path = path[len("tests/"):]
    if path.startswith(PROGRAMS + "/"):
        return PROGRAMS
    for folder, target in folder_map:
        if path.startswith(folder + "/"):
            return target
    return None


def resolve(root, source, name):
    """The file an include names, relative to the root, or None (system)."""
    candidates = [os.path.join(root, name), os.path.join(os.path.dirname(os.path.join(root, source)), name)]
    if source.startswith("tests/"):
        candidates.append(os.path.join(root, "tests", name))
    for candidate in candidates:
        if os.path.isfile(candidate):
            return os.path.relpath(os.path.normpath(candidate), root)
    return None


def check_includes(root, folder_map, levels, allowed):
    errors = []
    for top in SOURCE_DIRS:
        for directory, dirs, files in os.walk(os.path.join(root, top)):
            # The browser test harness's npm packages are not ours.
            if "node_modules" in dirs:
                dirs.remove("node_modules")
            for file_name in sorted(files):
                if not file_name.endswith(EXTENSIONS):
                    continue
                source = os.path.relpath(os.path.join(directory, file_name), root)
                own = target_of(source, folder_map)
                if own is None:
                    errors.append("%s: no target for its folder in cmake/Targets.cmake" % source)
                    continue
                with open(os.path.join(root, source), errors="replace") as f:
                    lines = f.readlines()
                for number, line in enumerate(lines, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    header = resolve(root, source, m.group(1))
                    if header is None:
                        continue
                    other = target_of(header, folder_map)
                    if other is None or other in allowed.get(own, {own}):
                        continue
                    errors.append("%s:%d: %s (%s, level %s) includes %s of %s (level %s), which it does not stand on"
                                  % (source, number, source, own, levels.get(own, "?"), header, other,
                                     levels.get(other, "?")))
    return errors


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)
    root = os.path.abspath(root)
    folder_map, levels, deps = read_targets(root)
    levels.setdefault(PROGRAMS, max(levels.values()) + 1)
    errors = check_graph(levels, deps, folder_map)
    if not errors:
        errors = check_includes(root, folder_map, levels, closure(deps))
    for error in errors:
        print(error, file=sys.stderr)
    if errors:
        print("%d layering error(s)" % len(errors), file=sys.stderr)
        return 1
    order = sorted(deps, key=lambda t: (levels.get(t, 0), t))
    print("layers kept: " + ", ".join("%s(%d)" % (t, levels[t]) for t in order))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
