"""camsplit as the shell sees it: exit statuses 0 and 255 (-1), both output
streams, IMG files checked pixel by pixel against the ramp that
scripts/make_his.py writes, and a sequence read from a pipe."""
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

    # The sequence from a pipe: header and frames come from one stream, so
    # the frames are those of the file run, never shifted.
    his = os.path.join(tmp, 'piped.his')
    make_his.make_his(his, 6, 5, 4, 2)
    data = open(his, 'rb').read()
    file_run = os.path.join(tmp, 'from_file')
    os.mkdir(file_run)
    run([his, 'p'], file_run)
    wanted = {f: open(os.path.join(file_run, f), 'rb').read() for f in sorted(os.listdir(file_run))}
    check(len(wanted) == 4, 'file run: %r' % sorted(wanted))

    def from_fifo(cwd):
        fifo = os.path.join(cwd, 'seq.fifo')
        os.mkfifo(fifo)
        proc = subprocess.Popen([CAMSPLIT, fifo, 'p'], cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            with open(fifo, 'wb') as w:  # meets camsplit's open
                w.write(data)
        except BrokenPipeError:
            pass  # camsplit stopped reading: its status and files tell why
        out, err = proc.communicate(timeout=120)
        os.unlink(fifo)
        return proc.returncode, out.decode('latin-1'), err.decode('latin-1')

    def from_stdin(cwd):
        p = subprocess.run([CAMSPLIT, '/dev/stdin', 'p'], cwd=cwd, input=data, capture_output=True, timeout=120)
        return p.returncode, p.stdout.decode('latin-1'), p.stderr.decode('latin-1')

    for label, feed in (('FIFO', from_fifo), ('standard input', from_stdin)):
        cwd = os.path.join(tmp, 'pipe_' + label.replace(' ', '_'))
        os.mkdir(cwd)
        status, out, err = feed(cwd)
        check(status == 0 and err == '' and out.endswith('\ndone.\n'), '%s: %r' % (label, (status, out, err)))
        got = {f: open(os.path.join(cwd, f), 'rb').read() for f in sorted(os.listdir(cwd))}
        check(got == wanted, '%s: IMG files differ from the file run (%r)' % (label, sorted(got)))

sys.exit(1 if failures else 0)