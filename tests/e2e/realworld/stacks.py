"""Input stacks for the oracle checks: slices written by tifffile (1, 8 and 16
bits) or, at other depths, by the plain baseline writer, and the volume the
tools are documented to see: every slice zero-padded to the largest width and
height."""
import os

from checks import optional

from . import producers as P

np = optional("numpy")  # the cases that call these name numpy among their modules


def random_slice(rng, rows, cols, bits):
    top = (1 << bits) - 1
    a = rng.integers(0, top + 1, size=(rows, cols)).astype(np.uint16)
    a[0, 0], a[-1, -1] = top, 0
    return a


def write_stack(directory, slices, bits):
    """Writes slice z as s<z>.tif at its depth in `bits`; returns the inline
    list ("-s0.tif s1.tif ...") that names them in order."""
    names = []
    for z, (a, b) in enumerate(zip(slices, bits)):
        name = f"s{z}.tif"
        path = os.path.join(directory, name)
        if b in (1, 8, 16):
            P.tifffile_slice(path, a, b)
        else:
            P.handpacked_slice(path, a, b)
        names.append(name)
    return "-" + " ".join(names)


def padded_volume(slices):
    h = max(a.shape[0] for a in slices)
    w = max(a.shape[1] for a in slices)
    volume = np.zeros((len(slices), h, w), dtype=np.int64)
    for z, a in enumerate(slices):
        volume[z, : a.shape[0], : a.shape[1]] = a
    return volume
