#!/usr/bin/env python3
"""Write a small synthetic HIS sequence file (standard library only).

    make_his.py PATH WIDTH HEIGHT FRAMES DATA_TYPE [--comment TEXT]

DATA_TYPE is 0 (8-bit), 2 (16-bit) or 6 (packed 12-bit). Every frame carries
its own comment (default "frame <n>") and a deterministic ramp, `sample()`
below, so a converted frame can be checked pixel by pixel. Packed 12-bit data
holds floor(3 x pixels / 2) bytes: with an odd pixel count the last pixel keeps
only its high eight bits.
"""
import argparse
import struct
import sys

BITS = {0: 8, 2: 16, 6: 12}


def sample(data_type, frame, x, y):
    """Pixel value of frame `frame` (from 0) at column x, row y."""
    if data_type == 0:
        return (x + 3 * y + 7 * frame) & 0xFF
    if data_type == 2:
        return (31 * x + 257 * y + 1009 * frame) & 0xFFFF
    return (5 * x + 67 * y + 401 * frame) & 0xFFF


def header(width, height, data_type, count, comment_length):
    """The 64-byte header; the further fields from offset 18 stay zero."""
    head = struct.pack('<2shhhHHHHH', b'IM', comment_length, width, height,
                       0, 0, data_type, count & 0xFFFF, count >> 16)
    return head + bytes(64 - len(head))


def pixel_data(width, height, data_type, frame):
    pixels = [sample(data_type, frame, x, y) for y in range(height) for x in range(width)]
    if data_type == 0:
        return bytes(pixels)
    if data_type == 2:
        return struct.pack('<%dH' % len(pixels), *pixels)
    out = bytearray()
    for i in range(0, len(pixels) - 1, 2):
        a, b = pixels[i], pixels[i + 1]
        out += bytes((a >> 4, (a & 0x0F) << 4 | b >> 8, b & 0xFF))
    if len(pixels) % 2:
        out.append(pixels[-1] >> 4)
    return bytes(out)


def make_his(path, width, height, frames, data_type, comment=None):
    with open(path, 'wb') as f:
        for n in range(frames):
            text = (comment if comment is not None else 'frame %d' % (n + 1)).encode()
            f.write(header(width, height, data_type, frames, len(text)))
            f.write(text)
            f.write(pixel_data(width, height, data_type, n))


def main(argv):
    p = argparse.ArgumentParser(description='Write a synthetic HIS sequence file.')
    p.add_argument('path')
    p.add_argument('width', type=int)
    p.add_argument('height', type=int)
    p.add_argument('frames', type=int)
    p.add_argument('data_type', type=int, choices=sorted(BITS))
    p.add_argument('--comment', help='comment of every frame (default "frame <n>")')
    a = p.parse_args(argv)
    if not (0 < a.width < 32768 and 0 < a.height < 32768):
        p.error('width and height must be 1 to 32767')
    if not 0 <= a.frames < 1 << 32:
        p.error('frames must be 0 to 4294967295')
    make_his(a.path, a.width, a.height, a.frames, a.data_type, a.comment)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
