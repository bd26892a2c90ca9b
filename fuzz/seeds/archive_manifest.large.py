#!/usr/bin/env python3
"""Large seeds of fuzz_archive_manifest: 16 MiB manifests, valid and hostile, as manifests."""
from kestrum_large_seeds import write_seeds

write_seeds(as_archives=False)
