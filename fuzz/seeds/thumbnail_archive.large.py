#!/usr/bin/env python3
"""Large seeds of fuzz_thumbnail_archive: 16 MiB manifests, valid and hostile, as archives holding them."""
from kestrum_large_seeds import write_seeds

write_seeds(as_archives=True)
