#!/usr/bin/env python3
"""Large seeds of fuzz_scene_snapshot: a snapshot of a large library and the hostile shapes."""
from hostile_json import out_dir_from_args, write_seeds

write_seeds(out_dir_from_args(), [("large_library.json", {
    "version": 1, "accountID": "acct-1", "section": "collections",
    "collectionPath": [{"personalAlbum": {"_0": "A1"}}, {"recent": {}}],
    "photoSort": "newest", "photoFilter": "all", "photoColumns": 4,
    "gridAnchors": {f"album-{n}": f"it-{n:06d}" for n in range(20000)},
    "viewedItems": {f"it-{n:06d}": f"album-{n % 50}" for n in range(50000)},
    "drafts": {}, "mapRegion": [59.9, 10.7, 0.5, 0.5]})])
