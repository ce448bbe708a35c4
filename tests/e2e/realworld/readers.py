"""Slice files read by readers that are not ours: libtiff (tiffinfo, tiffdump),
tifffile and PIL. Each returns plain numpy arrays of the stored sample values
so that the callers compare them with what they expect. Unavailable means the
reader is missing or does not handle that kind of file at all."""
import contextlib
import logging
import os
import re
import shutil
import subprocess
import tempfile
import warnings

from checks import optional

from .producers import Unavailable

np = optional("numpy")  # the cases that call these name numpy among their modules


def _libtiff(tool, *args):
    if not shutil.which(tool):
        raise Unavailable(f"{tool} not installed (libtiff-tools)")
    p = subprocess.run([tool, *args], capture_output=True, timeout=60)
    return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")


def libtiff_complaints(path):
    """What `tiffinfo -D` (decodes every strip) and `tiffdump` say against the
    file: a non-zero status or anything on standard error. Empty when clean."""
    found = []
    for tool, args in (("tiffinfo", ("-D", path)), ("tiffdump", (path,))):
        status, _, err = _libtiff(tool, *args)
        if status != 0 or err:
            found.append(f"{tool} status {status}, stderr {err.strip()[:200]!r}")
    return found


_DUMP_ENTRY = re.compile(r"^\S+ \((\d+)\) (\w+) \((\d+)\) (\d+)<(.*)>$")


def tiffdump_tags(path):
    """{tag: (type number, count, value text)} of the first directory, as
    tiffdump prints them. The value text of ASCII ends in \\0 as stored."""
    status, out, err = _libtiff("tiffdump", path)
    tags = {}
    for line in out.splitlines():
        if line.startswith("Directory 1:"):
            break
        m = _DUMP_ENTRY.match(line)
        if m:
            tags[int(m.group(1))] = (int(m.group(3)), int(m.group(4)), m.group(5))
    return tags


def unpack_rows(raw, width, height, bits):
    """Samples from rows stored as TIFF keeps them: whole bytes at 8, native
    16-bit words at 16 (libtiff hands them over in host order), otherwise a
    most-significant-bit-first bit string per row padded to a byte."""
    row_bytes = (width * bits + 7) // 8
    rows = np.frombuffer(bytes(raw), dtype=np.uint8)
    if rows.size != row_bytes * height:
        raise ValueError(f"{rows.size} decoded bytes, {row_bytes * height} expected")
    rows = rows.reshape(height, row_bytes)
    if bits == 8:
        return rows.astype(np.uint16)
    if bits == 16:
        return rows.copy().view("=u2").astype(np.uint16)
    bitstring = np.unpackbits(rows, axis=1)[:, : width * bits].reshape(height, width, bits)
    weights = (1 << np.arange(bits - 1, -1, -1)).astype(np.uint32)
    return (bitstring.astype(np.uint32) @ weights).astype(np.uint16)


def libtiff_samples(path):
    """(samples, bits, description or None) of the first image as libtiff
    decodes it (`tiffinfo -d`: strips after decompression, predictor and fill
    order undone), unpacked here. The description is its first line only. A
    tiled image is first decoded by libtiff into strips (`tiffcp -s`)."""
    status, out, err = _libtiff("tiffinfo", path)
    if status == 0 and "Tile Width" in out:
        with tempfile.TemporaryDirectory() as tmp:
            strips = os.path.join(tmp, "strips.tif")
            status, _, err = _libtiff("tiffcp", "-s", "-c", "none", path, strips)
            if status != 0 or err:
                raise ValueError(f"tiffcp -s status {status}: {err.strip()[:200]}")
            return libtiff_samples(strips)
    status, out, err = _libtiff("tiffinfo", "-d", path)
    if status != 0 or err:
        raise ValueError(f"tiffinfo -d status {status}: {err.strip()[:200]}")
    width = int(re.search(r"Image Width: (\d+)", out).group(1))
    height = int(re.search(r"Image Length: (\d+)", out).group(1))
    shown = re.search(r"Bits/Sample: (\d+)", out)
    bits = int(shown.group(1)) if shown else 1  # tiffinfo leaves out the default
    shown = re.search(r"^  ImageDescription: (.*)$", out, re.M)
    description = shown.group(1) if shown else None
    raw = bytearray()
    in_strips = False
    for line in out.splitlines():
        if line.startswith("Strip "):
            in_strips = True
        elif in_strips and re.fullmatch(r"[ 0-9a-f]+", line):
            raw += bytes.fromhex(line)
        elif in_strips and line.strip():
            break  # the next directory of a multi-page file
    return unpack_rows(raw, width, height, bits), bits, description


class _Complaints(logging.Handler):
    """Collects what a Python reader logs or warns about a file, which it
    otherwise only prints."""

    def __init__(self, sink):
        super().__init__(logging.WARNING)
        self.sink = sink

    def emit(self, record):
        self.sink.append(record.getMessage())


@contextlib.contextmanager
def _listening(logger_name, complaints):
    if complaints is None:
        yield
        return
    logger = logging.getLogger(logger_name)
    handler = _Complaints(complaints)
    logger.addHandler(handler)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            yield
        complaints.extend(str(w.message) for w in caught)
    finally:
        logger.removeHandler(handler)


def tifffile_read(path, complaints=None):
    """(samples, bits, description or None). tifffile unpacks 1, 8 and 16
    bits by itself; other depths need its codec package. What it logs or
    warns goes into `complaints` when given."""
    try:
        import tifffile
    except ImportError as e:
        raise Unavailable(f"python module tifffile missing (python3-tifffile): {e}")
    with _listening("tifffile", complaints), tifffile.TiffFile(path) as tif:
        page = tif.pages[0]
        if page.bitspersample not in (1, 8, 16):
            raise Unavailable(f"tifffile cannot unpack {page.bitspersample}-bit samples without imagecodecs")
        tag = page.tags.get("ImageDescription")
        return page.asarray().astype(np.uint16), page.bitspersample, (tag.value if tag else None)


def pil_read(path, complaints=None):
    """(samples, mode, description or None) as PIL presents them; what it
    logs or warns goes into `complaints` when given."""
    try:
        from PIL import Image
    except ImportError as e:
        raise Unavailable(f"python module PIL missing (python3-pil): {e}")
    with _listening("PIL", complaints), Image.open(path) as im:
        im.load()
        return np.array(im).astype(np.uint16), im.mode, im.tag_v2.get(270)


def read_slice(path):
    """(samples, bits, description) by tifffile where it unpacks the depth,
    else by libtiff."""
    try:
        return tifffile_read(path)
    except Unavailable:
        return libtiff_samples(path)


def lzw_strips_closed_by_clear(path):
    """How many LZW strips of the first image end with a clear code right
    before the end-of-information code, as libtiff writes a strip whose last
    code filled the table. The codes are walked here from the TIFF LZW rules
    (most significant bit first, the width growing one code early)."""
    try:
        import tifffile
    except ImportError as e:
        raise Unavailable(f"python module tifffile missing (python3-tifffile): {e}")
    with tifffile.TiffFile(path) as tif:
        page = tif.pages[0]
        if page.compression != 5:
            return 0
        reverse = page.fillorder == 2
        strips = list(zip(page.dataoffsets, page.databytecounts))
    with open(path, "rb") as f:
        data = f.read()
    closed = 0
    for offset, count in strips:
        raw = np.frombuffer(data[offset: offset + count], dtype=np.uint8)
        if reverse:
            raw = np.unpackbits(raw, bitorder="little")
        else:
            raw = np.unpackbits(raw)
        bits = "".join("1" if b else "0" for b in raw)
        pos, width, next_code, fresh, previous = 0, 9, 258, True, None
        while pos + width <= len(bits):
            code = int(bits[pos: pos + width], 2)
            pos += width
            if code == 257:
                closed += previous == 256
                break
            previous = code
            if code == 256:
                width, next_code, fresh = 9, 258, True
                continue
            if not fresh:
                next_code += 1
                if next_code in (511, 1023, 2047):
                    width += 1
            fresh = False
    return closed
