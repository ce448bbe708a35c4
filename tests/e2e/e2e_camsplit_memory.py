"""camsplit reports buffers it cannot get: run under an address-space limit
smaller than a 32767 x 32767 frame. Skipped (77) for sanitizer builds, whose
shadow memory does not fit any such limit."""
import os
import resource
import subprocess
import sys
import tempfile

CAMSPLIT = os.environ['CAMSPLIT']
sys.path.insert(0, os.path.join(os.environ['SLICE_SOURCE_DIR'], 'scripts'))
import make_his  # noqa: E402

with open(CAMSPLIT, 'rb') as f:
    if b'__asan_init' in f.read():
        print('skipped: sanitizer build')
        sys.exit(77)

LIMIT = 1536 << 20  # holds the 1 GiB of an 8-bit frame, not its 2 GiB of samples


def limited():
    resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))


failures = []
with tempfile.TemporaryDirectory() as tmp:
    # Only the header is needed: both buffers are made before any frame is read.
    for data_type, announce, message in (
            (2, '16 bits', 'Cannot allocate memory (frame buffer)\n'),
            (0, '8  bits', 'Cannot allocate memory (sample buffer)\n')):
        his = os.path.join(tmp, 'big%d.his' % data_type)
        with open(his, 'wb') as f:
            f.write(make_his.header(32767, 32767, data_type, 1, 0))
        p = subprocess.run([CAMSPLIT, his], cwd=tmp, capture_output=True, preexec_fn=limited, timeout=120)
        got = (p.returncode, p.stdout.decode(), p.stderr.decode())
        want = (255, '%s 1 images\nreading %s.\n' % (announce, his), message)
        if got != want:
            failures.append(data_type)
            print('FAIL: data type %d: %r, wanted %r' % (data_type, got, want))
    if any(n.endswith('.img') for n in os.listdir(tmp)):
        failures.append('img')
        print('FAIL: an IMG file was written')
sys.exit(1 if failures else 0)
