"""turnvol against a numpy oracle for all 48 signed axis orderings.

Documented walk: an output index n (column, row or slice) bound to a positive
token is the input coordinate n along that token's axis; bound to a negative
token it is E - 1 - n, E being the input extent along that axis. The oracle
builds every output voxel's input coordinates that way, independently of any
transpose. Each ordering runs in directory mode (every slice, numbered names);
one interactive run then asks for the last slice of every ordering. Inputs are
tifffile slices of different sizes and depths (so the zero padding shows);
outputs are read by tifffile.
"""
import itertools
import os
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from realworld import harness  # noqa: E402

np, = harness.require_modules(("numpy", "python3-numpy"))
from realworld import producers as P  # noqa: E402
from realworld import readers as R  # noqa: E402
from realworld import stacks  # noqa: E402

TURNVOL, = harness.require_programs("TURNVOL")
report = harness.Report("realworld turnvol oracle")
rng = np.random.default_rng(48)


def resliced(volume, tokens):
    """(output slices, rows, columns) for tokens (hAxis, vAxis, dAxis)."""
    depth, height, width = volume.shape
    extent = {"x": width, "y": height, "z": depth}
    h, v, d = tokens
    out_shape = (extent[d[1]], extent[v[1]], extent[h[1]])
    s, j, i = np.indices(out_shape)
    coordinate = {}
    for token, n in ((h, i), (v, j), (d, s)):
        coordinate[token[1]] = n if token[0] == "+" else extent[token[1]] - 1 - n
    return volume[coordinate["z"], coordinate["y"], coordinate["x"]]


def orderings():
    for axes in itertools.permutations("xyz"):
        for signs in itertools.product("+-", repeat=3):
            yield tuple(sign + axis for sign, axis in zip(signs, axes))


def check_file(cell, path, want):
    try:
        samples, bits, desc = R.read_slice(path)
    except P.Unavailable as e:
        report.skip(cell, str(e))
        return
    except (OSError, ValueError) as e:
        report.check(cell, False, f"{os.path.basename(path)} unreadable: {e}")
        return
    report.check(cell, (bits, desc) == (16, None), f"{os.path.basename(path)}: {bits} bits, description {desc!r}")
    diff = harness.differences(samples.astype(np.int64), want)
    report.check(cell, not diff, f"{os.path.basename(path)}: {diff}")


with tempfile.TemporaryDirectory() as tmp:
    os.makedirs(os.path.join(tmp, "in"))
    # W = 7, H = 5, D = 4: every axis has its own extent.
    layout = [(5, 7, 16), (4, 6, 8), (5, 7, 8), (3, 7, 16)]
    slices = [stacks.random_slice(rng, h, w, b) for h, w, b in layout]
    try:
        listing = stacks.write_stack(os.path.join(tmp, "in"), slices, [b for _, _, b in layout])
    except P.Unavailable as e:
        harness.skip_now(str(e))
    volume = stacks.padded_volume(slices)

    requests = []
    for index, tokens in enumerate(orderings()):
        report.cells += 1
        cell = "directory mode " + " ".join(tokens)
        out = os.path.join(tmp, f"out{index}")
        os.makedirs(out)
        r = harness.run([TURNVOL, "in", listing, *tokens, out], cwd=tmp)
        if not report.check(cell, (r.status, r.out, r.err) == (0, "", ""), f"turnvol: {r}"):
            continue
        want = resliced(volume, tokens)
        names = [f"{s}.tif" for s in range(len(want))]  # every extent is below 10
        report.check(cell, sorted(os.listdir(out)) == names, f"output names {sorted(os.listdir(out))}")
        for s, name in enumerate(names):
            check_file(cell, os.path.join(out, name), want[s])
        requests.append((tokens, len(want) - 1, f"req{index}.tif"))

    report.cells += 1
    cell = "interactive mode, last slice of every ordering"
    lines = "".join(f"{' '.join(t)} {s} {name}\n" for t, s, name in requests)
    r = harness.run([TURNVOL, "in", listing], cwd=tmp, stdin=lines.encode())
    if report.check(cell, (r.status, r.out, r.err) == (0, "", ""), f"turnvol: {r}"):
        for tokens, s, name in requests:
            check_file(f"{cell}: {' '.join(tokens)}", os.path.join(tmp, name), resliced(volume, tokens)[s])
report.finish()
