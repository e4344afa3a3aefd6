#!/usr/bin/python3
"""Lays the rendered cells out as one labelled contact sheet.

Usage: gallery.py CELLDIR OUT.png FORMAT... -- FIT...
Each cell is CELLDIR/FORMAT-FIT.png.
"""
import sys
from pathlib import Path

from PIL import Image, ImageDraw, ImageFont


def main(argv):
    cells, out = Path(argv[0]), argv[1]
    split = argv.index("--")
    formats, fits = argv[2:split], argv[split + 1:]
    first = Image.open(cells / f"{formats[0]}-{fits[0]}.png")
    cw, ch = first.size
    pad, top, left = 8, 22, 80
    sheet = Image.new("RGB", (left + len(fits) * (cw + pad), top + len(formats) * (ch + pad)), (250, 250, 250))
    draw = ImageDraw.Draw(sheet)
    font = ImageFont.load_default()
    for c, fit in enumerate(fits):
        draw.text((left + c * (cw + pad) + 4, 6), fit, fill=(0, 0, 0), font=font)
    for r, fmt in enumerate(formats):
        y = top + r * (ch + pad)
        draw.text((6, y + ch // 2 - 6), fmt.upper(), fill=(0, 0, 0), font=font)
        for c, fit in enumerate(fits):
            sheet.paste(Image.open(cells / f"{fmt}-{fit}.png").convert("RGB"), (left + c * (cw + pad), y))
    sheet.save(out)


if __name__ == "__main__":
    main(sys.argv[1:])
