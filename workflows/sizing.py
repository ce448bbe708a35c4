"""Stack extents, the memory a stack tool needs for them, and the checks of
a table's rows.

The workflow asks the scheduler for as much memory as each tool needs to run
in memory, plus the margin the tool's budget keeps back, so a job neither
fails for want of memory nor blocks a node it does not need. The extents of a
stack that exists are read from the headers of its slices; those of a stack
that an earlier step makes are derived from that step's input and arguments.
"""

import math
import os
import re
import struct

MIB = 1 << 20
# Program, C library, buffered I/O and the image list, above the model.
BASE_MIB = 32
# The margin a tool's budget keeps back from the room it measures (as
# slicelib's budget_margin): a thirty-second, at least 8 MiB.
MARGIN_FLOOR = 8 * MIB
MARGIN_SHARE = 32

# The names the tools give their own temporary files; a listing skips them,
# as it skips the history log.
OWN_TEMPORARY = re.compile(r"\.(partial|slicetools-scratch)-[a-z0-9]{10}")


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
        # As the tools list a directory: their history log and their
        # temporary names are not slices.
        return sorted(e for e in os.listdir(directory)
                      if e not in (".", "..", "cmd-hst.log") and not OWN_TEMPORARY.fullmatch(e))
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


def stack_sample_bytes(directory, names="-"):
    """Bytes a tool holds per sample of an existing stack: 4 when its first
    slice in stack order has 32-bit samples (floats, the only kind read at
    that depth; the tools refuse a stack mixing them with integers), else 2."""
    for name in slice_names(directory, names):
        size = _tiff_size(os.path.join(directory, name))
        if size is not None:
            return 4 if size[2] == 32 else 2
    return 2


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


def axis_token(token):
    """The axis of a turnvol axis token as turnvol reads it: a sign, then x, y
    or z in either case (anything after that is not read); None for a token
    turnvol refuses."""
    if len(token) < 2 or token[0] not in "+-" or token[1].lower() not in "xyz":
        return None
    return token[1].lower()


def axes(args):
    """The three axes of turnvol's directory-mode arguments, or None when
    turnvol would refuse them ("bad axial direction.")."""
    if len(args) != 3:
        return None
    found = [axis_token(t) for t in args]
    return found if None not in found and len(set(found)) == 3 else None


def shrink_blocks(args):
    """shrinkvol's block sizes (Bx, By, Bz) as it reads them: leading digits,
    anything else as 0, at least 1 here (a size it refuses fails the job)."""
    blocks = [max(1, int(m.group())) if (m := re.match(r"\s*[+-]?\d+", a)) else 1 for a in args]
    return tuple(blocks * 3 if len(blocks) == 1 else blocks)


def output_extents(tool, args, extents):
    """(W, H, N) of the stack that `tool` with arguments `args` makes from `extents`."""
    w, h, n = extents
    if tool == "shrinkvol":
        bx, by, bz = shrink_blocks(args)
        return -(-w // bx), -(-h // by), -(-n // bz)
    if tool == "turnvol":
        length = {"x": w, "y": h, "z": n}
        return tuple(length[a] for a in axes(args))
    return extents  # blurvol keeps the extents


def _pow2(n):
    return 1 << max(0, n - 1).bit_length()


def model_bytes(tool, extents, args=(), threads=1, *, sample_bytes=2):
    """Bytes the tool holds to run this stack in memory, as the tool itself
    reckons before it decides between an in-memory and a bounded run;
    sample_bytes is 4 for a stack of floats."""
    w, h, n = extents
    if tool == "blurvol":
        # One single-precision complex value per voxel of the slices padded to
        # powers of two in x and y (rows of 512 or more padded by 16 floats,
        # 16 floats after each slice), for the real slice count; plus the
        # transform tables, each thread's work block, 256 bytes a slice for
        # the list, and with threads two slices of samples being read.
        nx, ny, nz = _pow2(w), _pow2(h), _pow2(n)
        row_floats = 2 * nx + (16 if nx >= 512 else 0)
        slice_bytes = 4 * (row_floats * ny + 16)
        per_thread = 8 * (16 * max(nx, nz, 2 * ny) + 16 * nz)
        fixed = (nx + ny + nz) * 20 + threads * per_thread + 256 * n + (4 * w * h if threads > 1 else 0)
        return fixed + n * slice_bytes
    if tool == "turnvol":
        # The whole stack and one output slice (the largest plane
        # when the axes are not known), and a thirty-second of both for the
        # slices formed together.
        if axes(args):
            length = {"x": w, "y": h, "z": n}
            a = axes(args)
            plane = length[a[0]] * length[a[1]]
        else:
            plane = max(w * h, w * n, h * n)
        held = sample_bytes * (w * h * n + plane)
        return held + held // 32
    if tool == "shrinkvol":
        # Streams: one input slice and the sums of one output slice, and one
        # more decoded slice per extra thread.
        return sample_bytes * w * h + 8 * w * h + sample_bytes * w * h * (threads - 1)
    raise ValueError(f"not a stack tool: {tool}")


def budget_margin(room):
    """What a tool's budget keeps back from the room it finds."""
    return max(MARGIN_FLOOR, room // MARGIN_SHARE)


def room_for(need):
    """The least room whose budget (room less its margin) holds `need` bytes."""
    room = max(need + MARGIN_FLOOR, -(-need * MARGIN_SHARE // (MARGIN_SHARE - 1)))
    while room - budget_margin(room) < need:
        room += 1
    return room


def job_mem_mb(tool, extents, args=(), threads=1, *, sample_bytes=2):
    """Memory to ask the scheduler for, in MiB: the room in which the tool's
    budget holds its in-memory run, and a base for the program itself."""
    return BASE_MIB + math.ceil(room_for(model_bytes(tool, extents, args, threads, sample_bytes=sample_bytes)) / MIB)


def row_problems(rows, where):
    """One line for each row of the table that cannot run as a job: the
    tool's arguments that the tool would refuse before any work (and from
    which no output names can be derived), and inputs that are the row's own
    output or that of a row reading it back."""
    problems = []
    outputs = {os.path.normpath(r["output"]): i for i, r in enumerate(rows)}
    for number, row in enumerate(rows, start=1):
        problem = _row_problem(rows, outputs, number - 1)
        if problem:
            problems.append(f"{where}: data line {number} ({row['stack']} {row['step']}): {problem}")
    return problems


def _row_problem(rows, outputs, index):
    row = rows[index]
    args = row["args"].split()
    if row["tool"] == "turnvol" and axes(args) is None:
        return f"turnvol {row['args']!r} is not three different axes, each + or - and x, y or z (as +x +z +y)"
    if row["tool"] == "shrinkvol" and len(args) not in (1, 3):
        return f"shrinkvol takes one block size or three (Bx By Bz), not {row['args']!r}"
    if row["tool"] == "blurvol" and len(args) not in (1, 2):
        return f"blurvol takes a radius and an optional bias, not {row['args']!r}"
    # The chain of makers back from this row's input must not come round to it.
    seen, at = {index}, outputs.get(os.path.normpath(row["input"]))
    while at is not None and at not in seen:
        seen.add(at)
        at = outputs.get(os.path.normpath(rows[at]["input"]))
    if at == index:
        if os.path.normpath(row["input"]) == os.path.normpath(row["output"]):
            return f"its input {row['input']} is its own output"
        return f"its input {row['input']} is made from its own output"
    return None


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
