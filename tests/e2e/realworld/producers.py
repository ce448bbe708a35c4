"""Slice files written by writers that are not ours: tifffile and PIL in
process, libtiff through tiffcp and tiffset. Each writer raises Unavailable
when its package or tool is missing, so the caller can count the cell as
skipped; a writer that runs and fails raises ProducerError."""
import os
import shutil
import struct
import subprocess

from checks import optional

np = optional("numpy")  # the cases that call these name numpy among their modules


class Unavailable(Exception):
    pass


class ProducerError(Exception):
    pass


def _module(name, package):
    try:
        return __import__(name)
    except ImportError as e:
        raise Unavailable(f"python module {name} missing ({package}): {e}")


def _tool(name):
    if not shutil.which(name):
        raise Unavailable(f"{name} not installed (libtiff-tools)")
    return name


def _run(argv):
    p = subprocess.run(argv, capture_output=True, timeout=60)
    if p.returncode != 0:
        raise ProducerError(f"{' '.join(argv)}: status {p.returncode}: {p.stderr.decode('latin-1')[:300]}")


def tifffile_slice(path, a, bits, byteorder="<", rowsperstrip=None, description=None, pages=1,
                   photometric="minisblack", **layout):
    """Uncompressed unless `layout` asks for compression="zlib" (with or
    without predictor=True), the kinds tifffile writes without its codec
    package; `layout` may also ask for tile=(length, width) or bigtiff=True.
    pages > 1 writes that many pages, the first of them `a`."""
    tifffile = _module("tifffile", "python3-tifffile")
    data = a.astype(bool) if bits == 1 else a.astype(np.uint8 if bits == 8 else np.uint16)
    if pages > 1:
        data = np.stack([data] + [np.flip(data)] * (pages - 1))
    kw = {"rowsperstrip": rowsperstrip} if rowsperstrip else {}
    tifffile.imwrite(path, data, byteorder=byteorder, photometric=photometric, metadata=None,
                     description=description, **kw, **layout)


def pil_slice(path, a, mode, compression=None, description=None):
    """mode: "1", "L", "P" (palette indices), "I;16" (little-endian) or
    "I;16B" (big-endian), and the refused kinds "RGB", "LA", "I", "F".
    compression: None, "tiff_lzw", "packbits", "group4", "tiff_adobe_deflate"."""
    _module("PIL", "python3-pil")
    from PIL import Image
    h, w = a.shape
    if mode == "1":
        im = Image.fromarray(a.astype(bool))
    elif mode == "L":
        im = Image.fromarray(a.astype(np.uint8), "L")
    elif mode == "P":
        im = Image.frombytes("P", (w, h), a.astype(np.uint8).tobytes())
        im.putpalette([c for i in range(256) for c in (i, 255 - i, i // 2)])
    elif mode == "I;16":
        im = Image.frombytes("I;16", (w, h), a.astype("<u2").tobytes())
    elif mode == "I;16B":
        im = Image.frombytes("I;16B", (w, h), a.astype(">u2").tobytes())
    elif mode == "RGB":
        im = Image.fromarray(np.stack([a.astype(np.uint8)] * 3, axis=-1), "RGB")
    elif mode == "LA":
        im = Image.fromarray(np.stack([a.astype(np.uint8)] * 2, axis=-1), "LA")
    elif mode == "I":
        im = Image.fromarray(a.astype(np.int32), "I")
    elif mode == "F":
        im = Image.fromarray(a.astype(np.float32), "F")
    else:
        raise ValueError(mode)
    kw = {"description": description} if description is not None else {}
    im.save(path, format="TIFF", compression=compression, **kw)


def packed_rows(a, bits):
    """Rows as TIFF keeps them below 8 and between 8 and 16 bits: each row one
    most-significant-bit-first bit string, its last byte filled with zeros."""
    h, w = a.shape
    bitplanes = (a.astype(np.uint32)[:, :, None] >> np.arange(bits - 1, -1, -1)) & 1
    row_bits = bitplanes.reshape(h, w * bits).astype(np.uint8)
    return np.packbits(row_bits, axis=1).tobytes()


def handpacked_slice(path, a, bits):
    """The plainest baseline TIFF (little-endian, one uncompressed strip, no
    description) for the depths that neither tifffile nor PIL write without
    extra codecs. Only a source: tiffcp turns it into the files under test,
    and libtiff reading it back is checked before use."""
    if bits in (8, 16):
        raise ValueError("whole-byte depths come from tifffile and PIL")
    h, w = a.shape
    data = packed_rows(a, bits)
    entries = [(256, 3, w), (257, 3, h), (258, 3, bits), (259, 3, 1), (262, 3, 1),
               (273, 4, 8), (277, 3, 1), (278, 3, h), (279, 4, len(data))]
    pad = len(data) % 2
    out = bytearray(b"II*\0" + struct.pack("<I", 8 + len(data) + pad) + data + bytes(pad))
    out += struct.pack("<H", len(entries))
    for tag, typ, value in entries:
        out += struct.pack("<HHI", tag, typ, 1)
        out += struct.pack("<HH", value, 0) if typ == 3 else struct.pack("<I", value)
    out += bytes(4)
    with open(path, "wb") as f:
        f.write(out)


def tiffcp(src, dst, options):
    _run([_tool("tiffcp"), *options, src, dst])


def tiffset_description(path, text):
    """tiffset rewrites the directory at the end of the file, leaving the old one behind."""
    _run([_tool("tiffset"), "-s", "270", text, path])


def remove(path):
    if os.path.exists(path):
        os.remove(path)
