#!/usr/bin/env python3
"""Checks every #include "..." of the tree against cmake/include-rules.txt.

    check-includes.py [--root DIR] [--rules FILE] [--expect FILE]

Prints one line per include that crosses a rule ("file:line: ...") and exits 1 if there
is any. With --expect, the faults found must be exactly the (non-empty) lines of FILE:
the checker's own test over a small tree with known faults.
"""
import argparse
import os
import re
import sys

SCANNED = ("Source", "common", "shell", "driver-addons", "pagecounter")
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".cxx", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


class Rule:
    def __init__(self, folder, forbidden, why, where):
        self.folder = folder
        self.forbidden = forbidden
        self.why = why
        self.where = where
        # "*" stands for one folder name; the match is the rule's own folder.
        self.pattern = re.compile(
            "^" + "/".join("[^/]+" if part == "*" else re.escape(part)
                           for part in folder.rstrip("/").split("/")) + "/")

    def own_folder(self, path):
        match = self.pattern.match(path)
        return match.group(0) if match else None


def read_rules(path):
    roots, rules, allowed = [], [], []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            where = f"{path}:{number}"
            if line.startswith("root "):
                roots.append(line.split(None, 1)[1].strip())
                continue
            allow = line.startswith("allow ")
            if allow:
                line = line[len("allow "):]
            fields = [field.strip() for field in line.split("|")]
            if len(fields) != 3 or not fields[0] or not fields[1]:
                sys.exit(f"{where}: a rule is: folder | folders it must not include | why")
            folder, forbidden, why = fields
            if allow:
                # An exception to the rules of its folder: these files or folders may be
                # included all the same.
                if not folder.endswith("/"):
                    sys.exit(f"{where}: folders end with /")
                allowed.append(Rule(folder, forbidden.split(), why, where))
                continue
            if not folder.endswith("/") or not all(f.endswith("/") for f in forbidden.split()):
                sys.exit(f"{where}: folders end with /")
            rules.append(Rule(folder, forbidden.split(), why, where))
    if not roots:
        sys.exit(f"{path}: no root")
    return roots, rules, allowed


def resolve(root, including, name, roots):
    """The tree path of an included file, found as the compiler finds it, or None."""
    candidates = [os.path.join(os.path.dirname(including), name)]
    candidates += [os.path.join(r, name) for r in roots]
    for candidate in candidates:
        candidate = os.path.normpath(candidate)
        if candidate.startswith("..") or os.path.isabs(candidate):
            continue
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate.replace(os.sep, "/")
    return None


def sources(root):
    for top in SCANNED:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def check(root, roots, rules, allowed):
    faults = []
    for path in sources(root):
        applying = [(rule, rule.own_folder(path)) for rule in rules]
        applying = [(rule, own) for rule, own in applying if own]
        if not applying:
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = resolve(root, path, match.group(1), roots)
                if target is None:
                    continue  # not a file of the tree: the compiler has the last word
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
                            f'{path}:{number}: includes "{match.group(1)}" ({target}): '
                            f"{rule.folder} must not include {crossed} ({rule.why})")
    return faults


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(here))
    parser.add_argument("--rules", default=os.path.join(here, "include-rules.txt"))
    parser.add_argument("--expect")
    args = parser.parse_args()

    roots, rules, allowed = read_rules(args.rules)
    faults = check(args.root, roots, rules, allowed)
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
