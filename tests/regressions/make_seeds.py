#!/usr/bin/env python3
"""Writes the seed files of the regression folder: small pictures made here, each one a case the
readers once had to get right. Run from anywhere; the files land beside this script."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png(width, height, colour_type, rows):
    """A PNG with filter type 0 on every row; rows are the packed sample bytes."""
    header = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    data = zlib.compress(b"".join(b"\0" + row for row in rows), 9)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", data) + chunk(b"IEND", b"")


def gif(width, height, palette, indices):
    """A GIF89a with one frame; LZW codes of 9 bits are written uncompressed (a clear code every
    254 literals keeps the code size from growing)."""
    bits = 8  # minimum code size
    clear, end = 1 << bits, (1 << bits) + 1
    codes = [clear]
    for n, index in enumerate(indices):
        if n and n % 254 == 0:
            codes.append(clear)
        codes.append(index)
    codes.append(end)
    stream, acc, count = bytearray(), 0, 0
    for code in codes:
        acc |= code << count
        count += bits + 1
        while count >= 8:
            stream.append(acc & 0xFF)
            acc >>= 8
            count -= 8
    if count:
        stream.append(acc)
    blocks = b"".join(bytes([len(stream[i:i + 255])]) + stream[i:i + 255] for i in range(0, len(stream), 255))
    table = b"".join(bytes(c) for c in palette) + b"\0\0\0" * (256 - len(palette))
    screen = struct.pack("<HHBBB", width, height, 0xF7, 0, 0)
    image = b"," + struct.pack("<HHHHB", 0, 0, width, height, 0)
    return b"GIF89a" + screen + table + image + bytes([bits]) + blocks + b"\0;"


def bmp(width, height, pixels):
    """A bottom-up 24-bit BMP; pixels are (r, g, b) rows from the top."""
    stride = (width * 3 + 3) & ~3
    rows = b""
    for row in reversed(pixels):
        line = b"".join(bytes((b, g, r)) for r, g, b in row)
        rows += line + b"\0" * (stride - len(line))
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(rows), 2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 14 + len(info) + len(rows), 0, 0, 14 + len(info)) + info + rows


def write(area, name, data):
    os.makedirs(os.path.join(HERE, area), exist_ok=True)
    with open(os.path.join(HERE, area, name), "wb") as f:
        f.write(data)


def main():
    # 3 x 2 RGBA with one fully transparent and one half transparent pixel.
    rgba = png(3, 2, 6, [bytes([255, 0, 0, 255, 0, 255, 0, 0, 0, 0, 255, 128]),
                         bytes([10, 20, 30, 255, 200, 100, 50, 255, 255, 255, 255, 255])])
    write("png", "rgba-3x2.good.png", rgba)
    # The header chunk's CRC no longer matches its bytes.
    damaged = bytearray(rgba)
    damaged[8 + 8 + 13] ^= 0x01
    write("png", "header-crc.bad.png", bytes(damaged))
    # The file ends inside the image data chunk.
    write("png", "cut-in-image-data.bad.png", rgba[:rgba.index(b"IDAT") + 10])

    palette = [(255, 0, 0), (0, 0, 255), (255, 255, 255)]
    picture = gif(4, 3, palette, [0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2])
    write("gif", "palette-4x3.good.gif", picture)
    # No "GIF" signature, neither at the start nor four bytes further on.
    write("gif", "signature.bad.gif", b"XIF89a" + picture[6:])

    bitmap = bmp(3, 2, [[(255, 0, 0), (0, 255, 0), (0, 0, 255)], [(0, 0, 0), (128, 128, 128), (255, 255, 255)]])
    write("bmp", "rgb-3x2.good.bmp", bitmap)
    # The pixel data ends before the last row.
    write("bmp", "cut-in-pixels.bad.bmp", bitmap[:len(bitmap) - 8])


if __name__ == "__main__":
    main()
