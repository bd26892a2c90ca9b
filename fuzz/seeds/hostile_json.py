"""Large seeds for the JSON fuzz targets, written when the fuzzers run (too big to keep in the tree).

Each <name>.large.py beside the seed folders calls write_seeds() with its own record shapes; the
hostile shapes (deep nesting, millions of small values, one long string) are shared.
"""
import json
import os
import sys

SIXTEEN_MIB = 16 << 20


def hostile_shapes(size=SIXTEEN_MIB):
    half = size // 2
    yield "deep_arrays.json", b"[" * half + b"]" * half
    yield "deep_objects.json", b'{"a":' * (size // 10) + b"0" + b"}" * (size // 10)
    count = (size - 16) // 3
    yield "wide_arrays.json", b'{"items":[' + b"[]," * count + b"[]]}"
    yield "wide_objects.json", b"[" + b"{}," * count + b"{}]"
    yield "wide_numbers.json", b'{"value":[' + b"0," * ((size - 16) // 2) + b"0]}"
    yield "long_string.json", b'{"value":"' + b"x" * (size - 16) + b'"}'


def write_seeds(out_dir, records):
    """Writes the hostile shapes and the given (name, value) records as compact JSON into out_dir."""
    os.makedirs(out_dir, exist_ok=True)
    for name, data in hostile_shapes():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)
    for name, value in records:
        with open(os.path.join(out_dir, name), "w") as f:
            json.dump(value, f, separators=(",", ":"))


def out_dir_from_args():
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} OUT_DIR")
    return sys.argv[1]
