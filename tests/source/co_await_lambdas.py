#!/usr/bin/env python3
"""Lists every lambda with captures that is made inside a co_await expression.

Debian 12's GCC 12 destroys a temporary made inside a co_await expression one time too many when
it is a lambda with captures (or a braced aggregate): a captured shared_ptr or QPointer then lets go
of its object twice, which corrupts the heap long after. Such a lambda is named before the co_await.

usage: co_await_lambdas.py SOURCE_ROOT   (exit 1 and one line per lambda when there is one)
"""
import pathlib
import re
import sys

FOLDERS = ("app", "archive", "livephoto", "workspace", "share", "platform", "thumbnail", "tests", "bench", "fuzz")


def blank_comments_and_literals(text):
    """Comments, string and character literals become spaces (line breaks kept)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # digit separator: 1'000
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(" " * (j - i))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def await_expression(code, start):
    """The text of a co_await expression: up to the ';' or the bracket that closes around it."""
    depth = 0
    i = start
    while i < len(code):
        c = code[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth < 0:
                break
        elif c == ";" and depth == 0:
            break
        i += 1
    return code[start:i]


LAMBDA = re.compile(r"(?:^|(?<=[(,={:?]))\s*\[([^\[\]]*)\]\s*(?:\(|\{|mutable\b|->)")


def capturing_lambdas(path):
    text = path.read_text(encoding="utf-8", errors="replace")
    code = blank_comments_and_literals(text)
    for m in re.finditer(r"\bco_await\b", code):
        expression = await_expression(code, m.end())
        for lam in LAMBDA.finditer(expression):
            if lam.group(1).strip():
                offset = m.end() + lam.start(1)
                yield text.count("\n", 0, offset) + 1, lam.group(1).strip()


def main():
    root = pathlib.Path(sys.argv[1])
    found = []
    for folder in FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix in (".cpp", ".h") and path.is_file():
                for line, captures in capturing_lambdas(path):
                    found.append(f"{path.relative_to(root)}:{line}: lambda [{captures}] made inside a co_await: name it first")
    print("\n".join(found) if found else "no capturing lambda inside a co_await")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
