"""kaven-view: a local web page to see a picture's KAVEN, ACE and RSR corrections side by
side, tune every option on a preview, and save the full-size outputs.

    kaven-view photo.jpg -sf sprays.txt -o corrected/
    python3 -m kaven.view photos/

The server listens on 127.0.0.1 only and prints the page's address with its access
token. A preview is kaven.correct of a copy of the picture at the page's size (an exact
area average, 1024 pixels on the long side by default), not a crop of the full-size
result; Save writes the command line's own files with kaven.correct_file.
"""

from kaven.view.server import main

__all__ = ["main"]
