"""kaven-view's web server: the page, its script and style sheet, and the calls they make.

Bound to 127.0.0.1 only. Every request must carry the access token printed at start: the
first page load takes it from the URL and keeps it in a cookie for this port alone, and
the page's own calls send it in a header, which is required of every POST (another
site's page can make a browser send cookies, not headers). The Host header must name
this server, so that a name of another site resolved to 127.0.0.1 cannot reach it.
"""

import argparse
import asyncio
import base64
import collections
import concurrent.futures
import dataclasses
import hmac
import json
import os
import secrets
import signal
import sys
import threading
import time
import webbrowser

import tornado.httpserver
import tornado.netutil
import tornado.web

import kaven
from kaven.view import corrections, pictures
from kaven.view.corrections import BadOptions, Cancelled
from kaven.view.pictures import Refused

ADDRESS = "127.0.0.1"
# The page's requests carry a few options; nothing it sends comes near this.
BODY_LIMIT = 64 * 1024
THUMBNAIL_SIDE = 160
PREVIEW_SIDE = 1024
METHODS = ("kaven", "ace", "rsr")
STATIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
STATIC_FILES = {"view.js": "text/javascript; charset=utf-8",
                "view.css": "text/css; charset=utf-8"}


def coarse_side(preview_side):
    """The long side of the quick first preview: a sixteenth of the pixels."""
    return max(16, preview_side // 4)


def data_url(png):
    return "data:image/png;base64," + base64.b64encode(png).decode("ascii")


class Loaded:
    """A picture as the previews use it: its copies at the two preview sizes. The final
    copy is made when first asked for, so that the quick preview of a new picture comes
    as soon as it can; the picture itself is kept only until then."""

    def __init__(self, image, side):
        self.shape = image.shape
        self.fine_shape = pictures.scaled_size(image.shape[0], image.shape[1], side)
        small = coarse_side(side)
        self.coarse = (None if max(self.fine_shape) <= small
                       else pictures.preview_copy(image, small))
        self._image = image
        self._side = side
        self._fine = None
        self._originals = {}
        self._lock = threading.Lock()

    def copy(self, final):
        if not final:
            return self.coarse
        with self._lock:
            if self._fine is None:
                self._fine = pictures.preview_copy(self._image, self._side)
                self._image = None
            return self._fine

    def original(self, final):
        with self._lock:
            if final in self._originals:
                return self._originals[final]
        shown = data_url(pictures.png_bytes(pictures.display_rgb(self.copy(final))))
        with self._lock:
            self._originals[final] = shown
        return shown


class View:
    """What the server holds: the source, the sprays, the work and its caches."""

    PICTURES_KEPT = 2
    RESULTS_KEPT = 8

    def __init__(self, source, sprays, output_root, port, token, threads=0,
                 preview_side=PREVIEW_SIDE):
        self.source = source
        self.sprays = sprays
        self.output_root = os.path.abspath(output_root)
        self.token = token
        self.cookie = f"kaven-view-{port}"
        self.hosts = {f"{ADDRESS}:{port}", f"localhost:{port}"}
        self.preview_side = preview_side
        self.previewer = corrections.Previewer(threads)
        self.saver = corrections.Saver(source, sprays, output_root, threads)
        self.preview_pool = concurrent.futures.ThreadPoolExecutor(1, "kaven-preview")
        self.thumbnail_pool = concurrent.futures.ThreadPoolExecutor(2, "kaven-thumbnail")
        self.save_pool = concurrent.futures.ThreadPoolExecutor(1, "kaven-save")
        self._loaded = collections.OrderedDict()
        self._results = collections.OrderedDict()
        self._thumbnails = {}
        self._lock = threading.Lock()

    def authorised(self, handler, header_only):
        offered = [handler.request.headers.get("X-Kaven-Token")]
        if not header_only:
            offered += [handler.get_cookie(self.cookie), handler.get_query_argument("token", None)]
        expected = self.token.encode()
        # Every offer is compared, in time independent of where it differs.
        matches = [hmac.compare_digest(text.encode("utf-8", "replace"), expected)
                   for text in offered if text is not None]
        return any(matches)

    def info(self):
        given = self.sprays.given
        return {
            "version": kaven.__version__,
            "source": {"kind": self.source.kind, "given": self.source.given},
            "pictures": self.source.names,
            "outside": self.source.outside,
            "ignored": self.source.ignored,
            "sprays": None if given is None else {
                "name": os.path.basename(self.sprays.path), "count": given.count,
                "pps": given.pps},
            "defaults": {"spp": 20, "pps": 400, "slope": 64, "regulator": True,
                         "linearize": False, "extend": False, "seed": 1,
                         "sprays": {"given": given is not None, "n": 100, "pps": 400,
                                    "radius": 1.0, "seed": 1, "uniform": False}},
            "output": self.output_root,
            "preview": {"side": self.preview_side, "coarse": coarse_side(self.preview_side)},
            "formats": list(corrections.FORMATS),
        }

    # ---- work, on the pools' threads ----

    def load(self, name):
        with self._lock:
            if name in self._loaded:
                self._loaded.move_to_end(name)
                return self._loaded[name]
        loaded = Loaded(self.source.read(name), self.preview_side)
        with self._lock:
            self._loaded[name] = loaded
            while len(self._loaded) > self.PICTURES_KEPT:
                self._loaded.popitem(last=False)
        return loaded

    def preview(self, ticket, name, stage, options):
        """The answer to the page's preview call; Cancelled when a newer call came first."""
        if self.previewer.stale(ticket):
            raise Cancelled()
        loaded = self.load(name)
        final = stage != "coarse" or loaded.coarse is None
        key = (name, final, options)
        with self._lock:
            if key in self._results:
                self._results.move_to_end(key)
                return self._results[key]
        started = time.perf_counter()
        copy = loaded.copy(final)
        sprays = self.sprays.get(options.sprays)
        done = self.previewer.compute(ticket, copy, sprays, options)
        images = {"original": loaded.original(final)}
        for method in METHODS:
            shown = pictures.display_rgb(getattr(done.results, method))
            images[method] = data_url(pictures.png_bytes(shown))
        answer = {
            "picture": name, "final": final, "options": dataclasses.asdict(options),
            "width": copy.shape[1], "height": copy.shape[0],
            "fine": {"width": loaded.fine_shape[1], "height": loaded.fine_shape[0]},
            "full": {"width": loaded.shape[1], "height": loaded.shape[0]},
            "exact": copy.shape[:2] == loaded.shape[:2], "depth": copy.dtype.itemsize * 8,
            "spp": done.spp, "pps": done.pps, "seconds": time.perf_counter() - started,
            "images": images,
        }
        with self._lock:
            self._results[key] = answer
            while len(self._results) > self.RESULTS_KEPT:
                self._results.popitem(last=False)
        return answer

    def thumbnail(self, name):
        """(PNG bytes, None) or (None, the reason the picture cannot be shown)."""
        with self._lock:
            if name in self._thumbnails:
                return self._thumbnails[name]
        try:
            image = self.source.read(name)
            small = pictures.preview_copy(image, THUMBNAIL_SIDE)
            made = (pictures.png_bytes(pictures.display_rgb(small)), None)
        except kaven.FileError as error:
            made = (None, str(error))
        except MemoryError:
            made = (None, f"{name}: not enough memory to read it")
        with self._lock:
            self._thumbnails[name] = made
        return made

    def close(self):
        """Stops what runs (within a row), and waits for the threads."""
        self.previewer.stop()
        self.saver.stop()
        for pool in (self.preview_pool, self.thumbnail_pool, self.save_pool):
            pool.shutdown(wait=True, cancel_futures=True)


# ---- the handlers ------------------------------------------------------------------


class Handler(tornado.web.RequestHandler):
    def initialize(self, view):
        self.view = view

    def set_default_headers(self):
        self.set_header("Cache-Control", "no-store")
        self.set_header("X-Content-Type-Options", "nosniff")
        self.set_header("Referrer-Policy", "no-referrer")
        self.set_header("X-Frame-Options", "DENY")

    def prepare(self):
        if self.request.host not in self.view.hosts:
            return self.fail(403, "this server answers only at 127.0.0.1")
        if not self.view.authorised(self, header_only=self.request.method != "GET"):
            return self.fail(403, "the access token printed by kaven-view is required")
        return None

    def fail(self, status, reason):
        self.set_status(status)
        self.finish({"error": reason})

    def body(self):
        try:
            data = json.loads(self.request.body or b"{}")
        except ValueError:
            data = None
        if not isinstance(data, dict):
            raise tornado.web.HTTPError(400, "the request must be a JSON object")
        return data

    def write_error(self, status_code, **kwargs):
        error = kwargs.get("exc_info", (None, None))[1]
        reason = getattr(error, "log_message", None) or self._reason
        self.finish({"error": reason})

    def log_exception(self, typ, value, tb):
        if not isinstance(value, tornado.web.HTTPError):
            super().log_exception(typ, value, tb)


class Page(Handler):
    def get(self):
        if self.get_query_argument("token", None) is not None:
            # The token moves from the address bar (and the history) into a cookie.
            self.set_cookie(self.view.cookie, self.view.token, httponly=True, samesite="Strict")
            return self.redirect("/", status=303)
        with open(os.path.join(STATIC, "index.html"), encoding="utf-8") as page:
            html = page.read().replace("{{token}}", self.view.token)
        self.set_header("Content-Type", "text/html; charset=utf-8")
        self.set_header("Content-Security-Policy",
                        "default-src 'none'; script-src 'self'; style-src 'self'; "
                        "img-src 'self' data: blob:; connect-src 'self'; "
                        "form-action 'none'; frame-ancestors 'none'; base-uri 'none'")
        return self.finish(html)


class Static(Handler):
    def get(self, name):
        if name not in STATIC_FILES:
            raise tornado.web.HTTPError(404, "no such file")
        with open(os.path.join(STATIC, name), "rb") as file:
            self.set_header("Content-Type", STATIC_FILES[name])
            self.finish(file.read())


class Info(Handler):
    def get(self):
        self.finish(self.view.info())


class Thumbnail(Handler):
    async def get(self):
        name = self.get_query_argument("picture", "")
        try:
            self.view.source.path_of(name)
        except Refused as refusal:
            return self.fail(403, str(refusal))
        loop = asyncio.get_running_loop()
        png, reason = await loop.run_in_executor(self.view.thumbnail_pool,
                                                 self.view.thumbnail, name)
        if png is None:
            return self.fail(422, reason)
        self.set_header("Content-Type", "image/png")
        return self.finish(png)


class PreviewCall(Handler):
    async def post(self):
        data = self.body()
        name = data.get("picture")
        stage = data.get("stage", "fine")
        try:
            self.view.source.path_of(name)
            if stage not in ("coarse", "fine"):
                raise BadOptions("stage must be coarse or fine")
            options = corrections.options_from(data.get("options", {}),
                                               self.view.sprays.given is not None)
        except Refused as refusal:
            return self.fail(403, str(refusal))
        except BadOptions as error:
            return self.fail(400, str(error))
        ticket = self.view.previewer.ticket()
        loop = asyncio.get_running_loop()
        try:
            answer = await loop.run_in_executor(self.view.preview_pool, self.view.preview,
                                                ticket, name, stage, options)
        except Cancelled:
            return self.fail(409, "a newer preview was asked for")
        except Refused as refusal:
            return self.fail(403, str(refusal))
        except kaven.FileError as error:
            return self.fail(422, str(error))
        except MemoryError:
            return self.fail(507, "not enough memory for this preview")
        except ValueError as error:
            return self.fail(400, str(error))
        return self.finish(answer)


class SaveCall(Handler):
    def get(self):
        job = self.view.saver.jobs.get(self.get_query_argument("job", ""))
        if job is None:
            return self.fail(404, "no such save")
        return self.finish(job.report())

    def post(self):
        data = self.body()
        name = data.get("picture")
        output_format = data.get("format")
        quality = data.get("quality", 95)
        try:
            options = corrections.options_from(data.get("options", {}),
                                               self.view.sprays.given is not None)
            if output_format is not None and output_format not in corrections.FORMATS:
                raise BadOptions(f"format must be one of {', '.join(corrections.FORMATS)}")
            quality = corrections.quality_from(quality)
            started = self.view.saver.start(name, options, output_format, quality)
        except Refused as refusal:
            return self.fail(403, str(refusal))
        except BadOptions as error:
            return self.fail(400, str(error))
        if started is None:
            return self.fail(409, "a save is running: wait for it or cancel it")
        job, path = started
        asyncio.get_running_loop().run_in_executor(
            self.view.save_pool, self.view.saver.run, job, path, options, output_format, quality)
        self.set_status(202)
        return self.finish(job.report())


class CancelCall(Handler):
    def post(self):
        job = self.view.saver.cancel(self.body().get("job"))
        if job is None:
            return self.fail(404, "no such save")
        return self.finish(job.report())


def application(view):
    arguments = {"view": view}
    return tornado.web.Application(
        [
            (r"/", Page, arguments),
            (r"/static/([a-z.]+)", Static, arguments),
            (r"/api/info", Info, arguments),
            (r"/api/thumbnail", Thumbnail, arguments),
            (r"/api/preview", PreviewCall, arguments),
            (r"/api/save", SaveCall, arguments),
            (r"/api/save/cancel", CancelCall, arguments),
        ],
        # Requests are not logged: the token must not end up in a terminal's scrollback.
        log_function=lambda handler: None,
        compress_response=False,
    )


# ---- the program ---------------------------------------------------------------------


def _side(text):
    value = int(text)
    if not 16 <= value <= 4096:
        raise argparse.ArgumentTypeError("must be 16 to 4096")
    return value


def _threads(text):
    value = int(text)
    if not 0 <= value <= 256:
        raise argparse.ArgumentTypeError("must be 0 (one per CPU this process may use) to 256")
    return value


def _port(text):
    value = int(text)
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError("must be 0 to 65535")
    return value


def parser():
    p = argparse.ArgumentParser(
        prog="kaven-view",
        description="A local web page to compare a picture's KAVEN, ACE and RSR corrections "
                    "and tune them, then save the full-size outputs.")
    p.add_argument("picture", nargs="?", default=".", metavar="PICTURE | FOLDER",
                   help="a picture, or a folder of pictures (default: the current folder)")
    p.add_argument("-sf", dest="sprays", metavar="FILE",
                   help="a spray file; without it the page generates sprays as kaven-sprays "
                        "does")
    p.add_argument("-o", dest="output", metavar="DIR",
                   help="where Save writes the outputs (made if missing; default: beside "
                        "the pictures, as kaven writes them)")
    p.add_argument("--port", type=_port, default=0,
                   help="the port on 127.0.0.1 (default: a free one)")
    p.add_argument("--no-browser", action="store_true",
                   help="only print the page's address; do not open a browser")
    p.add_argument("--threads", type=_threads, default=0,
                   help="threads that filter (default 0: one per CPU this process may use)")
    p.add_argument("--preview-size", dest="preview_side", type=_side, default=PREVIEW_SIDE,
                   metavar="N", help="long side of the previews in pixels (default 1024)")
    p.add_argument("--version", action="version", version=f"kaven-view {kaven.__version__}")
    return p


def _graphical():
    return (sys.platform in ("darwin", "win32")
            or bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")))


def _open_browser(url):
    # Without a display the webbrowser module would take the terminal over with a text
    # browser; with one, a slow start must not hold the server up.
    if not _graphical():
        return
    threading.Thread(target=lambda: webbrowser.open(url), daemon=True).start()


async def _serve(view, sockets, url, open_browser):
    server = tornado.httpserver.HTTPServer(application(view), max_body_size=BODY_LIMIT,
                                           max_buffer_size=4 * BODY_LIMIT)
    server.add_sockets(sockets)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for number in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(number, stop.set)
    print(f"kaven-view: {url}", flush=True)
    print("Open that address in a browser on this machine; Ctrl-C stops the server.",
          flush=True)
    if open_browser:
        _open_browser(url)
    await stop.wait()
    server.stop()
    await loop.run_in_executor(None, view.close)


def main(argv=None):
    args = parser().parse_args(argv)
    try:
        source = pictures.Source(args.picture, args.output)
        sprays = corrections.SprayStore(args.sprays)
    except OSError as error:
        print(f"kaven-view: {error}", file=sys.stderr)
        return 2
    if not source.names and not source.outside:
        print(f"kaven-view: {args.picture}: no picture kaven reads in it", file=sys.stderr)
        return 2
    output = args.output or (source.root if source.kind == "folder"
                             else os.path.dirname(os.path.abspath(args.picture)))
    if os.path.exists(output) and not os.path.isdir(output):
        print(f"kaven-view: {output}: not a folder", file=sys.stderr)
        return 2
    try:
        sockets = tornado.netutil.bind_sockets(args.port, ADDRESS)
    except OSError as error:
        print(f"kaven-view: cannot listen on {ADDRESS}:{args.port}: {error.strerror}",
              file=sys.stderr)
        return 2
    port = sockets[0].getsockname()[1]
    token = secrets.token_urlsafe(24)
    view = View(source, sprays, output, port, token, args.threads, args.preview_side)
    url = f"http://{ADDRESS}:{port}/?token={token}"
    asyncio.run(_serve(view, sockets, url, not args.no_browser))
    return 0
