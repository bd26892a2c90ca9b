#!/usr/bin/env python3
"""Large seeds of fuzz_share_json: a 4,000-photo listing and the hostile shapes."""
from hostile_json import out_dir_from_args, write_seeds


def photo(n):
    return {"id": f"it-{n:06d}", "kind": "file", "name": f"IMG_{n:06d}.HEIC", "mime": "image/heic",
            "size": 2000000 + n, "capture_time": 1690000000000 + n, "capture_timezone": "Europe/Oslo",
            "preview_url": f"/api/items/it-{n:06d}/preview", "viewable": True, "space_id": "sp-1",
            "latitude": 59.9, "longitude": 10.7, "media_type": "photo", "role": "owner"}


write_seeds(out_dir_from_args(), [("listing_4k.json", {"items": [photo(n) for n in range(4000)]})])
