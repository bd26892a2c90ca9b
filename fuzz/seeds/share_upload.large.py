#!/usr/bin/env python3
"""Large seeds of fuzz_share_upload (upload records and the service's upload replies): the hostile shapes."""
from hostile_json import out_dir_from_args, write_seeds

write_seeds(out_dir_from_args(), [("status_padded.json", {"received_bytes": 1048576, "chunk_size": 8388608,
                                                          "padding": [{"k": n} for n in range(100000)]})])
