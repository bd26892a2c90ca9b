#!/usr/bin/env python3
"""Large seeds of fuzz_pending_link: the hostile shapes."""
from hostile_json import out_dir_from_args, write_seeds

write_seeds(out_dir_from_args(), [("padded.json", {"fingerprint": "f" * 64, "clientKey": "k" * 32,
                                                   "padding": [[n, str(n)] for n in range(200000)]})])
