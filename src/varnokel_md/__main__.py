"""python -m varnokel_md: the command line."""

import sys

from .cli import main

sys.exit(main())
