"""Every TIFF slice our stack tools write, read by other people's readers.

Each output slice must pass `tiffinfo -D` (libtiff decodes every strip) and
`tiffdump` with status 0 and nothing on standard error, and read back to
exactly the expected samples and description through every reader that
handles its depth:

    libtiff (tiffinfo -d)  every depth
    tifffile               1, 8 and 16 bits (other depths need its codecs)
    PIL                    1 bit (a white-is-zero image, so PIL shows it
                           inverted), 2 and 4 bits (PIL stretches them to 0-255),
                           8, 12 and 16 bits as stored

The stacks are laid out so that the writer's layouts all occur: one strip,
several strips with strip tables, one row per strip, a width that needs a LONG
ImageWidth, descriptions inside the directory entry (up to 3 characters),
empty, of odd and of even length. shrinkvol (block 1), turnvol (+y +x +z)
and blurvol (radius 0, which carries descriptions) write them.
"""
import os
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from realworld import harness  # noqa: E402

np, = harness.require_modules(("numpy", "python3-numpy"))
from realworld import producers as P  # noqa: E402
from realworld import readers as R  # noqa: E402

PROGRAMS = harness.built_programs("shrinkvol", "turnvol", "blurvol")
report = harness.Report("realworld consumers")
rng = np.random.default_rng(5150)

DESCRIPTIONS = ["abc", "abcd", "a description forty characters long ....", None, "", "seven c"]

# (layout, slice shapes (rows, columns), depths, tools). turnvol is left out
# of the 70000-wide stack: its output buffer is the largest extent squared.
LAYOUTS = (
    ("one strip", [(9, 13), (7, 11), (9, 13), (5, 6), (9, 13)], (1, 2, 4, 5, 8, 11, 12, 16),
     ("shrinkvol", "turnvol", "blurvol")),
    ("several strips", [(20, 600), (13, 590)], (1, 12, 16), ("shrinkvol", "turnvol", "blurvol")),
    ("one row per strip", [(3, 9000), (2, 8999)], (8, 16), ("shrinkvol", "turnvol", "blurvol")),
    ("LONG ImageWidth", [(2, 70000)], (8,), ("shrinkvol", "blurvol")),
)


def write_input(path, a, bits, description):
    if bits in (1, 8, 16):
        P.tifffile_slice(path, a, bits, description=description)
    else:
        P.handpacked_slice(path, a, bits)
        if description is not None:
            P.tiffset_description(path, description)


def pil_view(samples, bits):
    """The array PIL gives for our stored samples, or None where PIL does not
    read the depth at all."""
    if bits == 1:
        return (samples == 0).astype(np.uint16)  # white is zero in our 1-bit slices
    if bits in (2, 4):
        return samples * (255 // ((1 << bits) - 1))
    if bits in (8, 12, 16):
        return samples
    return None


def consume(cell, path, want, bits, desc):
    where = os.path.relpath(path, os.path.dirname(os.path.dirname(path)))
    if not report.check(cell, os.path.exists(path), f"{where} missing"):
        return
    try:
        for complaint in R.libtiff_complaints(path):
            report.check(cell, False, f"{where}: {complaint}")
        tags = R.tiffdump_tags(path)
        report.check(cell, tags.get(258, (0, 0, ""))[2] == str(bits) and tags.get(259, (0, 0, ""))[2] == "1",
                     f"{where}: tiffdump shows BitsPerSample {tags.get(258)}, Compression {tags.get(259)}")
        report.check(cell, (tags[270][:2] if 270 in tags else None) == (None if desc is None else (2, len(desc) + 1)),
                     f"{where}: tiffdump shows ImageDescription {tags.get(270)}, {desc!r} expected")
        samples, got_bits, got_desc = R.libtiff_samples(path)
        report.check(cell, (got_bits, got_desc) == (bits, desc), f"{where}: libtiff: {got_bits} bits, {got_desc!r}")
        diff = harness.differences(samples, want)
        report.check(cell, not diff, f"{where}: libtiff: {diff}")
    except P.Unavailable as e:
        report.skip(cell, str(e))
    except ValueError as e:
        report.check(cell, False, f"{where}: libtiff: {e}")
    if bits in (1, 8, 16):
        try:
            complaints = []
            samples, got_bits, got_desc = R.tifffile_read(path, complaints)
            report.check(cell, not complaints, f"{where}: tifffile says {complaints}")
            report.check(cell, (got_bits, got_desc) == (bits, desc), f"{where}: tifffile: {got_bits} bits, {got_desc!r}")
            diff = harness.differences(samples, want)
            report.check(cell, not diff, f"{where}: tifffile: {diff}")
        except P.Unavailable as e:
            report.skip(cell, str(e))
        except Exception as e:  # tifffile refusing the file is the finding
            report.check(cell, False, f"{where}: tifffile: {type(e).__name__}: {e}")
    shown = pil_view(want, bits)
    if shown is not None:
        try:
            complaints = []
            samples, mode, got_desc = R.pil_read(path, complaints)
            report.check(cell, not complaints, f"{where}: PIL says {complaints}")
            report.check(cell, got_desc == desc, f"{where}: PIL: description {got_desc!r}")
            diff = harness.differences(samples, shown)
            report.check(cell, not diff, f"{where}: PIL mode {mode}: {diff}")
        except P.Unavailable as e:
            report.skip(cell, str(e))
        except Exception as e:  # PIL refusing the file is the finding
            report.check(cell, False, f"{where}: PIL: {type(e).__name__}: {e}")


def run_cell(tmp, index, layout, shapes, bits, tools):
    work = os.path.join(tmp, f"c{index}")
    for sub in ("in", "shrinkvol", "turnvol", "blurvol"):
        os.makedirs(os.path.join(work, sub))
    top = (1 << bits) - 1
    slices = []
    for h, w in shapes:
        a = rng.integers(0, top + 1, size=(h, w)).astype(np.uint16)
        a[0, 0], a[-1, -1] = top, 0
        slices.append(a)
    names = [f"slice{z}.tif" for z in range(len(slices))]
    descs = DESCRIPTIONS[: len(slices)]
    try:
        for a, name, desc in zip(slices, names, descs):
            write_input(os.path.join(work, "in", name), a, bits, desc)
    except P.Unavailable as e:
        for tool in tools:
            report.skip(f"{tool} {bits}-bit {layout}", str(e))
        return
    h = max(s[0] for s in shapes)
    w = max(s[1] for s in shapes)
    volume = np.zeros((len(slices), h, w), dtype=np.uint16)
    for z, a in enumerate(slices):
        volume[z, : a.shape[0], : a.shape[1]] = a
    listing = "-" + " ".join(names)
    numbered = [f"{z}.tif" for z in range(len(slices))]
    runs = {
        "shrinkvol": (["in", listing, "1", "shrinkvol"], numbered, volume, [None] * len(slices)),
        "turnvol": (["in", listing, "+y", "+x", "+z", "turnvol"], numbered, volume.transpose(0, 2, 1), [None] * len(slices)),
        "blurvol": (["in", listing, "0", "blurvol"], names, volume, descs),
    }
    for tool in tools:
        report.cells += 1
        cell = f"{tool} {bits}-bit {layout}"
        args, outputs, want, want_desc = runs[tool]
        if PROGRAMS[tool] is None:
            report.skip(cell, f"{tool} not built")
            continue
        r = harness.run([PROGRAMS[tool], *args], cwd=work)
        if report.check(cell, (r.status, r.out, r.err) == (0, "", ""), f"{tool}: {r}"):
            for z, name in enumerate(outputs):
                consume(cell, os.path.join(work, tool, name), want[z], bits, want_desc[z])


with tempfile.TemporaryDirectory() as tmp:
    index = 0
    for layout, shapes, depths, tools in LAYOUTS:
        for bits in depths:
            run_cell(tmp, index, layout, shapes, bits, tools)
            index += 1
report.finish()
