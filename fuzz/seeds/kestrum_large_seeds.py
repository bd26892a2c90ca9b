"""Large seeds of the manifest fuzz targets: manifests of up to 16 MiB (the largest an archive may
hold), valid and hostile, too big to keep in the tree; as they are for fuzz_archive_manifest, and
inside whole archives for the archive readers. The NAME.large.py scripts call write_seeds."""
import hashlib
import json
import os
import struct
import sys

MANIFEST_MAX = 16 * 1024 * 1024


def manifest(photo, video, padding=""):
    doc = {
        "asset": {"creationDate": "2024-05-01T08:30:00Z", "location": {"latitude": 37.3, "longitude": -122.0}},
        "format": "Quillfern Kestrum",
        "resources": [
            {"length": len(photo), "offset": 0, "originalFilename": "IMG_0001.JPG", "phAssetResourceType": "photo",
             "role": "photo", "sha256": hashlib.sha256(photo).hexdigest(), "uniformTypeIdentifier": "public.jpeg"},
            {"length": len(video), "offset": len(photo), "originalFilename": "IMG_0001.MOV",
             "phAssetResourceType": "pairedVideo", "role": "pairedVideo", "sha256": hashlib.sha256(video).hexdigest(),
             "uniformTypeIdentifier": "com.apple.quicktime-movie"},
        ],
        "version": {"major": 1, "minor": 0},
    }
    if padding:
        doc["asset"]["note"] = padding
    return json.dumps(doc, indent=2).encode()


def padded_to(text, size):
    """The manifest text grown to exactly `size` bytes with trailing white space."""
    return text + b" " * (size - len(text))


def archive(manifest_bytes, payload):
    return b"QFRNKSTM" + struct.pack("<HHIQ", 1, 0, 0, len(manifest_bytes)) + manifest_bytes + payload


def shapes(photo, video):
    valid = manifest(photo, video)
    many_objects = b"[" + b"{}," * ((MANIFEST_MAX - 2) // 3 - 1) + b"{}]"
    nested = b"[" * (MANIFEST_MAX // 2) + b"]" * (MANIFEST_MAX // 2)
    nested_objects = b'{"a":' * ((MANIFEST_MAX - 1) // 6) + b"0" + b"}" * ((MANIFEST_MAX - 1) // 6)
    long_string = manifest(photo, video, "x" * (MANIFEST_MAX - len(valid) - 64))
    many_values = valid[:-1] + b', "extra": [' + b",".join([b"0"] * 9970) + b"]}"
    return {
        "valid-padded-16MiB": padded_to(valid, MANIFEST_MAX),
        "long-string-16MiB": padded_to(long_string, MANIFEST_MAX),
        "valid-longest-strings": manifest(photo, video, "x" * 4096),
        "valid-near-value-limit": many_values,
        "valid-then-nul": valid + b"\0" + b"{}",
        "many-empty-objects-16MiB": padded_to(many_objects, MANIFEST_MAX),
        "nested-arrays-16MiB": nested,
        "nested-objects-16MiB": padded_to(nested_objects, MANIFEST_MAX),
    }


def write_seeds(as_archives):
    """Writes the seeds into the folder given as the only argument."""
    if len(sys.argv) != 2:
        sys.exit("usage: " + sys.argv[0] + " OUT")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    photo = b"\xff\xd8\xff\xe0" + bytes(range(256)) * 4
    video = b"\x00\x00\x00\x14ftypqt  " + bytes(range(200))
    for name, text in shapes(photo, video).items():
        data, suffix = (archive(text, photo + video), ".kestrum") if as_archives else (text, ".json")
        with open(os.path.join(out, name + suffix), "wb") as f:
            f.write(data)
