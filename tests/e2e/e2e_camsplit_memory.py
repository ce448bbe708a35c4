"""camsplit reports buffers it cannot get: run under an address-space limit
smaller than a 32767 x 32767 frame. Skipped for sanitizer builds, whose
shadow memory does not fit any such limit."""
import os

import checks
import make_his

LIMIT = 1536 << 20  # holds the 1 GiB of an 8-bit frame, not its 2 GiB of samples


class BufferRefused(checks.ToolCase):
    programs = ('camsplit',)

    def setUp(self):
        super().setUp()
        if checks.sanitized():
            self.skipTest('sanitizer build: its shadow memory does not fit the limit')

    def test_buffers_beyond_the_address_space(self):
        # Only the header is needed: both buffers are made before any frame is read.
        for data_type, announce, message in (
                (2, '16 bits', 'Cannot allocate memory (frame buffer)\n'),
                (0, '8  bits', 'Cannot allocate memory (sample buffer)\n')):
            with self.subTest(data_type=data_type):
                his = self.path('big%d.his' % data_type)
                checks.write(his, make_his.header(32767, 32767, data_type, 1, 0))
                p = self.run_program('camsplit', his, preexec_fn=checks.limits(address_space=LIMIT))
                self.assertEqual((p.returncode, p.stdout.decode(), p.stderr.decode()),
                                 (255, '%s 1 images\nreading %s.\n' % (announce, his), message))
        self.assertEqual([n for n in os.listdir(self.tmp) if n.endswith('.img')], [], 'an IMG file was written')


checks.main()
