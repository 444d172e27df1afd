"""kaven-view's page in a real browser: Debian's Chromium, headless, on the loopback only.

The page's pixels are read back through its canvases and compared with kaven.correct run
here on the same copy of the picture, so what is checked is what a user sees."""

import dataclasses
import os
import shlex
import subprocess

import numpy as np
import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.select import Select

import kaven
from kaven.view import pictures
from kaven.view.corrections import Options, SprayChoice
from support import SAMPLES
from view_support import (Server, chromium_programs, rgba_of, start_chromium, stop_chromium,
                          time_limit, wait_until)  # noqa: F401 (a fixture)

_, _missing = chromium_programs()
pytestmark = [pytest.mark.skipif(_missing is not None, reason=_missing or ""),
              pytest.mark.usefixtures("time_limit")]

PREVIEW = 240  # the long side of the previews: the picture below is reduced to 240 x 160


@pytest.fixture(scope="module")
def chrome():
    browser = start_chromium()
    yield browser
    stop_chromium(browser)


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    top = tmp_path_factory.mktemp("view")
    (top / "pictures").mkdir()
    kaven.write(top / "pictures" / "picture.bmp",
                np.ascontiguousarray(kaven.read(SAMPLES / "rocket.bmp")[100:313, 150:470]))
    (top / "pictures" / "broken.bmp").write_bytes((SAMPLES / "rocket.bmp").read_bytes()[:3000])
    return top


@pytest.fixture(scope="module")
def server(folder, spray_file):
    running = Server(folder / "pictures", "-sf", spray_file, "-o", folder / "out",
                     "--preview-size", PREVIEW)
    yield running
    assert running.stop() == 0


@pytest.fixture(scope="module")
def page(chrome, server):
    chrome.get(server.url)
    wait_for_preview(chrome, Options())
    return chrome


def wait_for_preview(chrome, options):
    """Waits until the page shows the final preview for these options, and nothing else is
    being computed."""
    wanted = {"final": True, "options": dataclasses.asdict(options)}

    def shown():
        now = chrome.execute_script("return window.kavenView && kavenView.shown()")
        busy = chrome.execute_script("return document.body.dataset.busy")
        return now and busy == "false" and all(now[k] == v for k, v in wanted.items())

    wait_until(shown, message=f"a final preview for {options}")


def pixels(chrome, name):
    return rgba_of(chrome.execute_script("return kavenView.pixels(arguments[0])", name))


def viewport(chrome, selector, rectangle=None):
    """Where the preview lies on a viewport; with a rectangle (x, y, width, height) of its
    canvas pixels, also what it shows there."""
    box = None if rectangle is None else dict(zip(("x", "y", "width", "height"), rectangle))
    answer = chrome.execute_script("return kavenView.viewport(arguments[0], arguments[1])",
                                   selector, box)
    return (rgba_of(answer) if box else None), answer


def preview_copy(folder):
    return pictures.preview_copy(kaven.read(folder / "pictures" / "picture.bmp"), PREVIEW)


def set_number(chrome, element_id, value):
    field = chrome.find_element(By.ID, element_id)
    if field.get_attribute("value") != str(value):
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(str(value), Keys.TAB)


def set_check(chrome, element_id, value):
    box = chrome.find_element(By.ID, element_id)
    if box.is_selected() != value:
        box.click()


def set_options(chrome, options):
    """Sets every control as a user would, to these options."""
    for element_id in ("spp", "pps", "slope", "seed"):
        set_number(chrome, element_id, getattr(options, element_id))
    for element_id in ("regulator", "linearize", "extend"):
        set_check(chrome, element_id, getattr(options, element_id))
    s = options.sprays
    chrome.find_element(By.ID, "sprays-given" if s.given else "sprays-generated").click()
    if not s.given:
        for element_id, value in (("gen-n", s.n), ("gen-pps", s.pps), ("gen-radius", s.radius),
                                  ("gen-seed", s.seed)):
            set_number(chrome, element_id, value)
        set_check(chrome, "gen-uniform", s.uniform)
    wait_for_preview(chrome, options)


def test_the_page_loads_with_the_folder_and_a_broken_pictures_reason(page, folder):
    assert page.title == "kaven-view"
    names = [b.get_attribute("data-picture")
             for b in page.find_elements(By.CSS_SELECTOR, "#thumbnails button")]
    assert names == ["broken.bmp", "picture.bmp"]
    broken = page.find_element(By.CSS_SELECTOR, '#thumbnails button[data-picture="broken.bmp"]')
    wait_until(lambda: broken.get_attribute("aria-disabled") == "true", message="broken.bmp")
    with pytest.raises(kaven.FileError) as expected:
        kaven.read(folder / "pictures" / "broken.bmp")
    reason = str(expected.value).replace(str(folder / "pictures" / "broken.bmp"), "broken.bmp")
    assert broken.find_element(By.CSS_SELECTOR, ".reason").text == reason
    # The other picture was read and is shown, reduced to the page's size.
    assert page.execute_script("return kavenView.shown().picture") == "picture.bmp"
    assert page.find_element(By.CSS_SELECTOR, '[data-picture="picture.bmp"] img').is_displayed()
    assert (pixels(page, "original")[:, :, :3] == preview_copy(folder)).all()


@pytest.mark.parametrize("change, options", [
    (lambda chrome: set_number(chrome, "spp", 7), Options(spp=7)),
    (lambda chrome: chrome.find_element(By.ID, "regulator").click(),
     Options(spp=7, regulator=False)),
    (lambda chrome: (set_number(chrome, "slope", 12), set_number(chrome, "seed", 9)),
     Options(spp=7, regulator=False, slope=12, seed=9)),
    (lambda chrome: (chrome.find_element(By.ID, "sprays-generated").click(),
                     set_number(chrome, "gen-n", 12), set_number(chrome, "gen-pps", 40),
                     set_number(chrome, "gen-seed", 3)),
     Options(spp=7, regulator=False, slope=12, seed=9,
             sprays=SprayChoice(given=False, n=12, pps=40, seed=3))),
], ids=["spp", "regulator", "slope-and-seed", "generated-sprays"])
def test_a_changed_control_shows_exactly_kaven_correct_of_the_preview_copy(page, folder,
                                                                          small_sprays, change,
                                                                          options):
    before = {name: pixels(page, name) for name in ("kaven", "ace", "rsr")}
    change(page)
    wait_for_preview(page, options)
    if options.sprays.given:
        sprays = small_sprays
    else:
        s = options.sprays
        sprays = kaven.sprays(s.n, s.pps, s.radius, s.seed, s.uniform)
    expected = kaven.correct(preview_copy(folder), sprays, **options.keywords())
    for name in ("kaven", "ace", "rsr"):
        shown = pixels(page, name)
        assert (shown[:, :, 3] == 255).all()
        assert (shown[:, :, :3] == getattr(expected, name)).all(), name
    assert any((before[name] != pixels(page, name)).any() for name in before)


def test_zoom_to_100_and_pan_show_the_same_place_in_every_panel(page):
    page.find_element(By.ID, "show-grid").click()
    page.find_element(By.ID, "zoom-100").click()
    panels = ["original", "kaven", "ace", "rsr"]
    selectors = [f'#grid .panel[data-image="{name}"] .viewport' for name in panels]

    def check():
        origins = set()
        for name, selector in zip(panels, selectors):
            _, where = viewport(page, selector)
            assert where["scale"] == 1
            x, y = where["origin"]["x"], where["origin"]["y"]
            origins.add((x, y))
            image = pixels(page, name)
            # One preview pixel on one canvas pixel: the panel shows the preview's samples.
            top, left = max(0, -y), max(0, -x)
            bottom = min(image.shape[0], where["canvas"]["height"] - y)
            right = min(image.shape[1], where["canvas"]["width"] - x)
            assert bottom - top > 50 and right - left > 50
            shown, _ = viewport(page, selector, (left + x, top + y, right - left, bottom - top))
            assert (shown == image[top:bottom, left:right]).all(), name
        assert len(origins) == 1
        return origins.pop()

    start = check()
    target = page.find_element(By.CSS_SELECTOR, selectors[2])
    ActionChains(page).click_and_hold(target).move_by_offset(-30, -20).release().perform()
    moved = check()
    assert (moved[0] - start[0], moved[1] - start[1]) == (-30, -20)
    # The keyboard zooms too: + doubles, and the zoom is shared.
    target.send_keys("+")
    for selector in selectors:
        assert viewport(page, selector)[1]["scale"] == 2
    page.find_element(By.ID, "zoom-fit").click()
    assert viewport(page, selectors[0])[1]["scale"] < 2


def test_the_split_handle_divides_the_original_from_the_method_chosen(page):
    page.find_element(By.ID, "show-split").click()
    page.find_element(By.ID, "zoom-100").click()
    selector = "#split .viewport"

    def halves():
        """A row of the viewport across the middle of the preview."""
        _, where = viewport(page, selector)
        row = where["origin"]["y"] + pixels(page, "original").shape[0] // 2
        shown, _ = viewport(page, selector, (0, row, where["canvas"]["width"], 1))
        return shown[0], where, row - where["origin"]["y"]

    handle = page.find_element(By.ID, "handle")
    line, where, image_row = halves()
    middle = where["split"]
    assert abs(middle - where["canvas"]["width"] / 2) <= 1
    ActionChains(page).click_and_hold(handle).move_by_offset(-60, 0).release().perform()
    line, where, image_row = halves()
    assert abs(where["split"] - (middle - 60)) <= 1
    for method in ("kaven", "ace"):
        Select(page.find_element(By.ID, "split-method")).select_by_value(method)
        line, where, image_row = halves()
        split, x = where["split"], where["origin"]["x"]
        original = pixels(page, "original")[image_row]
        result = pixels(page, method)[image_row]
        # Left of the handle the original, right of it the result, column for column.
        assert (line[x + 10:split] == original[10:split - x]).all()
        assert (line[split:split + 100] == result[split - x:split - x + 100]).all()
    handle.send_keys(Keys.END)
    assert viewport(page, selector)[1]["split"] == where["canvas"]["width"]
    page.find_element(By.ID, "show-grid").click()


def test_save_writes_the_command_lines_bytes_and_shows_its_commands(page, server, folder,
                                                                    spray_file, tmp_path):
    options = Options(spp=7, regulator=False, slope=12, seed=9)
    set_options(page, options)
    page.find_element(By.ID, "save").click()
    wait_until(lambda: page.execute_script("return document.body.dataset.save") == "done",
               message="the save")
    assert page.find_element(By.ID, "save-progress").get_attribute("value") == "1"
    listed = [item.text for item in page.find_elements(By.CSS_SELECTOR, "#save-files li")]
    picture = folder / "pictures" / "picture.bmp"
    expected = kaven.correct_file(picture, spray_file, outdir=tmp_path, **options.keywords())
    assert listed == [os.path.basename(path) for path in expected]
    for path in expected:
        assert (folder / "out" / os.path.basename(path)).read_bytes() == open(path, "rb").read()
    commands = {pre.get_attribute("data-command"): pre.text
                for pre in page.find_elements(By.CSS_SELECTOR, "#save-commands pre")}
    assert sorted(commands) == ["kaven", "kaven-batch"]
    # The command shown, run as it is (but into a folder of its own), writes the same bytes.
    words = shlex.split(commands["kaven"])
    words[words.index("-outdir") + 1] = str(tmp_path / "typed")
    (tmp_path / "typed").mkdir()
    subprocess.run([os.environ.get("KAVEN_BINARY", "kaven"), *words[1:]], check=True,
                   capture_output=True, timeout=60)
    for path in expected:
        name = os.path.basename(path)
        assert (tmp_path / "typed" / name).read_bytes() == open(path, "rb").read()
    batch = shlex.split(commands["kaven-batch"])
    assert batch[:6] == ["kaven-batch", str(picture), "-o", str(folder / "out"), "-sf",
                         str(spray_file)]


def test_the_screenshot_shows_a_sample_and_its_three_corrections(chrome, tmp_path):
    """Makes docs/kaven-view.png when KAVEN_VIEW_SCREENSHOT names where to write it."""
    folder = tmp_path / "samples"
    folder.mkdir()
    for name in ("chelsea.bmp", "rocket.bmp"):
        (folder / name).write_bytes((SAMPLES / name).read_bytes())
    running = Server(folder, "-sf", SAMPLES / "sprays.txt")
    browser = chrome
    size = browser.get_window_size()
    browser.set_window_size(1440, 1050)
    try:
        browser.get(running.url)
        wait_for_preview(browser, Options())
        assert browser.execute_script("return kavenView.shown().picture") == "chelsea.bmp"
        wait_until(lambda: len(browser.find_elements(By.CSS_SELECTOR, "#thumbnails img")) == 2,
                   message="the thumbnails")
        # The sample is smaller than a preview: the page shows its full-size results.
        expected = kaven.correct(kaven.read(SAMPLES / "chelsea.bmp"),
                                 kaven.load_sprays(SAMPLES / "sprays.txt"), seed=1)
        for name in ("kaven", "ace", "rsr"):
            assert (pixels(browser, name)[:, :, :3] == getattr(expected, name)).all()
        target = os.environ.get("KAVEN_VIEW_SCREENSHOT") or str(tmp_path / "kaven-view.png")
        assert browser.save_screenshot(target)
        assert os.path.getsize(target) > 100_000
    finally:
        browser.set_window_size(size["width"], size["height"])
        assert running.stop() == 0
