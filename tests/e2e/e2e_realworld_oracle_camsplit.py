"""camsplit against numpy packing and unpacking of HIS frames.

The HIS files are written here from the documented layout (64-byte header,
comment, pixel rows; 8-bit bytes, 16-bit little-endian words, or two 12-bit
pixels in three bytes: b0 b1 b2 -> b0 << 4 | b1 >> 4 and (b1 & 15) << 8 | b2),
with random pixels, comments of different lengths and per-frame x and y
offsets. Every IMG file must read back as a 64-byte header ("IM", comment
length 0, the frame's width, height, x and y offsets, data type 2) followed
by exactly the frame's pixels as little-endian 16-bit samples, named by the
prefix and the frame number zero-filled to the digits of the frame count.
"""
import struct

import checks
from realworld.harness import differences

np = checks.optional("numpy")

ANNOUNCE = {0: "8  bits", 2: "16 bits", 6: "12 bits"}


def pixel_bytes(pixels, data_type):
    flat = pixels.reshape(-1)
    if data_type == 0:
        return flat.astype(np.uint8).tobytes()
    if data_type == 2:
        return flat.astype("<u2").tobytes()
    first, second = flat[0::2].astype(np.uint16), flat[1::2].astype(np.uint16)
    if len(second) < len(first):  # an odd pixel count keeps only the high byte of the last pixel
        second = np.append(second, 0)
    groups = np.stack([first >> 4, ((first & 0xF) << 4) | (second >> 8), second & 0xFF], axis=1)
    raw = groups.astype(np.uint8).tobytes()
    return raw[: 3 * flat.size // 2]


def his_file(path, frames, data_type, comments, offsets):
    with open(path, "wb") as f:
        for pixels, comment, (xo, yo) in zip(frames, comments, offsets):
            h, w = pixels.shape
            head = struct.pack("<2shhhHHHHH", b"IM", len(comment), w, h, xo, yo, data_type,
                               len(frames) & 0xFFFF, len(frames) >> 16)
            f.write(head + bytes(64 - len(head)) + comment + pixel_bytes(pixels, data_type))


# (case, data type, frame count, width, height)
CASES = (
    ("8-bit", 0, 3, 7, 5),
    ("16-bit, twelve frames", 2, 12, 6, 4),
    ("12-bit", 6, 4, 10, 3),
    ("12-bit, odd pixel count", 6, 2, 5, 3),
    ("16-bit, one frame", 2, 1, 33, 17),
)

class Frames(checks.ToolCase):
    programs = ("camsplit",)
    modules = ("numpy",)

    def test_every_frame_read_back_as_written(self):
        rng = np.random.default_rng(1212)
        for index, (name, data_type, count, width, height) in enumerate(CASES):
            with self.subTest(case=name):
                top = {0: 255, 2: 65535, 6: 4095}[data_type]
                frames = [rng.integers(0, top + 1, size=(height, width)) for _ in range(count)]
                frames[0][0, 0], frames[-1][-1, -1] = top, 0
                comments = [b"c" * ((7 * k) % 5) for k in range(count)]
                offsets = [(3 * k + 1, 65535 - k) for k in range(count)]
                his = self.path(f"in{index}.his")
                his_file(his, frames, data_type, comments, offsets)
                prefix = f"f{index}_"
                digits = len(str(count))
                names = [f"{prefix}{k:0{digits}d}.img" for k in range(1, count + 1)]
                self.assertEqual(self.outcome("camsplit", his, prefix),
                                 (0, f"{ANNOUNCE[data_type]} {count} images\nreading {his}.\n"
                                  + "".join(n + "\r" for n in names) + "\ndone.\n", ""))
                for fname, pixels, (xo, yo) in zip(names, frames, offsets):
                    with self.subTest(output=fname):
                        with open(self.path(fname), "rb") as f:
                            data = f.read()
                        self.assertEqual(len(data), 64 + 2 * width * height, "size")
                        self.assertEqual(struct.unpack("<2shhhHHH", data[:14]), (b"IM", 0, width, height, xo, yo, 2))
                        samples = np.frombuffer(data[64:], dtype="<u2").astype(np.int64)
                        want = pixels.reshape(-1).astype(np.int64)
                        if data_type == 6 and want.size % 2:
                            # Only the high eight bits of an odd last pixel are in the file.
                            self.assertEqual(samples.size, want.size)
                            self.assertEqual(samples[-1] >> 4, want[-1] >> 4, "high bits of the last sample")
                            samples, want = samples[:-1], want[:-1]
                        self.assertEqual(differences(samples, want), "")


checks.main()
