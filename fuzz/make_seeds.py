#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz harnesses into fuzz/corpus/<target>/.

    make_seeds.py [CORPUS_DIR]

Small valid inputs of every kind each harness takes: TIFF slices of every
depth, byte order, fill order, predictor and strip layout the reader accepts,
uncompressed by hand and LZW or PackBits through Debian's tiffcp (skipped with
a note when it is missing); raw strips for the decoder harness; name files,
inline lists and directory listings; HIS sequences; turnvol request lines.
Each file is named after what it holds. The output is deterministic.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, 'corpus')

# Trailing mode byte of the tiff_reader harness.
PROBE, DESC_ONLY, PROBE_DESC, ROWS, ROWS_DESC, ROWS_DEST = range(6)


def samples_of(w, h, bits, salt=0):
    mask = (1 << bits) - 1
    return [((x * 37 + y * 101 + salt * 7) ^ (x * y)) & mask for y in range(h) for x in range(w)]


def pack_row(row, bits, big):
    if bits == 8:
        return bytes(row)
    if bits == 16:
        return struct.pack(('>' if big else '<') + '%dH' % len(row), *row)
    if bits == 32:
        return struct.pack(('>' if big else '<') + '%dI' % len(row), *row)
    acc, n, out = 0, 0, bytearray()
    for s in row:
        acc, n = (acc << bits) | s, n + bits
        while n >= 8:
            n -= 8
            out.append((acc >> n) & 0xFF)
    if n:
        out.append((acc << (8 - n)) & 0xFF)
    return bytes(out)


REVERSE = bytes(int('{:08b}'.format(i)[::-1], 2) for i in range(256))


def noise(n, levels):
    """n deterministic pseudo-random samples below `levels`."""
    x, out = 12345, []
    for _ in range(n):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out.append((x >> 16) % levels)
    return out


def float_bits(n, salt=0):
    """n float samples as their bit patterns: a ramp with signs, zeros, an infinity and a NaN."""
    values = [(k * 0.37 - 3.0) * (10.0 ** ((k + salt) % 7 - 3)) for k in range(n)]
    for k, special in zip(range(0, n, 11), [-0.0, float('inf'), float('nan'), 1e-42]):
        values[k] = special
    return [struct.unpack('<I', struct.pack('<f', v))[0] for v in values]


def tiff(w, h, bits, big=False, rows_per_strip=None, fill2=False, predictor=False, desc=None,
         short_tables=False, photometric=1, salt=0, flat=False, levels=None, sample_format=None):
    """Uncompressed single-channel strip TIFF, IFD last. sample_format 2 (signed: the samples
    are their two's complement bits) or 3 (floats, at 32 bits) adds the SampleFormat field."""
    e = '>' if big else '<'
    s = [salt] * (w * h) if flat else noise(w * h, levels) if levels else samples_of(w, h, bits, salt)
    if sample_format == 3:
        s = float_bits(w * h, salt)
    rows = [s[y * w:(y + 1) * w] for y in range(h)]
    if predictor:
        mask = (1 << bits) - 1
        rows = [[r[0]] + [(r[k] - r[k - 1]) & mask for k in range(1, w)] for r in rows]
    rps = rows_per_strip or h
    body = bytearray(b'MM' if big else b'II') + struct.pack(e + 'HI', 42, 0)
    entries = []

    def add(tag, typ, count, field):
        entries.append((tag, typ, count, field))

    def short(v):
        return struct.pack(e + 'HH', v, 0)

    if desc is not None:
        text = desc.encode() + b'\0'
        if len(text) > 4:
            at = len(body)
            body += text
            add(270, 2, len(text), struct.pack(e + 'I', at))
        else:
            add(270, 2, len(text), text.ljust(4, b'\0'))
    offsets, counts = [], []
    for first in range(0, h, rps):
        data = b''.join(pack_row(r, bits, big) for r in rows[first:first + rps])
        if fill2:
            data = data.translate(REVERSE)
        offsets.append(len(body))
        counts.append(len(data))
        body += data
    n = len(offsets)
    typ, fmt = (3, 'H') if short_tables else (4, 'I')
    limit = 2 if short_tables else 1
    if n > limit:
        if len(body) % 2:
            body += b'\0'
        off_at = len(body)
        body += struct.pack(e + '%d%s' % (n, fmt), *offsets)
        cnt_at = len(body)
        body += struct.pack(e + '%d%s' % (n, fmt), *counts)
        off_field, cnt_field = struct.pack(e + 'I', off_at), struct.pack(e + 'I', cnt_at)
    else:
        off_field = struct.pack(e + '%d%s' % (n, fmt), *offsets).ljust(4, b'\0')
        cnt_field = struct.pack(e + '%d%s' % (n, fmt), *counts).ljust(4, b'\0')
    add(256, 3, 1, short(w)) if w < 65536 else add(256, 4, 1, struct.pack(e + 'I', w))
    add(257, 3, 1, short(h))
    add(258, 3, 1, short(bits))
    add(259, 3, 1, short(1))
    add(262, 3, 1, short(photometric))
    if fill2:
        add(266, 3, 1, short(2))
    add(273, typ, n, off_field)
    add(277, 3, 1, short(1))
    add(278, 3, 1, short(rps) if rps < 65536 else struct.pack(e + 'I', rps))
    add(279, typ, n, cnt_field)
    add(284, 3, 1, short(1))
    if predictor:
        add(317, 3, 1, short(2))
    if sample_format is not None:
        add(339, 3, 1, short(sample_format))
    entries.sort()
    if len(body) % 2:
        body += b'\0'
    ifd = len(body)
    body += struct.pack(e + 'H', len(entries))
    for tag, typ_, count, field in entries:
        body += struct.pack(e + 'HHI', tag, typ_, count) + field
    body += struct.pack(e + 'I', 0)
    body[4:8] = struct.pack(e + 'I', ifd)
    return bytes(body)


def strips_of(data):
    """(compression, bits, width, height, fill2, predictor, big, BigTIFF, tile size or None,
    segment bytes) of a TIFF or BigTIFF in strips or tiles."""
    big = data[:2] == b'MM'
    e = '>' if big else '<'
    big_tiff = struct.unpack_from(e + 'H', data, 2)[0] == 43
    word, count_fmt, entry, field = ('Q', 'Q', 20, 8) if big_tiff else ('I', 'H', 12, 4)
    ifd = struct.unpack_from(e + word, data, 8 if big_tiff else 4)[0]
    n = struct.unpack_from(e + count_fmt, data, ifd)[0]
    first = ifd + (8 if big_tiff else 2)
    tags = {}
    for i in range(n):
        tag, typ = struct.unpack_from(e + 'HH', data, first + entry * i)
        count = struct.unpack_from(e + word, data, first + entry * i + 4)[0]
        at = first + entry * i + 4 + field
        size = {3: 2, 4: 4, 16: 8}.get(typ, 1)
        fmt = {3: 'H', 4: 'I', 16: 'Q'}.get(typ, 'B')
        if count * size > field:
            at = struct.unpack_from(e + word, data, at)[0]
        tags[tag] = struct.unpack_from(e + '%d%s' % (count, fmt), data, at)
    tile = (tags[322][0], tags[323][0]) if 324 in tags else None
    offs, cnts = (tags[324], tags[325]) if tile else (tags[273], tags[279])
    strip = b''.join(data[o:o + c] for o, c in zip(offs, cnts))
    return dict(compression=tags.get(259, (1,))[0], bits=tags.get(258, (1,))[0],
                sample_format=tags.get(339, (1,))[0], width=tags[256][0],
                height=tags[257][0], fill2=tags.get(266, (1,))[0] == 2, predictor=tags.get(317, (1,))[0],
                big=big, big_tiff=big_tiff, tile=tile, strips=len(offs), data=strip)


def tiffcp(data, *options):
    if not shutil.which('tiffcp'):
        return None
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, 'in.tif'), os.path.join(tmp, 'out.tif')
        with open(src, 'wb') as f:
            f.write(data)
        r = subprocess.run(['tiffcp', *options, src, dst], capture_output=True)
        if r.returncode != 0:
            return None
        with open(dst, 'rb') as f:
            return f.read()


def write(target, name, data):
    d = os.path.join(OUT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)


def tiff_seeds():
    plain = {
        'le8_one_strip': (tiff(6, 5, 8), ROWS),
        'be16_multi_strip_desc': (tiff(5, 4, 16, big=True, rows_per_strip=2, desc='sixteen'), ROWS_DESC),
        'le1_width9': (tiff(9, 3, 1, photometric=0), ROWS_DEST),
        'be12_width3': (tiff(3, 4, 12, big=True), ROWS),
        'le4_fill2': (tiff(5, 3, 4, fill2=True), ROWS),
        'le8_predictor': (tiff(7, 3, 8, predictor=True), ROWS_DEST),
        'be16_predictor': (tiff(4, 3, 16, big=True, predictor=True), ROWS),
        'le10_short_tables_3strips': (tiff(3, 5, 10, rows_per_strip=2, short_tables=True), ROWS),
        'le8_short_tables_2strips': (tiff(4, 4, 8, rows_per_strip=2, short_tables=True), ROWS_DEST),
        'le7_desc_short': (tiff(3, 2, 7, desc='abc'), PROBE_DESC),
        'le8_desc_only': (tiff(2, 2, 8, desc='a description'), DESC_ONLY),
        'be3_probe': (tiff(4, 2, 3, big=True), PROBE),
        'le15_palette': (tiff(3, 3, 15, photometric=3), ROWS),
        'signed_le8_predictor': (tiff(7, 3, 8, predictor=True, sample_format=2), ROWS_DEST),
        'signed_be16_2strips': (tiff(5, 4, 16, big=True, rows_per_strip=2, sample_format=2), ROWS),
        'signed_le16_probe': (tiff(6, 3, 16, sample_format=2), PROBE),
        'float_le32': (tiff(6, 4, 32, sample_format=3), ROWS),
        'float_be32_predictor_desc': (tiff(4, 3, 32, big=True, predictor=True, desc='float', sample_format=3),
                                      ROWS_DESC),
        'float_le32_probe': (tiff(5, 2, 32, sample_format=3), PROBE),
        'float_le32_dest': (tiff(5, 3, 32, sample_format=3), ROWS_DEST),
    }
    for name, (data, mode) in plain.items():
        write('tiff_reader', name + '.tif', data + bytes([mode]))
    compressed = {}
    base8 = tiff(9, 6, 8, salt=1)
    base16 = tiff(5, 4, 16, salt=2)
    base1 = tiff(17, 3, 1, photometric=0)
    base12 = tiff(5, 3, 12)
    flat8 = bytes(tiff(40, 8, 8, salt=0))
    for name, src, opts in [
        ('lzw_le8', base8, ['-c', 'lzw']),
        ('lzw_be16_predictor', base16, ['-B', '-c', 'lzw:2']),
        ('lzw_le8_predictor_2rows', base8, ['-c', 'lzw:2', '-r', '2']),
        ('lzw_le12', base12, ['-c', 'lzw']),
        ('lzw_le8_fill2', base8, ['-f', 'lsb2msb', '-c', 'lzw']),
        ('lzw_le8_wide_codes', flat8, ['-c', 'lzw']),
        # Zero rows: long strings, written from the earlier output.
        ('lzw_le16_zero_predictor', tiff(200, 12, 16, flat=True), ['-c', 'lzw:2']),
        ('packbits_le8', base8, ['-c', 'packbits']),
        ('packbits_be1', base1, ['-B', '-c', 'packbits']),
        ('packbits_le16_3rows', base16, ['-c', 'packbits', '-r', '3']),
        ('packbits_fill2', base8, ['-f', 'lsb2msb', '-c', 'packbits']),
        # Rows longer than the reader's 64 KiB unpacking pieces.
        ('packbits_wide_rows', tiff(70000, 2, 8, flat=True, salt=5), ['-c', 'packbits']),
        ('lzw_wide_row12', tiff(50000, 1, 12, flat=True, salt=9), ['-c', 'lzw']),
        # Enough distinct strings to fill the 4096-code table and clear it.
        ('lzw_table_full', tiff(256, 32, 8, levels=32), ['-c', 'lzw']),
        ('lzw_signed_le16_predictor', tiff(6, 4, 16, sample_format=2, salt=3), ['-c', 'lzw:2']),
        ('lzw_float_be32', tiff(7, 4, 32, sample_format=3, salt=4), ['-B', '-c', 'lzw']),
        ('packbits_float_le32', tiff(5, 5, 32, sample_format=3, salt=6), ['-c', 'packbits', '-r', '2']),
        # Deflate, tiles (the right and bottom ones cropped) and BigTIFF.
        ('zip_le8', base8, ['-c', 'zip']),
        ('zip_be16_predictor', base16, ['-B', '-c', 'zip:2']),
        ('zip_le12_2rows', base12, ['-c', 'zip', '-r', '2']),
        ('zip_float_le32_fp_predictor', tiff(6, 4, 32, sample_format=3, salt=5), ['-c', 'zip:3']),
        ('tiles_le8', base8, ['-t', '-w', '16', '-l', '16']),
        ('tiles_zip_be16_predictor', tiff(20, 18, 16, salt=2), ['-B', '-t', '-w', '16', '-l', '16', '-c', 'zip:2']),
        ('tiles_lzw_le12', tiff(17, 9, 12, salt=3), ['-t', '-w', '16', '-l', '16', '-c', 'lzw']),
        ('bigtiff_le8', base8, ['-8']),
        ('bigtiff_be16_2rows', base16, ['-8', '-B', '-r', '2']),
        ('bigtiff_tiles_zip_float_fp_predictor', tiff(9, 5, 32, sample_format=3, salt=7),
         ['-8', '-t', '-w', '16', '-l', '16', '-c', 'zip:3']),
    ]:
        out = tiffcp(src, *opts)
        if out is None:
            print('tiffcp missing or failed: no seed', name, file=sys.stderr)
            continue
        compressed[name] = out
        write('tiff_reader', name + '.tif', out + bytes([ROWS]))
        # The image list's probe, which measures deflate and tiles.
        if name in ('zip_le8', 'tiles_zip_be16_predictor', 'bigtiff_le8'):
            write('tiff_reader', name + '_probe.tif', out + bytes([PROBE]))
    return plain, compressed


def strip_seeds(plain, compressed):
    kinds = {1: 0, 5: 1, 32773: 2, 8: 3}
    sources = dict((k, v[0]) for k, v in plain.items())
    sources.update(compressed)
    for name, data in sorted(sources.items()):
        s = strips_of(data)
        if s['strips'] != 1 or s['height'] > 32 or s['width'] > 256:
            continue
        # A single tile of up to 56 x 32 samples: tiles of 8k samples across.
        tile = s['tile']
        if tile and (tile[0] % 8 or tile[0] > 56 or tile[1] > 32):
            continue
        other_kind = s['sample_format'] != 1
        flags = kinds[s['compression']] | (4 if s['fill2'] else 0) | (8 if s['predictor'] != 1 else 0) | \
            (16 if s['big'] else 0) | (128 if other_kind else 0)
        # With bit 7, 8 and 16 bits are signed samples and any other depth floats.
        bits = 1 if s['sample_format'] == 3 else s['bits']
        layout = (bits - 1) | (16 if s['big_tiff'] else 0) | (32 if s['predictor'] == 3 else 0)
        rows = (tile[0] // 8 << 5 | tile[1] - 1) if tile else 31
        head = bytes([flags, layout, s['width'] - 1, s['height'] - 1, rows])
        write('strip_decoders', name + '.strip', head + s['data'])
        # The same strip decoded into a caller's buffer.
        if name.startswith(('lzw_le8', 'packbits_le8', 'signed_le8')) or name == 'float_le32':
            write('strip_decoders', name + '_dest.strip', bytes([flags | 32]) + head[1:] + s['data'])
        # Long strings copied and walked, side by side.
        if name in ('lzw_le8_wide_codes', 'lzw_le16_zero_predictor', 'lzw_table_full'):
            write('strip_decoders', name + '_ways.strip', head[:1] + bytes([layout | 64]) + head[2:] + s['data'])


def list_seeds():
    write('image_list', 'name_file.txt', b'\x00a.tif\nsub/b.tif trailing words\n\n  \tc.tif\n')
    write('image_list', 'name_file_no_newline.txt', b'\x00a.tif\nb.tif')
    write('image_list', 'name_file_nul_line.txt', b'\x00\x00skipped\nx.tif\n')
    write('image_list', 'inline.txt', b'\x01a.tif b.tif\t-c.tif')
    write('image_list', 'inline_dash.txt', b'\x01 -a.tif')
    write('image_list', 'probe_fault.txt', b'\x01good.tif bad#.tif')
    names = b's10.tif\ns2.tif\ns1.tif\nx-1.tif\nx-a1.tif\nimg1.5.tif\nimg1e2.tif\na.tif\nb3.tif\nnan7.tif'
    for option, tag in [(b'', 'plain'), (b'-r', 'reverse'), (b'-n', 'numeric'), (b'-rn', 'numeric_down'),
                        (b'-nrx', 'numeric_down_extra'), (b'-x', 'unknown')]:
        write('image_list', 'dir_' + tag + '.txt', b'\x02' + option + b'\n' + names)


def chained(files):
    """Single-image files (as tiff() makes them: IFD last) joined into one
    file of several images: each file's bytes moved to its place, its
    offsets moved with it, each IFD linking to the next."""
    out = bytearray(files[0][:8])
    e = '>' if files[0][:2] == b'MM' else '<'
    links = []
    for f in files:
        base = len(out) - 8
        body = bytearray(f[8:])
        ifd = struct.unpack(e + 'I', f[4:8])[0] - 8
        n = struct.unpack(e + 'H', body[ifd:ifd + 2])[0]
        for k in range(n):
            at = ifd + 2 + 12 * k
            tag, typ, count = struct.unpack(e + 'HHI', body[at:at + 8])
            size = {2: 1, 3: 2, 4: 4}.get(typ, 4) * count
            if tag in (273,) and count == 1 and typ == 4:
                body[at + 8:at + 12] = struct.pack(e + 'I', struct.unpack(e + 'I', body[at + 8:at + 12])[0] + base)
            elif size > 4:
                where = struct.unpack(e + 'I', body[at + 8:at + 12])[0]
                body[at + 8:at + 12] = struct.pack(e + 'I', where + base)
                if tag == 273:
                    fmt = 'H' if typ == 3 else 'I'
                    w = where - 8
                    vals = struct.unpack(e + '%d%s' % (count, fmt), body[w:w + size])
                    body[w:w + size] = struct.pack(e + '%d%s' % (count, fmt), *[v + base for v in vals])
            elif tag == 273 and typ == 3:
                vals = struct.unpack(e + '%dH' % count, body[at + 8:at + 8 + size])
                body[at + 8:at + 8 + size] = struct.pack(e + '%dH' % count, *[v + base for v in vals])
        links.append(len(out) + ifd + 2 + 12 * n)
        if len(out) > 8:
            out[links[-2]:links[-2] + 4] = struct.pack(e + 'I', len(out) + ifd)
        out += body
    return bytes(out), links


def imagej_one_ifd(w, h, images, big=True, cut=0):
    """ImageJ's layout past 4 GB, in small: the header, the description and
    one IFD first, then every image's 16-bit samples back to back."""
    e = '>' if big else '<'
    text = ('ImageJ=1.54f\nimages=%d\nslices=%d\n' % (images, images)).encode() + b'\0'
    head = bytearray(b'MM' if big else b'II') + struct.pack(e + 'HI', 42, 8 + len(text))
    desc_at = 8
    entries = [(256, 3, 1, struct.pack(e + 'HH', w, 0)), (257, 3, 1, struct.pack(e + 'HH', h, 0)),
               (258, 3, 1, struct.pack(e + 'HH', 16, 0)), (262, 3, 1, struct.pack(e + 'HH', 1, 0)),
               (270, 2, len(text), struct.pack(e + 'I', desc_at))]
    data_at = 8 + len(text) + 2 + 12 * 8 + 4
    entries += [(273, 4, 1, struct.pack(e + 'I', data_at)), (278, 3, 1, struct.pack(e + 'HH', h, 0)),
                (279, 4, 1, struct.pack(e + 'I', 2 * w * h))]
    head += text + struct.pack(e + 'H', len(entries))
    for tag, typ, count, field in entries:
        head += struct.pack(e + 'HHI', tag, typ, count) + field
    head += struct.pack(e + 'I', 0)
    data = b''.join(pack_row(samples_of(w, h, 16, k), 16, big) for k in range(images))
    return bytes(head) + data[:len(data) - cut]


def page_seeds():
    """Stack files: chains of pages, a thumbnail between them, ImageJ's one
    directory for many images, and a chain that links back."""
    pages = [tiff(5, 4, 8, salt=1), tiff(7, 3, 12, rows_per_strip=2, salt=2), tiff(4, 6, 16, salt=3)]
    three, links = chained(pages)
    write('tiff_pages', 'three_pages.tif', three)
    write('tiff_pages', 'big_endian_pages.tif', chained([tiff(3, 2, 16, big=True, salt=k) for k in range(3)])[0])
    loop = bytearray(three)
    loop[links[-1]:links[-1] + 4] = struct.pack('<I', struct.unpack('<I', three[4:8])[0])
    write('tiff_pages', 'loop_to_first.tif', bytes(loop))
    write('tiff_pages', 'imagej_one_ifd.tif', imagej_one_ifd(4, 3, 5))
    write('tiff_pages', 'imagej_one_ifd_cut.tif', imagej_one_ifd(4, 3, 5, cut=3))


def his(width, height, data_type, frames, comment=b'', count=None):
    pixels = width * height
    size = {0: pixels, 2: 2 * pixels, 6: 3 * pixels // 2}[data_type]
    n = frames if count is None else count
    out = b''
    for k in range(frames):
        head = struct.pack('<2shhhHHHHH', b'IM', len(comment), width, height, 1, 2, data_type, n & 0xFFFF, n >> 16)
        out += head.ljust(64, b'\0') + comment + bytes((i * 7 + k) & 0xFF for i in range(size))
    return out


def his_seeds():
    write('his_frames', 'his8_2frames.his', his(3, 2, 0, 2, b'c'))
    write('his_frames', 'his16_3frames.his', his(2, 2, 2, 3))
    write('his_frames', 'his12_even.his', his(4, 2, 6, 2, b'twelve'))
    write('his_frames', 'his12_odd_pixels.his', his(3, 1, 6, 1))
    write('his_frames', 'his_count_beyond_file.his', his(2, 2, 0, 1, count=3))
    write('his_frames', 'his_count_zero.his', his(2, 2, 2, 1, count=0))


def request_seeds():
    write('request_line', 'identity_and_turns.txt', b'\x03\x04\x05+x +y +z 2 out.tif\n-z +x -y 0 a.tif extra\n')
    write('request_line', 'bad_lines.txt', b'\x02\x02\x02+x +x +z 0 a\n+x +y\n+x +y +z 9 a\n+y -z +x 12abc b\n')
    write('request_line', 'no_newline.txt', b'\x01\x02\x03+x +y +z 0 a.tif')


if __name__ == '__main__':
    plain, compressed = tiff_seeds()
    strip_seeds(plain, compressed)
    list_seeds()
    page_seeds()
    his_seeds()
    request_seeds()
