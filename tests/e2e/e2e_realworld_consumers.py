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

import checks
from realworld import producers as P
from realworld import readers as R
from realworld.harness import differences

np = checks.optional("numpy")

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


class Readers(checks.ToolCase):
    programs = ("shrinkvol", "turnvol", "blurvol")
    modules = ("numpy", "tifffile")

    def read_cleanly(self, reader, read, path):
        """What `read` makes of the file; the subtest fails when the reader
        refuses the file or complains of it, and is skipped without it."""
        complaints = []
        try:
            result = read(path, complaints)
        except P.Unavailable as e:
            self.skipTest(str(e))
        except Exception as e:  # a reader refusing the file is the finding
            self.fail(f"{reader}: {type(e).__name__}: {e}")
        self.assertEqual(complaints, [], f"{reader}'s complaints")
        return result

    def consume(self, path, want, bits, desc):
        """One output slice through every reader that handles its depth, each
        reader a subtest of its own."""
        with self.subTest(reader="libtiff"):
            try:
                self.assertEqual(R.libtiff_complaints(path), [])
                tags = R.tiffdump_tags(path)
                self.assertEqual((tags.get(258, (0, 0, ""))[2], tags.get(259, (0, 0, ""))[2]), (str(bits), "1"),
                                 f"tiffdump shows BitsPerSample {tags.get(258)}, Compression {tags.get(259)}")
                self.assertEqual(tags[270][:2] if 270 in tags else None, None if desc is None else (2, len(desc) + 1),
                                 f"tiffdump shows ImageDescription {tags.get(270)}")
                samples, got_bits, got_desc = R.libtiff_samples(path)
            except P.Unavailable as e:
                self.skipTest(str(e))
            except ValueError as e:
                self.fail(f"libtiff: {e}")
            self.assertEqual((got_bits, got_desc), (bits, desc), "bits and description")
            self.assertEqual(differences(samples, want), "")
        if bits in (1, 8, 16):
            with self.subTest(reader="tifffile"):
                samples, got_bits, got_desc = self.read_cleanly("tifffile", R.tifffile_read, path)
                self.assertEqual((got_bits, got_desc), (bits, desc), "bits and description")
                self.assertEqual(differences(samples, want), "")
        shown = pil_view(want, bits)
        if shown is not None:
            with self.subTest(reader="PIL"):
                samples, mode, got_desc = self.read_cleanly("PIL", R.pil_read, path)
                self.assertEqual(got_desc, desc, "description")
                self.assertEqual(differences(samples, shown), "", f"mode {mode}")

    def check_layout(self, layout):
        """Every depth of one layout of LAYOUTS through its tools, every
        output slice through the readers."""
        name, shapes, depths, tools = next(row for row in LAYOUTS if row[0] == layout)
        rng = np.random.default_rng(5150)
        for bits in depths:
            work = self.path(f"{bits}-bit")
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
                for a, fname, desc in zip(slices, names, descs):
                    write_input(os.path.join(work, "in", fname), a, bits, desc)
            except P.Unavailable as e:
                with self.subTest(bits=bits):
                    self.skipTest(str(e))
                continue
            volume = np.zeros((len(slices), max(s[0] for s in shapes), max(s[1] for s in shapes)), dtype=np.uint16)
            for z, a in enumerate(slices):
                volume[z, : a.shape[0], : a.shape[1]] = a
            listing = "-" + " ".join(names)
            numbered = [f"{z}.tif" for z in range(len(slices))]
            runs = {
                "shrinkvol": (["1"], numbered, volume, [None] * len(slices)),
                "turnvol": (["+y", "+x", "+z"], numbered, volume.transpose(0, 2, 1), [None] * len(slices)),
                "blurvol": (["0"], names, volume, descs),
            }
            for tool in tools:
                with self.subTest(bits=bits, tool=tool):
                    args, outputs, want, want_desc = runs[tool]
                    self.assertEqual(self.outcome(tool, "in", listing, *args, tool, cwd=work), (0, "", ""))
                    for z, fname in enumerate(outputs):
                        with self.subTest(output=fname):
                            path = os.path.join(work, tool, fname)
                            self.assertTrue(os.path.exists(path), "missing")
                            self.consume(path, want[z], bits, want_desc[z])

    def test_one_strip(self):
        self.check_layout("one strip")

    def test_several_strips(self):
        self.check_layout("several strips")

    def test_one_row_per_strip(self):
        self.check_layout("one row per strip")

    def test_long_image_width(self):
        self.check_layout("LONG ImageWidth")


checks.main()
