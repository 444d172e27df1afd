"""What kaven-view's tests share: a server in a process of its own, requests to it, and
Debian's Chromium driven headless through its chromedriver."""

import base64
import http.client
import json
import os
import re
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np
import pytest

# No test of the viewer may hang the suite: each gets this long.
TEST_SECONDS = 60


@pytest.fixture
def time_limit():
    def expired(signum, frame):
        raise TimeoutError(f"the test took longer than {TEST_SECONDS} s")

    previous = signal.signal(signal.SIGALRM, expired)
    signal.setitimer(signal.ITIMER_REAL, TEST_SECONDS)
    yield
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


class Server:
    """python3 -m kaven.view with these arguments, until stop(); its address and token are
    read from the line it prints."""

    def __init__(self, *args, command=(sys.executable, "-m", "kaven.view"), env=None):
        self.process = subprocess.Popen([*command, *map(str, args), "--no-browser"],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, env=env)
        line = self._first_line(30)
        match = re.fullmatch(r"kaven-view: (http://127\.0\.0\.1:(\d+)/\?token=([\w-]+))\n", line)
        if not match:
            self.process.kill()
            _, errors = self.process.communicate(timeout=10)
            pytest.fail(f"kaven-view printed {line!r}, then: {errors}")
        self.url = match.group(1)
        self.port = int(match.group(2))
        self.token = match.group(3)
        self.base = f"http://127.0.0.1:{self.port}"

    def _first_line(self, seconds):
        with selectors.DefaultSelector() as waiting:
            waiting.register(self.process.stdout, selectors.EVENT_READ)
            if not waiting.select(seconds):
                return ""
        return self.process.stdout.readline()

    def request(self, method, path, body=None, headers=None, token=True):
        """(status, headers, body) of one request; the token goes in the page's header."""
        sent = dict(headers or {})
        if token:
            sent.setdefault("X-Kaven-Token", self.token)
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            sent.setdefault("Content-Type", "application/json")
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            connection.request(method, path, body=body, headers=sent)
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def stop(self):
        """Stops it as a user would (SIGTERM); it must end cleanly and quickly."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            pytest.fail("kaven-view did not stop within 20 s of SIGTERM")
        self.process.stdout.close()
        self.process.stderr.close()
        return self.process.returncode


# ---- Chromium ----

def chromium_programs():
    """Chromium and chromedriver from PATH (or KAVEN_CHROMIUM and KAVEN_CHROMEDRIVER), or
    the reason they cannot be had."""
    browser = os.environ.get("KAVEN_CHROMIUM") or shutil.which("chromium")
    driver = os.environ.get("KAVEN_CHROMEDRIVER") or shutil.which("chromedriver")
    missing = [name for name, path in (("chromium", browser), ("chromedriver", driver))
               if not path]
    if missing:
        return None, (f"{' and '.join(missing)} not found on PATH: apt-get install chromium "
                      "chromium-driver (or set KAVEN_CHROMIUM and KAVEN_CHROMEDRIVER)")
    return (browser, driver), None


def start_chromium(width=1280, height=1000):
    """A headless Chromium with a fresh profile that talks to no one but the loopback."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    programs, reason = chromium_programs()
    if programs is None:
        pytest.skip(reason)
    browser, driver = programs
    profile = tempfile.mkdtemp(prefix="kaven-view-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = browser
    for argument in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--disable-extensions", "--disable-dev-shm-usage",
                     "--force-device-scale-factor=1", f"--window-size={width},{height}",
                     f"--user-data-dir={profile}"):
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    # The sanitizer runs preload their runtime into the tests' processes; the browser is
    # no part of what they check.
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("LD_PRELOAD", "ASAN_OPTIONS", "TSAN_OPTIONS")}
    service = Service(executable_path=driver, env=environment)
    chrome = webdriver.Chrome(service=service, options=options)
    chrome.set_page_load_timeout(30)
    chrome.set_script_timeout(30)
    chrome.profile_folder = profile
    return chrome


def stop_chromium(chrome):
    try:
        chrome.quit()
    finally:
        shutil.rmtree(chrome.profile_folder, ignore_errors=True)


def rgba_of(answer):
    """An image the page returned (kavenView.pixels or .viewport) as an H x W x 4 array."""
    data = np.frombuffer(base64.b64decode(answer["rgba"]), np.uint8)
    return data.reshape(answer["height"], answer["width"], 4)


def wait_until(condition, seconds=30, message="the page"):
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"{message}: not so within {seconds} s")
        time.sleep(0.05)
