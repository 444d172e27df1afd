"""kaven-view without a browser: what it may read and write, the copies it previews, the
files and commands a save gives, and its server's refusals."""

import base64
import fractions
import io
import json
import os
import shlex
import subprocess
import threading
import time

import numpy as np
import pytest
from PIL import Image

import kaven
from kaven.view import corrections, pictures, server as view_server
from kaven.view.corrections import BadOptions, Options, SprayChoice
from kaven.view.pictures import Refused, Source
from support import (SAMPLES, needs_format, random_picture, rocket_crop, run_kaven,
                     run_kaven_sprays)
from view_support import Server, time_limit  # noqa: F401 (a fixture)

pytestmark = pytest.mark.usefixtures("time_limit")


@pytest.fixture
def folder(tmp_path):
    """A folder of pictures, a broken one, a file that is no picture, and links that stay
    inside or lead out of it."""
    top = tmp_path / "pictures"
    (top / "sub").mkdir(parents=True)
    kaven.write(top / "a.bmp", rocket_crop())
    kaven.write(top / "sub" / "b.bmp", rocket_crop(9, 11))
    (top / "broken.bmp").write_bytes((top / "a.bmp").read_bytes()[:100])
    (top / "notes.txt").write_text("not a picture\n")
    kaven.write(tmp_path / "outside.bmp", rocket_crop(5, 5))
    (top / "link-out.bmp").symlink_to(tmp_path / "outside.bmp")
    (top / "link-in.bmp").symlink_to(top / "a.bmp")
    (tmp_path / "elsewhere").mkdir()
    kaven.write(tmp_path / "elsewhere" / "c.bmp", rocket_crop(5, 5))
    (top / "dir-out").symlink_to(tmp_path / "elsewhere")
    return top


# ---- what may be read ----

def test_a_folder_lists_its_pictures_and_the_links_that_lead_out(folder):
    source = Source(folder)
    assert source.names == ["a.bmp", "broken.bmp", "link-in.bmp", "sub/b.bmp"]
    assert source.outside == ["link-out.bmp"]
    assert source.ignored == 1
    # A link inside keeps its own name (kaven names the outputs after it), and reads.
    assert source.path_of("link-in.bmp") == str(folder / "link-in.bmp")
    assert (source.read("sub/b.bmp") == rocket_crop(9, 11)).all()


@pytest.mark.parametrize("name, reason", [
    ("../outside.bmp", "only plain names"),
    ("sub/../a.bmp", "only plain names"),
    ("./a.bmp", "only plain names"),
    ("sub//b.bmp", "only plain names"),
    ("link-out.bmp", "leads outside the folder"),
    ("dir-out/c.bmp", "not one of the pictures"),
    ("notes.txt", "not one of the pictures"),
    ("missing.bmp", "not one of the pictures"),
    ("a.bmp\0", "not a picture name"),
    ("sub\\b.bmp", "not a picture name"),
    ("", "no picture named"),
    (None, "no picture named"),
])
def test_names_that_could_lead_elsewhere_are_refused(folder, name, reason):
    with pytest.raises(Refused, match=reason):
        Source(folder).path_of(name)


def test_absolute_names_are_refused_even_of_the_folders_own_pictures(folder):
    with pytest.raises(Refused, match="absolute paths are refused"):
        Source(folder).path_of(str(folder / "a.bmp"))


def test_a_picture_replaced_by_a_link_out_after_the_start_is_refused(folder, tmp_path):
    source = Source(folder)
    (folder / "a.bmp").unlink()
    (folder / "a.bmp").symlink_to(tmp_path / "outside.bmp")
    with pytest.raises(Refused, match="leads outside the folder"):
        source.read("a.bmp")


def test_a_picture_given_alone_is_the_only_file_read(folder):
    source = Source(folder / "a.bmp")
    assert source.names == ["a.bmp"]
    assert (source.read("a.bmp") == rocket_crop()).all()
    for neighbour in ("broken.bmp", "sub/b.bmp"):
        with pytest.raises(Refused, match="not one of the pictures"):
            source.path_of(neighbour)


def test_an_unreadable_picture_gives_kavens_reason_under_its_own_name(folder):
    with pytest.raises(kaven.FileError) as expected:
        kaven.read(folder / "broken.bmp")
    with pytest.raises(kaven.FileError) as got:
        Source(folder).read("broken.bmp")
    assert str(got.value) == str(expected.value).replace(str(folder / "broken.bmp"), "broken.bmp")


# ---- what may be written ----

def test_outputs_go_only_into_folders_inside_the_output_folder(tmp_path):
    out = tmp_path / "out"
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    made = pictures.output_folder(out, "day1/morning")
    assert made == os.path.realpath(out / "day1" / "morning") and os.path.isdir(made)
    (out / "inside").symlink_to(out / "day1")
    assert pictures.output_folder(out, "inside") == os.path.realpath(out / "day1")
    (out / "away").symlink_to(elsewhere)
    with pytest.raises(Refused, match="leads outside the output folder"):
        pictures.output_folder(out, "away/deeper")
    assert os.listdir(elsewhere) == []
    (out / "file").write_text("")
    with pytest.raises(Refused, match="not a folder"):
        pictures.output_folder(out, "file/deeper")


def test_a_link_out_named_like_an_output_is_refused(tmp_path):
    # kaven writes through a link onto its target: a link out would write out.
    out = tmp_path / "out"
    out.mkdir()
    (out / "a.bmp_s.txt_KAVEN__s_64_spp_20_pps_400_reg_ON.bmp").symlink_to(tmp_path / "t.bmp")
    (out / "b.bmp_s.txt_RSR__spp_20_pps_400.bmp").symlink_to(out)  # leads inside: harmless
    pictures.check_no_link_out(out, "b.bmp_s.txt_", out)
    with pytest.raises(Refused, match="a link out of the output folder"):
        pictures.check_no_link_out(out, "a.bmp_s.txt_", out)


@pytest.mark.parametrize("trap", ["folder", "output"])
def test_a_save_that_would_write_out_of_the_output_folder_fails_and_writes_nothing(
        folder, tmp_path, spray_file, trap):
    out, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    out.mkdir()
    if trap == "folder":  # the picture's subfolder of the output folder leads out
        (out / "sub").symlink_to(elsewhere)
        name = "sub/b.bmp"
    else:  # a link named like one of its outputs leads out
        (out / f"a.bmp_{spray_file.name}_RSR__spp_20_pps_60.bmp").symlink_to(elsewhere / "c.bmp")
        name = "a.bmp"
    before = sorted(os.listdir(elsewhere))
    saver = corrections.Saver(Source(folder), corrections.SprayStore(spray_file), out)
    job, path = saver.start(name, Options(seed=1), None, 95)
    saver.run(job, path, Options(seed=1), None, 95)
    assert job.state == "failed"
    assert "out of the output folder" in job.error or "outside the output folder" in job.error
    assert sorted(os.listdir(elsewhere)) == before
    assert saver.running is None


# ---- the copies previews are made of ----

def area_average_reference(image, height, width):
    """The mean of each output pixel's area, in exact fractions, rounded half up."""
    rows, columns = image.shape[:2]
    wide = image.reshape(rows, columns, -1).astype(object)

    def weights(size, count):
        cell = fractions.Fraction(size, count)
        return [[max(0, min(j + 1, (i + 1) * cell) - max(j, i * cell)) for j in range(size)]
                for i in range(count)]

    down, across = weights(rows, height), weights(columns, width)
    out = np.zeros((height, width, wide.shape[2]), np.int64)
    for i in range(height):
        for j in range(width):
            total = sum(down[i][r] * across[j][c] * wide[r, c]
                        for r in range(rows) for c in range(columns)
                        if down[i][r] and across[j][c])
            mean = total / (fractions.Fraction(rows, height) * fractions.Fraction(columns, width))
            out[i, j] = [int(v + fractions.Fraction(1, 2)) // 1 for v in mean]
    return out.reshape((height, width) + image.shape[2:])


@pytest.mark.parametrize("shape, size, dtype", [
    ((7, 5, 3), (3, 2), np.uint8),
    ((17, 23, 3), (5, 9), np.uint16),  # neither side a multiple of the other
    ((10, 10), (5, 5), np.uint8),  # grey, whole blocks
    ((12, 9, 4), (12, 4), np.uint16),  # alpha too, one side kept
    ((1, 9, 3), (1, 4), np.uint8),
])
def test_the_area_average_is_the_exact_mean_of_each_covered_area(shape, size, dtype):
    image = random_picture(shape, dtype, seed=sum(shape))
    got = pictures.area_average(image, *size)
    assert got.dtype == dtype and got.shape == size + shape[2:]
    assert (got == area_average_reference(image, *size)).all()


def test_the_area_average_of_extremes_stays_exact_at_the_largest_preview():
    # The integer sums' worst case: full-scale 16-bit samples, reduced to 4096 columns.
    image = np.full((3, 8191, 3), 65535, np.uint16)
    assert (pictures.area_average(image, 1, 4096) == 65535).all()


@pytest.mark.parametrize("shape, longest, expected", [
    ((427, 640), 1024, (427, 640)),  # small enough: the picture itself
    ((3000, 4000), 1024, (768, 1024)),
    ((4000, 3000), 1024, (1024, 768)),
    ((427, 640), 256, (171, 256)),  # 170.8 rounds to 171
    ((1, 5000), 1024, (1, 1024)),
    ((2, 5000), 1024, (1, 1024)),  # never less than a pixel
])
def test_the_preview_size_keeps_the_shape(shape, longest, expected):
    assert pictures.scaled_size(*shape, longest) == expected


def test_the_page_shows_16_bits_rounded_and_grey_as_grey():
    words = np.array([[0, 128, 129, 257, 32767, 65535]], np.uint16)
    assert pictures.display_rgb(words)[0, :, 0].tolist() == [0, 0, 1, 1, 127, 255]
    assert (pictures.display_rgb(words)[..., 0] == pictures.display_rgb(words)[..., 2]).all()
    rgba = random_picture((2, 3, 4))
    assert (pictures.display_rgb(rgba) == rgba[:, :, :3]).all()


# ---- the options, the spray file and the commands ----

@pytest.mark.parametrize("data, reason", [
    ({"spp": 0}, "spp must be 1 to"),
    ({"spp": "20"}, "spp must be a whole number"),
    ({"slope": 129}, "slope must be 1 to 128"),
    ({"regulator": 1}, "regulator must be true or false"),
    ({"seed": 2**31}, "seed must be 0 to 2147483647"),
    ({"sprays": {"given": False, "n": 1000, "pps": 1000}}, "at most 400000 points"),
    ({"sprays": {"given": False, "radius": 0}}, "radius must be positive"),
])
def test_options_kaven_would_refuse_are_refused(data, reason):
    with pytest.raises(BadOptions, match=reason):
        corrections.options_from(data, sprays_given=True)


def test_the_given_sprays_cannot_be_asked_for_when_none_were_given():
    with pytest.raises(BadOptions, match="no spray file was given"):
        corrections.options_from({"sprays": {"given": True}}, sprays_given=False)
    assert not corrections.options_from({}, sprays_given=False).sprays.given


@pytest.mark.parametrize("choice", [
    SprayChoice(given=False, n=3, pps=5),
    SprayChoice(given=False, n=4, pps=7, radius=0.25, seed=9, uniform=True),
    SprayChoice(given=False, n=2, pps=3, radius=3.5, seed=2**64 - 1),
])
def test_generated_sprays_are_saved_as_kaven_sprays_writes_them(tmp_path, choice):
    run_kaven_sprays(*choice.generator_arguments(), "-o", "s.txt", cwd=tmp_path)
    made = kaven.sprays(choice.n, choice.pps, choice.radius, choice.seed, choice.uniform)
    assert corrections.spray_file_text(made).encode() == (tmp_path / "s.txt").read_bytes()


@pytest.mark.parametrize("options, output_format, quality", [
    (Options(), None, 95),
    (Options(spp=7, pps=25, slope=12, regulator=False, seed=5), "png", 95),
    (Options(linearize=True, extend=True, seed=0), "jpg", 80),
])
def test_the_command_line_shown_writes_the_bytes_a_save_writes(tmp_path, bmp_picture,
                                                               spray_file, options,
                                                               output_format, quality):
    saved, typed = tmp_path / "saved", tmp_path / "typed"
    saved.mkdir()
    typed.mkdir()
    paths = kaven.correct_file(bmp_picture, spray_file, outdir=saved, format=output_format,
                               quality=quality, **options.keywords())
    commands = corrections.command_lines(str(bmp_picture), str(spray_file), str(typed), options,
                                         output_format, quality, "bmp")
    words = shlex.split(commands["kaven"])
    assert words[0] == "kaven"
    run_kaven(*words[1:], cwd=tmp_path)
    assert sorted(os.listdir(typed)) == sorted(os.path.basename(p) for p in paths)
    for path in paths:
        assert (typed / os.path.basename(path)).read_bytes() == open(path, "rb").read()
    batch = shlex.split(commands["kaven-batch"])
    assert batch[:4] == ["kaven-batch", str(bmp_picture), "-o", str(typed)]
    assert batch[4:] == words[3:words.index("-outdir")] + words[words.index("-outdir") + 2:]


def test_commands_are_quoted_for_the_shell():
    picture = "/photos/it's a \"test\" $HOME/a b.bmp"
    commands = corrections.command_lines(picture, "/s p/s.txt", "/o u;t", Options(), None, 95,
                                         "bmp")
    words = shlex.split(commands["kaven"])
    assert words[words.index("-if") + 1] == picture
    assert words[words.index("-sf") + 1] == "/s p/s.txt"
    assert words[words.index("-outdir") + 1] == "/o u;t"
    assert "-quality" not in words  # only for JPEG outputs
    assert "kaven-sprays" not in commands


# ---- the server, over HTTP ----

@pytest.fixture(scope="module")
def served(tmp_path_factory, spray_file):
    """kaven-view on a folder with the whole rocket sample (a slow correction on one
    thread), a small picture, a broken one and a link out, writing into out/."""
    top = tmp_path_factory.mktemp("served")
    folder = top / "pictures"
    folder.mkdir()
    (folder / "rocket.bmp").write_bytes((SAMPLES / "rocket.bmp").read_bytes())
    kaven.write(folder / "small.bmp", rocket_crop(30, 40))
    # 16 bits with alpha, and grey: the previews show them as 8-bit RGB.
    deep = rocket_crop(30, 41).astype(np.uint16) * 256 + random_picture((30, 41, 3))
    kaven.write(folder / "deep.png", np.dstack([deep, random_picture((30, 41), np.uint16)]))
    kaven.write(folder / "grey.png", rocket_crop(25, 30)[:, :, 1].copy())
    (folder / "broken.bmp").write_bytes((SAMPLES / "rocket.bmp").read_bytes()[:5000])
    kaven.write(top / "secret.bmp", rocket_crop(5, 5))
    (folder / "link-out.bmp").symlink_to(top / "secret.bmp")
    running = Server(folder, "-sf", spray_file, "-o", top / "out", "--threads", 1,
                     "--preview-size", 200)
    running.folder = folder
    running.out = top / "out"
    yield running
    assert running.stop() == 0


def decoded(data_url):
    png = base64.b64decode(data_url.split(",", 1)[1])
    return np.asarray(Image.open(io.BytesIO(png)).convert("RGB"))


def test_the_server_prints_its_address_and_answers_with_the_token(served):
    status, headers, body = served.request("GET", "/api/info")
    assert status == 200
    info = json.loads(body)
    assert info["pictures"] == ["broken.bmp", "deep.png", "grey.png", "rocket.bmp", "small.bmp"]
    assert info["outside"] == ["link-out.bmp"]
    assert info["output"] == str(served.out)


@pytest.mark.parametrize("method, path, headers, token", [
    ("GET", "/", {}, False),
    ("GET", "/api/info", {}, False),
    ("GET", "/static/view.js", {}, False),
    ("GET", "/api/info?token=not-the-token", {}, False),
    ("GET", "/api/info", {"X-Kaven-Token": "not-the-token"}, True),
    ("GET", "/api/info", {"Cookie": "kaven-view-{port}=not-the-token"}, False),
    # Another server's cookie on the same host does not open this one.
    ("GET", "/api/info", {"Cookie": "kaven-view-1={token}"}, False),
    # A cookie is sent by the browser to requests that other sites' pages make: a POST
    # needs the header that only the page's own script sends.
    ("POST", "/api/save", {"Cookie": "kaven-view-{port}={token}"}, False),
    ("POST", "/api/preview", {"Cookie": "kaven-view-{port}={token}"}, False),
    # A name of another site that resolves to 127.0.0.1.
    ("GET", "/api/info", {"Host": "attacker.example:{port}"}, True),
])
def test_a_request_without_the_token_is_refused(served, method, path, headers, token):
    filled = {k: v.format(port=served.port, token=served.token) for k, v in headers.items()}
    status, _, body = served.request(method, path, body={} if method == "POST" else None,
                                     headers=filled, token=token)
    assert status == 403
    assert b"token" in body or b"127.0.0.1" in body
    assert served.token.encode() not in body


def test_the_token_of_the_first_address_becomes_a_cookie_for_this_port(served):
    status, headers, _ = served.request("GET", f"/?token={served.token}", token=False)
    assert status == 303 and headers["Location"] == "/"
    cookie = headers["Set-Cookie"]
    assert cookie.startswith(f"kaven-view-{served.port}={served.token};")
    assert "HttpOnly" in cookie and "SameSite=Strict" in cookie
    status, headers, page = served.request(
        "GET", "/", headers={"Cookie": f"kaven-view-{served.port}={served.token}"}, token=False)
    assert status == 200 and b"/static/view.js" in page
    assert "script-src 'self'" in headers["Content-Security-Policy"]


@pytest.mark.parametrize("name", ["../secret.bmp", "link-out.bmp", "/etc/passwd",
                                  "small.bmp/../../secret.bmp"])
def test_a_path_outside_the_folder_is_refused_by_every_call(served, name):
    calls = [
        ("GET", "/api/thumbnail?picture=" + name.replace("/", "%2F"), None),
        ("POST", "/api/preview", {"picture": name, "stage": "fine", "options": {}}),
        ("POST", "/api/save", {"picture": name, "options": {}}),
    ]
    for method, path, body in calls:
        status, _, answer = served.request(method, path, body=body)
        assert status == 403, (method, path)
        assert json.loads(answer)["error"].startswith(name)
    written = os.listdir(served.out) if served.out.exists() else []
    assert not [file for file in written if "secret" in file or "passwd" in file]


def test_a_broken_picture_gives_its_reason_and_the_others_still_come(served):
    status, _, body = served.request("GET", "/api/thumbnail?picture=broken.bmp")
    assert status == 422
    with pytest.raises(kaven.FileError) as expected:
        kaven.read(served.folder / "broken.bmp")
    reason = str(expected.value).replace(str(served.folder / "broken.bmp"), "broken.bmp")
    assert json.loads(body)["error"] == reason
    status, headers, png = served.request("GET", "/api/thumbnail?picture=small.bmp")
    assert status == 200 and headers["Content-Type"] == "image/png"
    assert (np.asarray(Image.open(io.BytesIO(png))) == rocket_crop(30, 40)).all()


def test_request_bodies_are_bounded(served):
    big = {"picture": "small.bmp", "options": {}, "padding": "x" * (100 * 1024)}
    # The server answers 400 as soon as it sees the length, and closes the connection:
    # the client may see the answer or only the closed connection, still sending.
    try:
        status = served.request("POST", "/api/preview", body=big)[0]
    except (ConnectionResetError, BrokenPipeError):
        status = 400
    assert status == 400
    assert served.request("GET", "/api/info")[0] == 200


def test_a_preview_is_the_correction_of_the_copy_at_its_size(served, small_sprays):
    # The quick preview of a 640-pixel picture is a copy of 50 on the long side, the
    # final one of 200: each exactly kaven.correct of its copy.
    image = kaven.read(served.folder / "rocket.bmp")
    options = {"spp": 9, "pps": 30, "slope": 20, "seed": 4}
    for stage, side in (("coarse", 50), ("fine", 200)):
        status, _, body = served.request("POST", "/api/preview", body={
            "picture": "rocket.bmp", "stage": stage, "options": options})
        assert status == 200
        answer = json.loads(body)
        copy = pictures.preview_copy(image, side)
        assert answer["final"] == (stage == "fine")
        assert (answer["width"], answer["height"]) == (copy.shape[1], copy.shape[0])
        assert (decoded(answer["images"]["original"]) == copy).all()
        expected = kaven.correct(copy, small_sprays, spp=9, pps=30, slope=20, seed=4)
        for method in ("kaven", "ace", "rsr"):
            assert (decoded(answer["images"][method]) == getattr(expected, method)).all()


@needs_format("png")
@pytest.mark.parametrize("name", ["deep.png", "grey.png"])
def test_16_bits_alpha_and_grey_are_corrected_as_they_are_and_shown_in_8_bit_rgb(
        served, small_sprays, name):
    status, _, body = served.request("POST", "/api/preview", body={
        "picture": name, "stage": "fine", "options": {"seed": 3}})
    assert status == 200
    answer = json.loads(body)
    image = kaven.read(served.folder / name)
    expected = kaven.correct(image, small_sprays, seed=3)
    assert (decoded(answer["images"]["original"]) == pictures.display_rgb(image)).all()
    for method in ("kaven", "ace", "rsr"):
        shown = decoded(answer["images"][method])
        assert (shown == pictures.display_rgb(getattr(expected, method))).all()
    assert answer["depth"] == image.dtype.itemsize * 8


# With --threads 1 and kaven-sprays' default sprays, the whole rocket takes seconds.
SLOW = {"sprays": {"given": False}, "seed": 2}


def test_a_newer_preview_stops_the_one_running(tmp_path):
    folder = tmp_path / "pictures"
    folder.mkdir()
    (folder / "rocket.bmp").write_bytes((SAMPLES / "rocket.bmp").read_bytes())
    running = Server(folder, "--threads", 1)
    try:
        answers = {}

        def ask(key, options):
            status, _, body = running.request("POST", "/api/preview", body={
                "picture": "rocket.bmp", "stage": "fine", "options": options})
            answers[key] = (status, json.loads(body), time.monotonic())

        older = threading.Thread(target=ask, args=("older", SLOW))
        older.start()
        time.sleep(0.5)
        ask("newer", dict(SLOW, spp=1, pps=1))
        older.join()
    finally:
        assert running.stop() == 0
    assert answers["older"][0] == 409
    assert answers["older"][1]["error"] == "a newer preview was asked for"
    assert answers["newer"][0] == 200
    assert answers["older"][2] < answers["newer"][2]


def test_a_cancelled_save_writes_nothing(served):
    status, _, body = served.request("POST", "/api/save", body={
        "picture": "rocket.bmp", "options": SLOW})
    assert status == 202
    job = json.loads(body)["job"]
    # A second save waits for the first.
    assert served.request("POST", "/api/save", body={"picture": "small.bmp"})[0] == 409
    assert served.request("POST", "/api/save/cancel", body={"job": job})[0] == 200
    deadline = time.monotonic() + 30
    while True:
        report = json.loads(served.request("GET", f"/api/save?job={job}")[2])
        if report["state"] != "running" or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert report["state"] == "cancelled"
    # The spray file is complete on its own; no output was written.
    written = os.listdir(served.out)
    assert written == [SprayChoice(given=False).file_name()]


@pytest.mark.parametrize("arguments, message", [
    (["missing-folder"], "missing-folder: no such file or folder"),
    ([".", "-sf", "missing.txt"], "missing.txt"),
    (["."], "no picture kaven reads in it"),
])
def test_the_program_says_what_keeps_it_from_starting(tmp_path, arguments, message):
    done = subprocess.run([os.environ.get("KAVEN_VIEW_BINARY", "kaven-view"), *arguments,
                           "--no-browser"], cwd=tmp_path, capture_output=True, text=True,
                          timeout=30)
    assert done.returncode == 2
    assert done.stdout == ""
    assert message in done.stderr


def test_a_port_in_use_is_refused(served, tmp_path):
    kaven.write(tmp_path / "a.bmp", rocket_crop())
    done = subprocess.run([os.environ.get("KAVEN_VIEW_BINARY", "kaven-view"), "a.bmp",
                           "--port", str(served.port), "--no-browser"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 2
    assert f"cannot listen on 127.0.0.1:{served.port}" in done.stderr


@pytest.mark.skipif("KAVEN_BUILD_DIR" not in os.environ, reason="ctest names the build folder")
def test_the_installed_kaven_view_serves_its_page_from_the_prefix(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run([os.environ["KAVEN_CMAKE"], "--install", os.environ["KAVEN_BUILD_DIR"],
                    "--prefix", prefix], check=True, capture_output=True, timeout=120)
    assert (prefix / "share" / "man" / "man1" / "kaven-view.1").is_file()
    kaven.write(tmp_path / "a.bmp", rocket_crop())
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    running = Server(tmp_path / "a.bmp", command=[prefix / "bin" / "kaven-view"], env=env)
    try:
        for path in ("/", "/static/view.js", "/static/view.css"):
            assert running.request("GET", path)[0] == 200, path
        status, _, body = running.request("POST", "/api/preview", body={"picture": "a.bmp"})
        assert status == 200 and json.loads(body)["final"]
    finally:
        assert running.stop() == 0
