"""Stack extents and the memory a stack tool needs for them.

The workflow asks the scheduler for as much memory as each tool's memory model
says, so a job neither fails for want of memory nor blocks a node it does not
need. The extents of a stack that exists are read from the headers of its
slices; those of a stack that an earlier step makes are derived from that
step's input and arguments.
"""

import math
import os
import re
import struct

MIB = 1 << 20
# Program, C library, buffered I/O and the image list, above the model.
BASE_MIB = 32


def _tiff_size(path):
    """(width, height, bits) from the first image of a TIFF file, or None."""
    try:
        with open(path, "rb") as f:
            head = f.read(8)
            if len(head) < 8 or head[:2] not in (b"II", b"MM"):
                return None
            order = "<" if head[:2] == b"II" else ">"
            if struct.unpack(order + "H", head[2:4])[0] != 42:
                return None
            f.seek(struct.unpack(order + "I", head[4:8])[0])
            count_bytes = f.read(2)
            if len(count_bytes) < 2:
                return None
            count = struct.unpack(order + "H", count_bytes)[0]
            entries = f.read(12 * count)
    except OSError:
        return None
    tags = {}
    for i in range(len(entries) // 12):
        tag, kind, n = struct.unpack(order + "HHI", entries[12 * i:12 * i + 8])
        if tag in (256, 257, 258) and n >= 1:
            field = entries[12 * i + 8:12 * i + 12]
            # SHORT values sit in the first two bytes of the field, LONG in all four.
            tags[tag] = struct.unpack(order + ("H" if kind == 3 else "I"), field[:2] if kind == 3 else field)[0]
    if 256 not in tags or 257 not in tags:
        return None
    return tags[256], tags[257], tags.get(258, 1)


def slice_names(directory, names):
    """The slice names that the nameFile argument `names` picks in `directory`."""
    if names in LISTINGS:
        # As the tools list a directory: their own history log is not a slice.
        return sorted(e for e in os.listdir(directory) if e not in (".", "..", "cmd-hst.log"))
    if names.startswith("-"):
        return names[1:].split()
    with open(names) as f:
        return [line.split()[0] for line in f if line.split()]


def stack_extents(directory, names="-"):
    """(W, H, N) of an existing stack: largest width and height, slice count."""
    width = height = count = 0
    for name in slice_names(directory, names):
        size = _tiff_size(os.path.join(directory, name))
        if size is None:
            continue  # the tool itself reports an unreadable slice
        width, height, count = max(width, size[0]), max(height, size[1]), count + 1
    return width, height, count


LISTINGS = ("-", "--r", "--n", "--rn", "--nr")


def output_names(tool, args, extents, input_names):
    """The slice names that `tool` writes into its output directory.

    blurvol keeps each input slice's name; shrinkvol and turnvol number their
    slices from 0, zero-filled to the digits of the last index.
    """
    if tool == "blurvol":
        return list(input_names)
    count = output_extents(tool, args, extents)[2]
    digits = len(str(max(count - 1, 0)))
    return [f"{i:0{digits}d}.tif" for i in range(count)]


def output_extents(tool, args, extents):
    """(W, H, N) of the stack that `tool` with arguments `args` makes from `extents`."""
    w, h, n = extents
    if tool == "shrinkvol":
        # Read as the tool reads them: leading digits, anything else as 0.
        blocks = [max(1, int(m.group())) if (m := re.match(r"\s*[+-]?\d+", a)) else 1 for a in args]
        bx, by, bz = blocks * 3 if len(blocks) == 1 else blocks
        return -(-w // bx), -(-h // by), -(-n // bz)
    if tool == "turnvol":
        axis = {"x": w, "y": h, "z": n}
        return tuple(axis[token[-1]] for token in args[:3])
    return extents  # blurvol keeps the extents


def _pow2(n):
    return 1 << max(0, n - 1).bit_length()


def model_bytes(tool, extents):
    """Bytes the tool holds for a stack of these extents, by its memory model."""
    w, h, n = extents
    if tool == "blurvol":
        # One single-precision complex value (8 bytes) per voxel of the slices
        # padded to powers of two in x and y, for the real slice count.
        return 8 * n * _pow2(h) * _pow2(w)
    if tool == "turnvol":
        # The whole stack at 16 bits, an output slice of the largest extent
        # squared, and the 1/32 allowance for slices formed together.
        volume = 2 * w * h * n
        return volume + 2 * max(w, h, n) ** 2 + volume // 32
    if tool == "shrinkvol":
        # Streams: one input slice and the sums of one output slice.
        return 2 * w * h + 8 * w * h
    raise ValueError(f"not a stack tool: {tool}")


def job_mem_mb(tool, extents):
    """Memory to ask the scheduler for, in MiB: the model plus a tenth and a base."""
    return BASE_MIB + math.ceil(1.1 * model_bytes(tool, extents) / MIB)


# What Snakemake's Slurm mode runs inside each job besides the tool: Snakemake
# itself twice (the batch step, and the srun step that starts the tool), each
# holding every rule of the table with its declared slice names, plus srun and
# the shells. Measured with Debian 12's Snakemake 7.21: 75 MiB per Snakemake
# for a small table, and 0.5 KiB more per slice name that the table declares
# (an input or output of one of its lines); srun and the shells 8 MiB. The
# figures below keep a quarter to a half in hand.
SNAKEMAKE_MIB = 96
SNAKEMAKE_KIB_PER_FILE = 0.75
IN_JOB_OTHERS_MIB = 16


def in_job_mib(declared_files):
    """MiB that a job needs beside its tool, for a table declaring this many
    slice names (inputs and outputs, over all its lines)."""
    return 2 * (SNAKEMAKE_MIB + math.ceil(declared_files * SNAKEMAKE_KIB_PER_FILE / 1024)) + IN_JOB_OTHERS_MIB
