#!/usr/bin/python3
"""Makes the AVIF test pictures with Debian's avifenc, and their references.

Usage: make_avif_pictures.py FOLDER

For each picture NAME it writes FOLDER/NAME.avif, FOLDER/NAME.avifdec.rgba (avifdec's own 8-bit
decode, for the pictures that avifdec shows as they should show) and FOLDER/NAME.source.rgba (the
picture as it should show: the drawing it was encoded from, cropped to its clean aperture and
turned upright where the file asks for that). A .rgba file is the width
and the height as little-endian 32-bit numbers, then red, green, blue, alpha rows, top first.
"""
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

from PIL import Image


def drawing(width, height, alpha, inverted=False):
    """Smooth colour with hard edges and, with alpha, transparent, opaque and ramped areas."""
    img = Image.new("RGBA", (width, height))
    px = img.load()
    for y in range(height):
        for x in range(width):
            r = x * 255 // (width - 1)
            g = y * 255 // (height - 1)
            b = 200 if (x // 8 + y // 8) % 2 else 40
            if inverted:
                r, g = 255 - r, 255 - g
            a = 255
            if alpha:
                a = 0 if x < width // 4 else 255 if x >= 3 * width // 4 else (x - width // 4) * 510 // width
            px[x, y] = (r, g, b, a)
    return img if alpha else img.convert("RGB")


def write_rgba(path, img):
    img = img.convert("RGBA")
    path.write_bytes(struct.pack("<II", *img.size) + img.tobytes())


# The stored picture is the upright one turned back: the file's irot (anticlockwise quarter turns)
# and then its imir (0: top and bottom exchanged, 1: left and right) bring it upright again.
def stored_for(upright, angle, mirror):
    img = upright
    if mirror == 0:
        img = img.transpose(Image.Transpose.FLIP_TOP_BOTTOM)
    elif mirror == 1:
        img = img.transpose(Image.Transpose.FLIP_LEFT_RIGHT)
    # PIL's ROTATE_90 turns anticlockwise: undo `angle` anticlockwise turns by turning clockwise.
    for _ in range(angle or 0):
        img = img.transpose(Image.Transpose.ROTATE_270)
    return img


LOSSLESS = ["-l", "-s", "9"]
# name: (drawing, avifenc options, irot angle, imir mode)
PICTURES = {
    "lossless-opaque": (drawing(37, 22, False), LOSSLESS, None, None),
    "lossless-alpha": (drawing(37, 22, True), LOSSLESS, None, None),
    # 8-bit values stored at 10 and 12 bits: only rounding (not truncation) back to 8 bits gives
    # the drawing again.
    "lossless-10bit-alpha": (drawing(37, 22, True), LOSSLESS + ["-d", "10"], None, None),
    "lossless-12bit": (drawing(37, 22, False), LOSSLESS + ["-d", "12"], None, None),
    "lossy-10bit-420": (drawing(48, 30, False), ["-d", "10", "-y", "420", "--min", "18", "--max", "24", "-s", "8"], None, None),
    "lossy-alpha-8bit-420": (drawing(48, 30, True), ["-d", "8", "-y", "420", "--min", "18", "--max", "24", "-s", "8"], None, None),
    "lossy-12bit-422-limited": (drawing(40, 26, False), ["-d", "12", "-y", "422", "-r", "limited", "--min", "10", "--max", "16", "-s", "8"], None, None),
    "lossy-10bit-444-alpha": (drawing(40, 26, True), ["-d", "10", "-y", "444", "--min", "10", "--max", "16", "-s", "8"], None, None),
    "lossy-8bit-monochrome": (drawing(40, 26, False).convert("L").convert("RGB"), ["-d", "8", "-y", "400", "--min", "10", "--max", "16", "-s", "8"], None, None),
    "irot1": (drawing(37, 22, False), LOSSLESS, 1, None),
    "irot2-alpha": (drawing(37, 22, True), LOSSLESS, 2, None),
    "irot3": (drawing(37, 22, False), LOSSLESS, 3, None),
    "imir0": (drawing(37, 22, False), LOSSLESS, None, 0),
    "imir1-alpha": (drawing(37, 22, True), LOSSLESS, None, 1),
    "irot1-imir0": (drawing(37, 22, False), LOSSLESS, 1, 0),
    "irot3-imir1-alpha": (drawing(37, 22, True), LOSSLESS, 3, 1),
    "grid-2x2": (drawing(128, 128, False), LOSSLESS + ["-g", "2x2"], None, None),
    "large-lossy": (drawing(640, 400, False), ["-d", "8", "-y", "420", "--min", "20", "--max", "30", "-s", "9"], None, None),
}


# The stored picture turned as the file asks: the inverse of stored_for.
def shown(stored, angle, mirror):
    img = stored
    for _ in range(angle or 0):
        img = img.transpose(Image.Transpose.ROTATE_90)
    if mirror == 0:
        img = img.transpose(Image.Transpose.FLIP_TOP_BOTTOM)
    elif mirror == 1:
        img = img.transpose(Image.Transpose.FLIP_LEFT_RIGHT)
    return img


# name: (stored drawing, crop x, y, width, height, irot angle): a clean aperture (clap) crops the
# stored picture before it is turned.
CROPPED = {
    "clap": (drawing(48, 30, False), (6, 4, 30, 20), None),
    "clap-irot1-alpha": (drawing(48, 30, True), (10, 2, 24, 26), 1),
}


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def main(folder):
    out = Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        for name, (upright, options, angle, mirror) in PICTURES.items():
            source = work / f"{name}.png"
            stored_for(upright, angle, mirror).save(source)
            transforms = []
            if angle is not None:
                transforms += ["--irot", str(angle)]
            if mirror is not None:
                transforms += ["--imir", str(mirror)]
            avif = out / f"{name}.avif"
            run("avifenc", *options, *transforms, str(source), str(avif))
            decoded = work / f"{name}.decoded.png"
            run("avifdec", "-d", "8", str(avif), str(decoded))
            write_rgba(out / f"{name}.avifdec.rgba", Image.open(decoded))
            write_rgba(out / f"{name}.source.rgba", upright)
        for name, (stored, (x, y, w, h), angle) in CROPPED.items():
            source = work / f"{name}.png"
            stored.save(source)
            avif = out / f"{name}.avif"
            transforms = ["--irot", str(angle)] if angle is not None else []
            run("avifenc", *LOSSLESS, "--crop", f"{x},{y},{w},{h}", *transforms, str(source), str(avif))
            write_rgba(out / f"{name}.source.rgba", shown(stored.crop((x, y, x + w, y + h)), angle, None))
        # An image sequence of two frames: the first shows.
        first, second = work / "first.png", work / "second.png"
        drawing(30, 20, True).save(first)
        drawing(30, 20, False, inverted=True).save(second)
        run("avifenc", *LOSSLESS, str(first), str(second), str(out / "sequence.avif"))
        write_rgba(out / "sequence.source.rgba", drawing(30, 20, True))
    (out / "ready").write_text("made by make_avif_pictures.py\n")


if __name__ == "__main__":
    main(sys.argv[1])
