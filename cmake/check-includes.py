#!/usr/bin/env python3
"""Checks every #include "..." of the tree against cmake/include-rules.txt.

    check-includes.py [--root DIR] [--rules FILE] [--expect FILE]

Prints one line per include that crosses a rule or names no file of the tree
("file:line: ...") and exits 1 if there is any. With --expect, the faults found must be
exactly the (non-empty) lines of FILE: the checker's own test over a small tree with
known faults.
"""
import argparse
import fnmatch
import os
import re
import sys

SCANNED = ("Source", "common", "shell", "driver-addons", "pagecounter", "tests", "bench", "packaging")
# Fixture trees of this checker's own test: faults on purpose.
SKIPPED = ("tests/include-rules/",)
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".cxx", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def folder_pattern(folder):
    # "*" stands for one folder name; the match is the rule's own folder.
    return re.compile("^" + "/".join("[^/]+" if part == "*" else re.escape(part)
                                     for part in folder.rstrip("/").split("/")) + "/")


class Rule:
    def __init__(self, folder, forbidden, why, where):
        self.folder = folder
        self.forbidden = forbidden
        self.why = why
        self.where = where
        self.pattern = folder_pattern(folder)

    def own_folder(self, path):
        match = self.pattern.match(path)
        return match.group(0) if match else None


class Layers:
    """Sub-folders of one folder from the bottom up; "." is the folder's own files. A
    layer may include its own files and those of the layers below it."""

    def __init__(self, folder, names, why, where):
        self.folder = folder
        self.names = names
        self.why = why
        self.where = where

    def layer_of(self, path):
        if not path.startswith(self.folder):
            return None
        rest = path[len(self.folder):]
        name = rest.split("/", 1)[0] if "/" in rest else "."
        return self.names.index(name) if name in self.names else None

    def label(self, index):
        name = self.names[index]
        return self.folder + ("" if name == "." else name + "/") + ("*" if name == "." else "")


def read_rules(path):
    roots, rules, allowed, layers, generated = [], [], [], [], []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            where = f"{path}:{number}"
            if line.startswith("root "):
                roots.append(line.split(None, 1)[1].strip())
                continue
            if line.startswith("generated "):
                generated += line.split()[1:]
                continue
            kind = line.split(None, 1)[0]
            if kind in ("allow", "layers"):
                line = line[len(kind):].strip()
            fields = [field.strip() for field in line.split("|")]
            if len(fields) != 3 or not fields[0] or not fields[1]:
                sys.exit(f"{where}: a rule is: folder | folders it must not include | why")
            folder, listed, why = fields
            if not folder.endswith("/"):
                sys.exit(f"{where}: folders end with /")
            if kind == "layers":
                layers.append(Layers(folder, listed.split(), why, where))
            elif kind == "allow":
                # An exception to the rules of its folder: these files or folders may be
                # included all the same.
                allowed.append(Rule(folder, listed.split(), why, where))
            else:
                if not all(f.endswith("/") for f in listed.split()):
                    sys.exit(f"{where}: folders end with /")
                rules.append(Rule(folder, listed.split(), why, where))
    if not roots:
        sys.exit(f"{path}: no root")
    return roots, rules, allowed, layers, generated


def resolve(root, name, roots):
    """The tree path of an included file, found under the roots in order, or None. An
    include names the file's path under a root, never a path beside the including file."""
    for r in roots:
        candidate = os.path.normpath(os.path.join(r, name))
        if candidate.startswith("..") or os.path.isabs(candidate):
            continue
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate.replace(os.sep, "/")
    return None


def sources(root):
    for top in SCANNED:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            relative = os.path.relpath(folder, root).replace(os.sep, "/") + "/"
            if relative.startswith(SKIPPED):
                dirs[:] = []
                continue
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield relative + name


def check(root, roots, rules, allowed, layers, generated):
    faults = []
    for path in sources(root):
        applying = [(rule, rule.own_folder(path)) for rule in rules]
        applying = [(rule, own) for rule, own in applying if own]
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                name = match.group(1)
                target = resolve(root, name, roots)
                if target is None:
                    if any(fnmatch.fnmatch(os.path.basename(name), g) or fnmatch.fnmatch(name, g) for g in generated):
                        continue  # made by the build
                    faults.append(
                        f'{path}:{number}: includes "{name}", which names no file of the tree '
                        f"(an include names the file's path under {', or from '.join(('the top of the tree' if r == '.' else r + '/') for r in roots)})")
                    continue
                if any(rule.own_folder(path) and any(target == a or (a.endswith("/") and target.startswith(a))
                                                     for a in rule.forbidden)
                       for rule in allowed):
                    continue
                for rule, own in applying:
                    if target.startswith(own):
                        continue
                    crossed = next((f for f in rule.forbidden if target.startswith(f)), None)
                    if crossed:
                        faults.append(
                            f'{path}:{number}: includes "{name}" ({target}): '
                            f"{rule.folder} must not include {crossed} ({rule.why})")
                for stack in layers:
                    mine, theirs = stack.layer_of(path), stack.layer_of(target)
                    if mine is not None and theirs is not None and theirs > mine:
                        faults.append(
                            f'{path}:{number}: includes "{name}" ({target}): '
                            f"{stack.label(mine)} must not include {stack.label(theirs)}, a layer above it "
                            f"({stack.why})")
    return faults


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(here))
    parser.add_argument("--rules", default=os.path.join(here, "include-rules.txt"))
    parser.add_argument("--expect")
    args = parser.parse_args()

    roots, rules, allowed, layers, generated = read_rules(args.rules)
    faults = check(args.root, roots, rules, allowed, layers, generated)
    for fault in faults:
        print(fault)
    if args.expect:
        with open(args.expect, encoding="utf-8") as f:
            expected = [line.rstrip("\n") for line in f if line.strip()]
        if not expected or faults != expected:
            print("check-includes: the lines above differ from", args.expect, file=sys.stderr)
            return 1
        print(f"check-includes: {len(faults)} faults found as expected")
        return 0
    if faults:
        print(f"check-includes: {len(faults)} include(s) cross the rules of {args.rules}",
              file=sys.stderr)
        return 1
    print(f"check-includes: {sum(1 for _ in sources(args.root))} files follow the rules")
    return 0


if __name__ == "__main__":
    sys.exit(main())
