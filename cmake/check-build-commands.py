#!/usr/bin/env python3
"""Checks that building a configured folder needs no privileges.

    check-build-commands.py --build DIR [--source DIR] [--expect FILE]

Reads every command `ninja` runs for the default target of DIR (`ninja -t commands`) and
every file it makes (`ninja -t targets all`), and prints one line per fault:
  - a command that starts the test sandbox, a namespace or another user (unshare,
    nsenter, setpriv, sudo, su, chroot, mount), changes owners or capabilities, or runs a
    test program to list its tests (tests are listed when ctest runs);
  - a command that runs cmake's install rules (they write outside the build folder);
  - a script of the source tree run by a command that does any of these;
  - a file made outside the build folder.
Exits 1 if there is any. With --expect, the faults found must be exactly the (non-empty)
lines of FILE, with @BUILD standing for DIR: the checker's own test over a small
build.ninja with known faults.
"""
import argparse
import os
import re
import shlex
import subprocess
import sys

# Words that run something with privileges or outside the build's reach. A word is a
# command's own word (a path's last part counts), so "sudo" in a file name does not match.
PRIVILEGED_TOOLS = {"unshare", "nsenter", "setpriv", "sudo", "su", "chroot", "mount", "chown",
                    "chgrp", "setcap", "fakeroot"}
# The sandbox and the tests' other runners (they start it).
SANDBOX = re.compile(r"tests/(support/sandbox|helper/\S*(sandbox-own-host|offscreen|run-in-session))")
TEST_LISTING = re.compile(r"--gtest_list_tests|GoogleTestAddTests")
INSTALL = re.compile(r"cmake_install\.cmake")


def ninja(build, *tool):
    return subprocess.run(["ninja", "-C", build, "-t", *tool], check=True, capture_output=True,
                          text=True).stdout


def words(command):
    try:
        return shlex.split(command)
    except ValueError:
        return command.split()


# What compilers read; anything else of the source tree a command names may be a script.
COMPILED = (".c", ".cc", ".cpp", ".h", ".hpp", ".ui", ".qrc")


def faults_of_text(text, script=False):
    """What a command or a script does that a build must not."""
    if script:
        # A script's comments may name what it does not do.
        text = "\n".join(re.sub(r"(^|\s)#.*", "", line) for line in text.splitlines())
    found = []
    if SANDBOX.search(text):
        found.append("starts the test sandbox")
    for word in re.findall(r"[^\s;&|()`$<>=\"']+", text):
        name = os.path.basename(word)
        if name in PRIVILEGED_TOOLS:
            found.append("runs " + name)
    if TEST_LISTING.search(text):
        found.append("lists a test program's tests")
    if INSTALL.search(text):
        found.append("runs the install rules")
    return sorted(set(found))


def check(build, source):
    build = os.path.realpath(build)
    faults = []
    scripts = set()
    for command in ninja(build, "commands").splitlines():
        shown = command.replace(build, "@BUILD")
        # Commands run in the build folder: a relative path is relative to it.
        paths = [os.path.normpath(os.path.join(build, word)) if "/" in word and word[0] != "-" else word
                 for word in words(command)]
        for fault in faults_of_text(" ".join(paths)):
            faults.append("command %s: %s" % (fault, shown))
        if source:
            # The sandbox is named as such above; other scripts are read for what they run.
            scripts.update(path for path in paths if path.startswith(source + os.sep)
                           and not path.startswith(build + os.sep) and not path.endswith(COMPILED) and not SANDBOX.search(path)
                           and os.path.isfile(path) and os.access(path, os.X_OK))
    for script in sorted(scripts):
        try:
            with open(script, encoding="utf-8") as f:
                text = f.read()
        except (UnicodeDecodeError, OSError):
            continue
        for fault in faults_of_text(text, script=True):
            faults.append("script %s: %s" % (fault, os.path.relpath(script, source)))
    for line in ninja(build, "targets", "all").splitlines():
        output, _, rule = line.rpartition(": ")
        if rule == "phony" or not output:
            continue
        path = os.path.normpath(os.path.join(build, output))
        if path != build and not path.startswith(build + os.sep):
            faults.append("made outside the build folder: " + path)
    return faults


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source")
    parser.add_argument("--expect")
    args = parser.parse_args()
    source = os.path.realpath(args.source) if args.source else None
    faults = check(args.build, source)
    if args.expect:
        with open(args.expect, encoding="utf-8") as f:
            build = os.path.realpath(args.build)
            expected = [line.rstrip("\n").replace("@BUILD", build).replace(build, "@BUILD")
                        for line in f if line.strip()]
        if sorted(faults) != sorted(expected):
            print("expected:\n  " + "\n  ".join(sorted(expected)))
            print("found:\n  " + "\n  ".join(sorted(faults)))
            return 1
        return 0
    for fault in faults:
        print(fault)
    if faults:
        print("check-build-commands: %d command(s) or file(s) of %s need more than an ordinary user"
              % (len(faults), args.build))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
