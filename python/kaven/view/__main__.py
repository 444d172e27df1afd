import sys

from kaven.view.server import main

sys.exit(main())
