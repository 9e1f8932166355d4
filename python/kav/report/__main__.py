import sys

from kav.report import main

sys.exit(main())
