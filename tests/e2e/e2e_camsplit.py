"""camsplit as the shell sees it: exit statuses 0, 255 (-1) and 246 (-10),
both output streams, and IMG files checked pixel by pixel against the ramp
that scripts/make_his.py writes."""
import os
import struct
import subprocess
import sys
import tempfile
import time

CAMSPLIT = os.environ['CAMSPLIT']
sys.path.insert(0, os.path.join(os.environ['SLICE_SOURCE_DIR'], 'scripts'))
import make_his  # noqa: E402

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print('FAIL:', what)


def run(args, cwd):
    p = subprocess.run([CAMSPLIT] + args, cwd=cwd, capture_output=True, timeout=120)
    return p.returncode, p.stdout.decode('latin-1'), p.stderr.decode('latin-1')


def expected_img(width, height, data_type, frame):
    head = struct.pack('<2shhhHH', b'IM', 0, width, height, 0, 0) + struct.pack('<H', 2)
    pixels = [make_his.sample(data_type, frame, x, y) for y in range(height) for x in range(width)]
    if data_type == 6 and len(pixels) % 2:
        pixels[-1] &= 0xFF0  # the last odd pixel keeps only the bits its one byte holds
    return head + bytes(64 - len(head)) + struct.pack('<%dH' % len(pixels), *pixels)


with tempfile.TemporaryDirectory() as tmp:
    status, out, err = run([], tmp)
    check((status, out, err) == (255, "Usage is 'camsplit hisfile (head)'\n", ''), 'usage: %r' % ((status, out, err),))

    for data_type, announce in ((0, '8  bits'), (2, '16 bits'), (6, '12 bits')):
        his = os.path.join(tmp, 'seq%d.his' % data_type)
        make_his.make_his(his, 5, 3, 3, data_type)
        status, out, err = run([his, 'f%d_' % data_type], tmp)
        names = ['f%d_%d.img' % (data_type, k) for k in (1, 2, 3)]
        check(status == 0 and err == '', 'type %d: status %d, stderr %r' % (data_type, status, err))
        check(out == '%s 3 images\nreading %s.\n%s\r\ndone.\n' % (announce, his, '\r'.join(names)),
              'type %d stdout %r' % (data_type, out))
        for frame, name in enumerate(names):
            path = os.path.join(tmp, name)
            content = open(path, 'rb').read() if os.path.exists(path) else None
            check(content == expected_img(5, 3, data_type, frame), 'type %d %s content' % (data_type, name))

    # A sequence that ends after two of its three frames.
    his = os.path.join(tmp, 'short.his')
    make_his.make_his(his, 4, 4, 3, 2)
    size = os.path.getsize(his)
    os.truncate(his, size - size // 3)
    status, out, err = run([his, 'short_'], tmp)
    check(status == 255, 'short: status %d' % status)
    check(err == 'EOF in input file (header)\n', 'short stderr %r' % err)
    check(out.endswith('short_1.img\rshort_2.img\rsomething wrong -- return value is -1'), 'short stdout %r' % out)
    check(not os.path.exists(os.path.join(tmp, 'short_3.img')), 'short: no third file')

    # The second open of the input fails: the file is a FIFO that is gone by
    # then. It is unlinked after the first open met its writer and before the
    # header is written, so camsplit cannot get past its first read earlier.
    fifo = os.path.join(tmp, 'seq.fifo')
    os.mkfifo(fifo)
    proc = subprocess.Popen([CAMSPLIT, fifo], cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 60
    while True:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError:
            if time.monotonic() > deadline or proc.poll() is not None:
                fd = None
                break
            time.sleep(0.01)
    if fd is not None:
        os.unlink(fifo)
        os.write(fd, make_his.header(2, 2, 2, 2, 0))
        os.close(fd)
    out, err = (s.decode('latin-1') for s in proc.communicate(timeout=120))
    check(fd is not None, 'fifo: camsplit never opened the input')
    check(proc.returncode == 246, 'fifo: status %d' % proc.returncode)
    check(out == '16 bits 2 images\nreading %s.\ncan not open %s for input\n' % (fifo, fifo), 'fifo stdout %r' % out)
    check(err == '', 'fifo stderr %r' % err)

sys.exit(1 if failures else 0)
