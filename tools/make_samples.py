#!/usr/bin/python3
"""Draws the gallery's sample pictures: one small scene saved in each raster format, WebP and AVIF
also with alpha, JPEG also stored on its side with an Exif orientation. AVIF is encoded by Debian's
avifenc (libavif-bin): 10-bit 4:2:0 lossy, and with alpha stored on its side with an irot rotation.

The metafiles (WMF, EMF) are recorded by the host stand-in through GDI itself.
Usage: make_samples.py OUTDIR
"""
import math
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

from PIL import Image, ImageDraw

W, H = 100, 64


def scene(frame=0, frames=1):
    """A sunset over hills, with a sun that moves across the animation's frames."""
    img = Image.new("RGB", (W, H))
    draw = ImageDraw.Draw(img)
    for y in range(H):
        t = y / (H - 1)
        draw.line([(0, y), (W, y)], fill=(int(40 + 200 * t), int(60 + 80 * t), int(160 - 100 * t)))
    cx = 20 + (60 * frame) // max(frames, 1)
    draw.ellipse([cx - 10, 14, cx + 10, 34], fill=(255, 220, 60))
    hills = [(x, int(46 + 8 * math.sin(x / 11.0))) for x in range(0, W + 1, 4)]
    draw.polygon(hills + [(W, H), (0, H)], fill=(30, 110, 50))
    draw.rectangle([0, 0, W - 1, H - 1], outline=(255, 255, 255))
    return img


def with_hole(img):
    """An RGBA copy whose middle is a transparent, soft-edged circle."""
    rgba = img.convert("RGBA")
    alpha = Image.new("L", img.size, 255)
    draw = ImageDraw.Draw(alpha)
    for r, a in ((18, 160), (14, 80), (10, 0)):
        draw.ellipse([W // 2 - r, H // 2 - r, W // 2 + r, H // 2 + r], fill=a)
    rgba.putalpha(alpha)
    return rgba


def write_icon(path, rgba):
    """A classic icon file: one 32-bit image (BGRA rows bottom-up, then the AND mask)."""
    w, h = rgba.size
    pixels = rgba.load()
    xor = bytearray()
    for y in range(h - 1, -1, -1):
        for x in range(w):
            r, g, b, a = pixels[x, y]
            xor += bytes((b, g, r, a))
    mask_row = ((w + 31) // 32) * 4
    mask = bytearray()
    for y in range(h - 1, -1, -1):
        row = bytearray(mask_row)
        for x in range(w):
            if pixels[x, y][3] == 0:
                row[x // 8] |= 0x80 >> (x % 8)
        mask += row
    header = struct.pack("<IiiHHIIiiII", 40, w, h * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
    image = header + xor + mask
    directory = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", w, h, 0, 0, 1, 32, len(image), 22)
    path.write_bytes(directory + image)


def main(out):
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    base = scene()
    base.save(out / "sample.bmp")
    base.save(out / "sample.jpg", quality=90)
    with_hole(base).save(out / "sample.png")
    frames = [scene(i, 6).quantize(64) for i in range(6)]
    frames[0].save(out / "sample.gif", save_all=True, append_images=frames[1:], duration=100, loop=0)
    write_icon(out / "sample.ico", with_hole(scene()).resize((32, 32)))
    base.save(out / "sample.webp", quality=90)
    with_hole(base).save(out / "sample-alpha.webp", quality=90)
    # Stored a quarter turn anticlockwise, as a camera held on its side writes it; the Exif
    # orientation 6 says to turn it clockwise to show it upright.
    exif = Image.Exif()
    exif[0x0112] = 6
    base.transpose(Image.Transpose.ROTATE_90).save(out / "sample-exif.jpg", quality=90, exif=exif.tobytes())
    with tempfile.TemporaryDirectory() as work:
        opaque, turned = Path(work) / "opaque.png", Path(work) / "turned.png"
        base.save(opaque)
        # Stored a quarter turn clockwise; irot 1 turns it a quarter anticlockwise to show upright.
        with_hole(base).transpose(Image.Transpose.ROTATE_270).save(turned)
        quiet = {"check": True, "stdout": subprocess.DEVNULL}
        subprocess.run(["avifenc", "-d", "10", "-y", "420", "--min", "20", "--max", "28", str(opaque),
                        str(out / "sample.avif")], **quiet)
        subprocess.run(["avifenc", "-d", "8", "-y", "444", "--min", "10", "--max", "20", "--irot", "1", str(turned),
                        str(out / "sample-alpha.avif")], **quiet)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "samples")
