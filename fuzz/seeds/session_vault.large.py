#!/usr/bin/env python3
"""Large seeds of fuzz_session_vault: the hostile shapes."""
from hostile_json import out_dir_from_args, write_seeds

write_seeds(out_dir_from_args(), [("padded.json", {"value": "v" * 4096, "expiresAt": 1765843200.5,
                                                   "padding": [{"k": n} for n in range(100000)]})])
