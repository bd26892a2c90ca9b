#!/usr/bin/env python3
"""Large seeds of fuzz_paired_video: boxes nested 200,000 deep (1.6 MB) and more boxes than a walk looks at."""
from deep_boxes import write_seeds

write_seeds()
