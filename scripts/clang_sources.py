"""What the clang checks of scripts/ share: the library's sources, their flags
for clang, a precompiled header made by clang, and the sources a change
touched. Imported by scripts/check-thread-safety and scripts/check-tidy."""
import contextlib
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
SRC = os.path.join(TOP, "src")
# The public headers: a room of their own, outside src/.
PUBLIC = os.path.join(TOP, "include", "plenkor")
PRECOMPILED = os.path.join(SRC, "core", "Precompiled.h")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')


def parse_arguments(doc):
    """(build folder, jobs, {option: value}) from `BUILD_DIR [JOBS] [--NAME
    VALUE ...]`; None, with the usage printed, when it is not that."""
    args, options = sys.argv[1:], {}
    while any(arg.startswith("--") for arg in args):
        at = next(i for i, arg in enumerate(args) if arg.startswith("--"))
        if at + 1 >= len(args):
            args = []
            break
        options[args[at]] = args[at + 1]
        del args[at:at + 2]
    if not args or len(args) > 2 or (len(args) == 2 and not args[1].isdigit()):
        print(doc.strip(), file=sys.stderr)
        return None
    jobs = int(args[1]) if len(args) > 1 else os.cpu_count() or 1
    return os.path.abspath(args[0]), jobs, options


def library_flags(build_dir):
    """The defines, include folders and standard of the library's own compile
    in the build's compile_commands.json (the g++ options are left out)."""
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    entry = next((e for e in entries if "/plenkor_obj.dir/" in (e.get("output", "") + e.get("command", ""))
                  and not e["file"].endswith("cmake_pch.hxx.cxx")), None)
    if entry is None:
        return None
    arguments = entry.get("arguments") or shlex.split(entry["command"])
    flags, keep_next = [], False
    for arg in arguments[1:]:
        if keep_next:
            flags.append(arg)
            keep_next = False
        elif arg in ("-isystem", "-I", "-D"):
            flags.append(arg)
            keep_next = True
        elif arg.startswith(("-D", "-I", "-std=")):
            flags.append(arg)
    return flags


def library_batches(build_dir):
    """What the library's build compiles: its unity batch files (each several
    sources of src/ as one file) and the sources of src/ compiled alone; empty
    when the build has no unity batches."""
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    files = [os.path.join(e["directory"], e["file"]) for e in entries
             if "/plenkor_obj.dir/" in (e.get("output", "") + e.get("command", ""))]
    if not any("/Unity/unity_" in path for path in files):
        return []
    return sorted(path for path in files if "/Unity/unity_" in path or path.startswith(SRC + os.sep))


def files_of_src(suffixes):
    found = []
    for directory, _, files in os.walk(SRC):
        found.extend(os.path.join(directory, name) for name in files if name.endswith(suffixes))
    return sorted(found)


def includes_of(path):
    """The file names (no folders) a file includes."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return {os.path.basename(m.group(1)) for line in f if (m := INCLUDE.match(line))}
    except OSError:
        return set()


def changed_since(since):
    """Absolute paths of the files changed between `since` and the work tree."""
    changed = subprocess.run(["git", "diff", "--name-only", since, "--"], cwd=TOP, capture_output=True,
                             text=True, check=True).stdout.split()
    return {os.path.join(TOP, path) for path in changed}


def newest_first(paths, since):
    """`paths` ordered by their last change, the work tree's own first, then
    by the commits since `since`, newest first."""
    log = subprocess.run(["git", "diff", "--name-only", "HEAD", "--"], cwd=TOP, capture_output=True,
                         text=True, check=True).stdout.split()
    log += subprocess.run(["git", "log", "--name-only", "--format=", f"{since}..HEAD", "--"], cwd=TOP,
                          capture_output=True, text=True, check=True).stdout.split()
    rank = {}
    for path in log:
        rank.setdefault(os.path.join(TOP, path), len(rank))
    return sorted(paths, key=lambda path: rank.get(path, len(rank)))


@contextlib.contextmanager
def clang_precompiled_header(clang, flags):
    """Yields the path of src/core/Precompiled.h precompiled by clang, or None
    (with the compiler's errors printed) when it does not build."""
    with tempfile.TemporaryDirectory(prefix="plenkor-clang-") as scratch:
        pch = os.path.join(scratch, "Precompiled.h.pch")
        made = subprocess.run([clang, *flags, "-x", "c++-header", PRECOMPILED, "-o", pch],
                              capture_output=True, text=True)
        if made.returncode != 0:
            sys.stderr.write(made.stderr)
        yield pch if made.returncode == 0 else None


def run_each(commands, jobs):
    """Runs (source, command) pairs in parallel from the top of the tree;
    prints the output of each that fails and answers the failed sources."""
    def run(item):
        source, command = item
        done = subprocess.run(command, cwd=TOP, capture_output=True, text=True)
        return source, done.returncode, done.stdout + done.stderr

    failed = []
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for source, status, output in pool.map(run, commands):
            if status != 0:
                failed.append(source)
                sys.stderr.write(output)
    return failed
