"""`python -m velkorin`: the `velkorin` command."""

import sys

from .cli import main

sys.exit(main())
