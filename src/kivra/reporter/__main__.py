"""`python -m kivra.reporter`: the same as the `kivra-report` command."""

import sys

from kivra.reporter._cli import main

sys.exit(main())
