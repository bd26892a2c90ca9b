#!/usr/bin/env python3
"""Finds what Debian 12's GCC 12 destroys twice around a co_await, by reading clang's syntax tree.

GCC 12 destroys these once more than it made them when they stand in the full-expression of a
co_await (inside its operand or before it): a lambda with captures, a braced aggregate whose type
has a destructor, and a defaulted argument of such an aggregate type. A captured shared_ptr or
QPointer then lets go of its object twice, which corrupts the heap long after. Each one is named
first, in a local variable before the co_await.

The clang plugin co_await_guard_plugin.cpp does the looking; this runs it over every translation
unit of the compile database that can hold a co_await of our own code (by its text and the text of
the headers it includes), several at a time.

usage: co_await_guard.py --clang CLANG++ --plugin PLUGIN.so --source ROOT --build BUILD [--only SOURCE]...
       co_await_guard.py --clang CLANG++ --plugin PLUGIN.so --source ROOT --cases FILE
         (the table of cases: each line marked `// caught` must be reported, nothing else may be)
exit 1 with one error per finding when there is one.
"""
import argparse
import concurrent.futures
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys

FOLDERS = ("app", "archive", "livephoto", "workspace", "share", "platform", "thumbnail", "tests", "bench", "fuzz")
SOURCE_SUFFIXES = (".cpp", ".cc", ".cxx")
HEADER_SUFFIXES = (".h", ".hpp")
SUSPENDS = re.compile(rb"\bco_(?:await|yield)\b")
INCLUDE = re.compile(rb'^[ \t]*#[ \t]*include[ \t]*[<"]([^>"]+)[>"]', re.M)
FINDING = re.compile(r"^(.*?):(\d+):(\d+): error: (.*in the full-expression of a co_await.*)$")


def own_files(root):
    """Our sources, less this guard's own (its table of cases holds every bad form on purpose)."""
    guard = pathlib.Path(__file__).resolve().parent
    files = []
    for folder in FOLDERS:
        base = root / folder
        if base.is_dir():
            files += [p for p in base.rglob("*") if p.suffix in SOURCE_SUFFIXES + HEADER_SUFFIXES and p.is_file()
                      and guard not in p.parents]
    return files


def compile_arguments(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def clang_flags(arguments):
    """What clang needs from a GCC command line: the preprocessor's view and the language, as a list of
    options (an option and its value together). Optimising, warning, debugging and sanitizer flags
    (some of them GCC's own) are left out."""
    keep = []
    args = arguments[1:]
    i = 0
    joined = ("-I", "-D", "-U", "-isystem", "-iquote", "-idirafter", "-include", "-imacros")
    while i < len(args):
        a = args[i]
        if a in joined and i + 1 < len(args):
            keep.append((a, args[i + 1]))
            i += 2
            continue
        if a.startswith(("-I", "-D", "-U", "-std=", "-isystem", "-iquote", "-idirafter")) or a in (
                "-pthread", "-fno-exceptions", "-fno-rtti", "-fexceptions", "-nostdinc", "-nostdinc++"):
            keep.append((a,))
        i += 1
    return keep


def flat(options):
    return [part for option in options for part in option]


def select_units(root, build, database):
    """Translation units to parse: those whose own text or whose included headers of ours hold a
    co_await; every header of ours that holds one is reached by at least one of them."""
    files = own_files(root)
    headers_by_tail = {}
    text = {}
    for f in files:
        text[f] = f.read_bytes()
        if f.suffix in HEADER_SUFFIXES:
            for n in range(1, len(f.parts)):
                headers_by_tail.setdefault("/".join(f.parts[-n:]), []).append(f)

    includes_cache = {}

    def includes(f):
        if f not in includes_cache:
            found = []
            for m in INCLUDE.finditer(text.get(f, b"")):
                name = m.group(1).decode(errors="replace")
                local = (f.parent / name)
                if local in text:
                    found.append(local)
                else:
                    found += headers_by_tail.get(name, [])
            includes_cache[f] = found
        return includes_cache[f]

    def reach(f):
        seen, todo = set(), [f]
        while todo:
            g = todo.pop()
            if g in seen:
                continue
            seen.add(g)
            todo += includes(g)
        return seen

    suspending = {f for f in files if SUSPENDS.search(text[f])}
    units = {}
    for entry in database:
        path = pathlib.Path(entry["directory"], entry["file"]).resolve()
        if path in text:
            units.setdefault(path, entry)

    chosen, covered = {}, set()
    for path, entry in sorted(units.items()):
        if path in suspending:
            chosen[path] = entry
            covered |= reach(path) & suspending
    for path, entry in sorted(units.items()):
        if (reach(path) & suspending) - covered:
            chosen[path] = entry
            covered |= reach(path) & suspending

    # Sources of ours outside this build (bench/ and fuzz/ are built only when asked for) are
    # parsed with every include folder and definition of the database.
    pooled = []
    for entry in database:
        for flag in clang_flags(compile_arguments(entry)):
            if flag not in pooled and not flag[0].startswith("-std="):
                pooled.append(flag)
    extra = {}
    for f in sorted(suspending - covered):
        if f.suffix in SOURCE_SUFFIXES and f not in units and build not in f.parents:
            extra[f] = flat(pooled)
    return chosen, extra


def run_clang(clang, plugin, root, path, flags):
    command = [clang, "-fsyntax-only", "-w", "-ferror-limit=0", "-std=c++20", *flags, f"-fplugin={plugin}",
               f"-fplugin-arg-co_await_guard-root={root}"]
    command += [f"-fplugin-arg-co_await_guard-folder={f}" for f in FOLDERS]
    command += ["-x", "c++", str(path)]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return done.returncode, done.stdout


def findings(output):
    return [m for m in (FINDING.match(line) for line in output.splitlines()) if m]


def check_tree(args, root):
    build = pathlib.Path(args.build).resolve()
    database_path = build / "compile_commands.json"
    if not database_path.is_file():
        print(f"{database_path}: missing (it is written when the build is configured)")
        return 1
    database = json.loads(database_path.read_text())
    chosen, extra = select_units(root, build, database)
    if args.only:
        only = {pathlib.Path(f).resolve() for f in args.only}
        chosen = {p: e for p, e in chosen.items() if p in only}
        extra = {p: e for p, e in extra.items() if p in only}
    jobs = [(path, flat(clang_flags(compile_arguments(entry)))) for path, entry in chosen.items()]
    jobs += list(extra.items())
    workers = args.jobs or max(1, len(os.sched_getaffinity(0)))
    reported, failures = [], []
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        results = pool.map(lambda job: (job[0], *run_clang(args.clang, args.plugin, root, *job)), jobs)
        for path, code, output in results:
            found = findings(output)
            for m in found:
                line = f"{os.path.relpath(m.group(1), root)}:{m.group(2)}:{m.group(3)}: {m.group(4)}"
                if line not in reported:
                    reported.append(line)
            if code != 0 and not found:
                failures.append(f"{os.path.relpath(path, root)}: clang could not read it:\n{output}")
    for line in failures + reported:
        print(line)
    print(f"read {len(jobs)} translation units; {len(reported)} finding(s)")
    return 1 if reported or failures else 0


def check_cases(args, root):
    """Each line marked `// caught` must be reported; no other line may be."""
    cases = pathlib.Path(args.cases).resolve()
    flags = args.flags or []
    code, output = run_clang(args.clang, args.plugin, root, cases, flags)
    found = {int(m.group(2)) for m in findings(output) if pathlib.Path(m.group(1)).resolve() == cases}
    lines = cases.read_text().splitlines()
    wanted = {n for n, line in enumerate(lines, 1) if line.rstrip().endswith("// caught")}
    wrong = []
    for n in sorted(wanted - found):
        wrong.append(f"{cases.name}:{n}: not caught: {lines[n - 1].strip()}")
    for n in sorted(found - wanted):
        wrong.append(f"{cases.name}:{n}: caught, but safe: {lines[n - 1].strip()}")
    if code != 0 and not found:
        wrong.append(f"clang could not read {cases}:\n{output}")
    print("\n".join(wrong) if wrong else f"all {len(wanted)} bad forms caught; the safe ones pass")
    return 1 if wrong else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--clang", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--build")
    parser.add_argument("--cases")
    parser.add_argument("--jobs", type=int)
    parser.add_argument("--only", action="append", help="with --build: read only this source (repeatable)")
    parser.add_argument("flags", nargs="*", help="compiler flags for --cases")
    args = parser.parse_args()
    root = pathlib.Path(args.source).resolve()
    return check_cases(args, root) if args.cases else check_tree(args, root)


if __name__ == "__main__":
    sys.exit(main())
