#!/usr/bin/python3
"""What reading a picture costs, for hostile files and for normal ones: the time and the peak
resident memory of loading each file in a fresh process (kaven_load_bench), from generated files.

Usage: /usr/bin/python3 bench/hostile.py [work directory]   (kept; else a temporary one)

The goal: every file either loads in time and memory proportional to its pixels (the ns and
bytes per pixel are printed for those) or is refused within 1 s and 100 MB. Padded files are
sparse: they take no disk space, but 3 GiB to read through."""

import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import zlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"
LIMIT = 268_402_689


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release",
                    "-DKAVEN_BUILD_BENCH=ON", "-DKAVEN_BUILD_TESTS=OFF"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j6", "--target", "kaven_load_bench"],
                   check=True, stdout=subprocess.DEVNULL)
    return BUILD / "bench" / "kaven_load_bench"


def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def png_chunks(data):
    at, chunks = 8, []
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        chunks.append((data[at + 4:at + 8], data[at + 8:at + 8 + length]))
        at += 12 + length
    return chunks


def png_with_extra_data(small, compressed_bytes):
    """The rows of `small`, then in the same deflate stream compressed zeros of about
    `compressed_bytes`, each 16 KB of it inflating to 16 MB."""
    chunks = png_chunks(small)
    raw = zlib.decompress(b"".join(d for k, d in chunks if k == b"IDAT"))
    c = zlib.compressobj(9)
    stream = c.compress(raw) + c.compress(bytes(1 << 16)) + c.flush(zlib.Z_SYNC_FLUSH)
    block = c.compress(bytes(16 << 20)) + c.flush(zlib.Z_SYNC_FLUSH)
    stream += block * (compressed_bytes // len(block)) + c.flush()
    out = small[:8] + b"".join(chunk(k, d) for k, d in chunks if k not in (b"IDAT", b"IEND"))
    for at in range(0, len(stream), 1 << 20):
        out += chunk(b"IDAT", stream[at:at + (1 << 20)])
    return out + chunk(b"IEND", b"")


def jpeg_segments(data):
    """(marker, start, end) of every segment up to the first SOS, then the rest."""
    at, segments = 2, []
    while True:
        marker = data[at + 1]
        (length,) = struct.unpack(">H", data[at + 2:at + 4])
        segments.append((marker, at, at + 2 + length))
        if marker == 0xDA:
            return segments
        at += 2 + length


def progressive_with_scans(small, scans, side=None):
    """A progressive JPEG that claims side x side pixels (its own size for None) and repeats
    its last scan (all of a component's AC coefficients at full precision, which may come
    again) up to `scans` scans."""
    data = bytearray(small)
    for marker, start, _ in jpeg_segments(small):
        if marker == 0xC2 and side:
            data[start + 5:start + 9] = struct.pack(">HH", side, side)
    last = data.rfind(b"\xff\xda")
    body, tail = bytes(data[:-2]), bytes(data[last:-2])
    count = data.count(b"\xff\xda")
    return body + tail * (scans - count) + b"\xff\xd9"


def tiff(width, height, tile=None, rows_per_strip=None, table_at=None, data=b""):
    """A grey 8-bit uncompressed TIFF whose strip or tile tables hold zeros at table_at
    (or right after the directory) unless data is given: then one byte per strip or tile."""
    if tile:
        count = -(-width // tile) * -(-height // tile)
    else:
        count = -(-height // rows_per_strip)
    entries = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 1, 8), (259, 3, 1, 1),
               (262, 3, 1, 1), (277, 3, 1, 1), (284, 3, 1, 1)]
    directory = 8
    size = 2 + 12 * (len(entries) + 3) + 4
    offsets_at = table_at or directory + size
    counts_at = offsets_at + 4 * count
    data_at = counts_at + 4 * count
    if tile:
        entries += [(322, 4, 1, tile), (323, 4, 1, tile), (324, 4, count, offsets_at),
                    (325, 4, count, counts_at)]
    else:
        entries += [(273, 4, count, offsets_at), (278, 4, 1, rows_per_strip),
                    (279, 4, count, counts_at)]
    entries.sort()
    ifd = struct.pack("<H", len(entries))
    for tag, kind, n, value in entries:
        ifd += struct.pack("<HHII", tag, kind, n, value) if kind == 4 else \
            struct.pack("<HHIHH", tag, kind, n, value, 0)
    head = b"II*\0" + struct.pack("<I", directory) + ifd + struct.pack("<I", 0)
    if not data:
        return head, offsets_at + 8 * count
    offsets = struct.pack(f"<{count}I", *range(data_at, data_at + count))
    counts = struct.pack(f"<{count}I", *([1] * count))
    return head + offsets + counts + data[:count], None


def write(path, data, length=None, tail=b""):
    """data, then zeros (a hole) up to length, then tail."""
    with open(path, "wb") as f:
        f.write(data)
        if length:
            f.truncate(length)
            f.seek(length)
        f.write(tail)


def main():
    if len(sys.argv) > 1:
        work = pathlib.Path(sys.argv[1])
        work.mkdir(parents=True, exist_ok=True)
        measure(work)
    else:
        with tempfile.TemporaryDirectory() as work:
            measure(pathlib.Path(work))


def measure(work):
    loader = str(build())
    files = []  # (name, extra arguments)

    def make(*args):
        subprocess.run([loader, *map(str, args)], check=True)

    for side in (256, 1024, 4096, 8192):
        for ext in ("bmp", "png", "jpg", "tif"):
            make("-write", side, side, work / f"ramp-{side}.{ext}")
            files.append((f"ramp-{side}.{ext}", []))
        make("-progressive", side, side, work / f"progressive-{side}.jpg")
        files.append((f"progressive-{side}.jpg", []))

    gib3 = 3 << 30
    for ext in ("png", "jpg"):
        make("-write", 61, 43, work / f"small.{ext}")
        small = (work / f"small.{ext}").read_bytes()
        write(work / f"padded-3GiB.{ext}", small, len(small) + gib3)
        files += [(f"padded-3GiB.{ext}", []), (f"padded-3GiB.{ext}", ["-probe"])]
    # The same gap inside the file: before a JPEG's end-of-image marker, in a PNG chunk
    # after the image data (2 GiB, the longest a chunk may be), in a progressive scan.
    small = (work / "small.jpg").read_bytes()
    write(work / "gap-3GiB-before-eoi.jpg", small[:-2], len(small) + gib3, b"\xff\xd9")
    small = (work / "small.png").read_bytes()
    gap = (1 << 31) - 1
    write(work / "chunk-2GiB-after-idat.png", small[:-12] + struct.pack(">I", gap) + b"teXt",
          len(small) - 4 + gap, b"\0\0\0\0" + small[-12:])
    files += [("gap-3GiB-before-eoi.jpg", []), ("chunk-2GiB-after-idat.png", [])]

    small_png = (work / "small.png").read_bytes()
    write(work / "extra-idat-33MB.png", png_with_extra_data(small_png, 33 << 20))
    files.append(("extra-idat-33MB.png", []))

    make("-progressive", 61, 43, work / "small-progressive.jpg", "full")
    progressive = (work / "small-progressive.jpg").read_bytes()
    for scans in (499, 883):
        name = f"progressive-{scans}-scans-16383.jpg"
        write(work / name, progressive_with_scans(progressive, scans, 16383))
        files.append((name, []))
    write(work / "progressive-499-scans-61x43.jpg", progressive_with_scans(progressive, 499))
    write(work / "gap-3GiB-in-progressive-scan.jpg", progressive[:-2],
          len(progressive) + gib3, b"\xff\xd9")
    files += [("progressive-499-scans-61x43.jpg", []), ("gap-3GiB-in-progressive-scan.jpg", [])]

    head, _ = tiff(16383, 16383, tile=1)
    write(work / "tiles-1x1-16383.tif", head)
    head, length = tiff(16383, 16383, tile=1)
    write(work / "tiles-1x1-16383-sparse-tables.tif", head, length)
    head, _ = tiff(1, LIMIT, rows_per_strip=1)
    write(work / "strips-1-row-1xlimit.tif", head)
    small_tiles, _ = tiff(1024, 1024, tile=1, data=bytes(range(256)) * 4096)
    write(work / "tiles-1x1-1024.tif", small_tiles)
    files += [("tiles-1x1-16383.tif", []), ("tiles-1x1-16383-sparse-tables.tif", []),
              ("strips-1-row-1xlimit.tif", []), ("tiles-1x1-1024.tif", [])]

    # A bitmap of 20000 x 20000 pixels, its rows all there (sparse).
    bmp = (b"BM" + struct.pack("<IHHI", 0, 0, 0, 54) +
           struct.pack("<IiiHHIIiiII", 40, 20000, 20000, 1, 24, 0, 0, 0, 0, 0, 0))
    write(work / "bitmap-20000.bmp", bmp, 54 + 20000 * 20000 * 3)
    files += [("bitmap-20000.bmp", []), ("ramp-4096.png", ["-maxpixels", "1000000"])]

    print(f"{'file':40} {'arguments':22} {'bytes':>13} {'result':54} {'s':>7} {'MB':>6}"
          f" {'ns/px':>6} {'B/px':>6}")
    slowest, largest = 0.0, 0
    for name, extra in files:
        path = work / name
        out = subprocess.run([loader, *extra, str(path)], capture_output=True, text=True,
                             check=True).stdout.strip()
        result, seconds, mb = out.split("\t")
        seconds = float(seconds.split()[0])
        mb = int(mb.split()[0])
        per_pixel = ""
        if result.startswith("loaded"):
            w, h = (int(v) for v in result.split()[1::2])
            per_pixel = f"{seconds * 1e9 / (w * h):6.1f} {mb * 2**20 / (w * h):6.1f}"
        else:
            slowest, largest = max(slowest, seconds), max(largest, mb)
        print(f"{name:40} {' '.join(extra):22} {os.path.getsize(path):13,} {result[:54]:54}"
              f" {seconds:7.3f} {mb:6} {per_pixel}")
    print(f"refusals: the slowest {slowest:.3f} s, the largest peak {largest} MB")


if __name__ == "__main__":
    main()
