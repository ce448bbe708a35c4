#!/usr/bin/python3
"""Checks the outputs of bench/big_run.sh against numpy.

  check_big_run.py blur IN OUT RADIUS [BIAS]   bands of output slices
  check_big_run.py turn IN OUT                 sample of +y +z +x slices

blur: blurvol's smoothing is the Gaussian gain exp(-(pi r)^2 f^2) on each
axis padded to a power of two with the bias level, frequencies wrapped to
0..0.5 cycles per voxel, so it is circular over the padded lengths and
separable. A band of output slices is the z kernel (the inverse transform of
the z gains over the padded depth) applied to the slices around the band,
each of them first filtered in x and y with a 2-D transform; slices past the
stack (padding) are all bias and contribute nothing after the bias is taken
off. The kernel's weights beyond KEEP slices are left out; what they could
add is printed and must stay below 0.01 grey levels. Output samples are bias + value, rounded half up, clipped
to the sample range; they must be within one grey level of the reference.

turn: output slice s of +y +z +x is input column x = s with the input rows
as its columns and the slices as its rows; the sample is compared exactly.
"""
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'scripts'))
from python_needs import need  # noqa: E402

np, tifffile = need('numpy', 'tifffile')

KEEP = 24


def padded(n):
    p = 1
    while p < n:
        p *= 2
    return p


def gains(n, radius):
    f = np.arange(n, dtype=np.float64) / n
    f = 0.5 - np.abs(0.5 - f)
    return np.exp(-(math.pi * radius) ** 2 * f * f)


def stack_names(dir_):
    return sorted(n for n in os.listdir(dir_) if n != "cmd-hst.log")


def check_blur(in_dir, out_dir, radius, bias):
    names = stack_names(in_dir)
    d = len(names)
    first = tifffile.imread(os.path.join(in_dir, names[0]))
    h, w = first.shape
    nx, ny, nz = padded(w), padded(h), padded(d)
    bits = 16 if first.dtype == np.uint16 else 8
    top = (1 << bits) - 1
    gxy = gains(ny, radius)[:, None] * gains(nx, radius)[None, : nx // 2 + 1]
    kz = np.fft.ifft(gains(nz, radius)).real  # circular z kernel
    # What the left-out weights could add at most, in grey levels.
    tail = np.abs(kz[KEEP : nz - KEEP + 1]).sum() * top
    print(f"z kernel: {2 * KEEP - 1} weights kept; the rest could add at most {tail:.1e} grey levels")
    assert tail < 0.01
    bands = [range(0, 4), range(d // 2 - 2, d // 2 + 2), range(d - 4, d)]
    worst = 0
    off = 0
    total = 0
    for band in bands:
        acc = {z: np.zeros((ny, nx)) for z in band}
        needed = sorted({(z + k) % nz for z in band for k in range(-KEEP + 1, KEEP)})
        for s in needed:
            if s >= d:
                continue  # all bias: zero once the bias is taken off
            p = np.zeros((ny, nx))
            p[:h, :w] = tifffile.imread(os.path.join(in_dir, names[s])).astype(np.float64) - bias
            p = np.fft.irfft2(np.fft.rfft2(p) * gxy, s=(ny, nx))
            for z in band:
                acc[z] += kz[(z - s) % nz] * p
        for z in band:
            ref = bias + acc[z][:h, :w]
            ref = np.where(ref > top, top, np.where(ref >= 0, np.floor(ref + 0.5), 0))
            got = tifffile.imread(os.path.join(out_dir, names[z])).astype(np.float64)
            diff = np.abs(got - ref)
            worst = max(worst, diff.max())
            off += int(np.count_nonzero(diff))
            total += diff.size
            print(f"slice {z}: max |blurvol - numpy| = {diff.max():g}, samples off = {np.count_nonzero(diff)}")
    print(f"blur: {total} samples in {sum(len(b) for b in bands)} slices, max difference {worst:g} grey levels, "
          f"{off} samples ({off / total:.2e}) differ")
    return worst <= 1


def check_turn(in_dir, out_dir):
    names = stack_names(in_dir)
    d = len(names)
    first = tifffile.imread(os.path.join(in_dir, names[0]))
    h, w = first.shape
    outs = sorted(os.listdir(out_dir))
    digits = len(str(w - 1))
    assert outs == [f"{s:0{digits}d}.tif" for s in range(w)], "output names"
    sample = sorted({0, 1, 2, w // 3, w // 2, w // 2 + 1, w - 2, w - 1} | set(range(w // 4, w // 4 + 8)))
    planes = np.empty((len(sample), d, h), dtype=first.dtype)
    for z, name in enumerate(names):
        planes[:, z, :] = tifffile.imread(os.path.join(in_dir, name))[:, sample].T
    ok = True
    for i, s in enumerate(sample):
        got = tifffile.imread(os.path.join(out_dir, outs[s]))
        same = got.shape == (d, h) and got.dtype == first.dtype and np.array_equal(got, planes[i])
        ok &= same
        if not same:
            print(f"output slice {s} differs")
    print(f"turn: {w} output slices named right; {len(sample)} of them ({sample}) "
          f"{'equal' if ok else 'DIFFER from'} the input's columns, sample for sample")
    return ok


def main():
    mode = sys.argv[1]
    if mode == "blur":
        bias = float(sys.argv[5]) if len(sys.argv) > 5 else 0.0
        ok = check_blur(sys.argv[2], sys.argv[3], float(sys.argv[4]), bias)
    else:
        ok = check_turn(sys.argv[2], sys.argv[3])
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
