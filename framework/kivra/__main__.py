"""``python -m kivra``: the command-line front end."""

import sys

from kivra.cli.main import main

if __name__ == "__main__":
    sys.exit(main())
