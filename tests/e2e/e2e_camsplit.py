"""camsplit as the shell sees it: exit statuses 0 and 255 (-1), both output
streams, IMG files checked pixel by pixel against the ramp that
scripts/make_his.py writes, and a sequence read from a pipe."""
import os
import struct
import subprocess

import checks
import make_his


def expected_img(width, height, data_type, frame):
    head = struct.pack('<2shhhHH', b'IM', 0, width, height, 0, 0) + struct.pack('<H', 2)
    pixels = [make_his.sample(data_type, frame, x, y) for y in range(height) for x in range(width)]
    if data_type == 6 and len(pixels) % 2:
        pixels[-1] &= 0xFF0  # the last odd pixel keeps only the bits its one byte holds
    return head + bytes(64 - len(head)) + struct.pack('<%dH' % len(pixels), *pixels)


def contents(directory):
    result = {}
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), 'rb') as f:
            result[name] = f.read()
    return result


class Split(checks.ToolCase):
    programs = ('camsplit',)

    def test_usage_without_arguments(self):
        self.assertEqual(self.outcome('camsplit'), (255, "Usage is 'camsplit hisfile (head)'\n", ''))

    def test_frames_of_each_depth(self):
        for data_type, announce in ((0, '8  bits'), (2, '16 bits'), (6, '12 bits')):
            with self.subTest(data_type=data_type):
                his = self.path('seq%d.his' % data_type)
                make_his.make_his(his, 5, 3, 3, data_type)
                names = ['f%d_%d.img' % (data_type, k) for k in (1, 2, 3)]
                self.assertEqual(self.outcome('camsplit', his, 'f%d_' % data_type),
                                 (0, '%s 3 images\nreading %s.\n%s\r\ndone.\n' % (announce, his, '\r'.join(names)), ''))
                for frame, name in enumerate(names):
                    with open(self.path(name), 'rb') as f:
                        self.assertEqual(f.read(), expected_img(5, 3, data_type, frame), name)

    def test_sequence_cut_short(self):
        # The file ends after two of its three frames.
        his = self.path('short.his')
        make_his.make_his(his, 4, 4, 3, 2)
        size = os.path.getsize(his)
        os.truncate(his, size - size // 3)
        status, out, err = self.outcome('camsplit', his, 'short_')
        self.assertEqual((status, err), (255, 'EOF in input file (header)\n'))
        self.assertTrue(out.endswith('short_1.img\rshort_2.img\rsomething wrong -- return value is -1'), out)
        self.assertFalse(os.path.exists(self.path('short_3.img')), 'a third file')

    def test_sequence_from_a_pipe(self):
        # Header and frames come from one stream, so the frames are those of
        # the file run, never shifted.
        his = self.path('piped.his')
        make_his.make_his(his, 6, 5, 4, 2)
        with open(his, 'rb') as f:
            data = f.read()
        os.mkdir(self.path('from_file'))
        self.run_program('camsplit', his, 'p', cwd=self.path('from_file'))
        wanted = contents(self.path('from_file'))
        self.assertEqual(len(wanted), 4, sorted(wanted))

        def from_fifo(cwd):
            fifo = os.path.join(cwd, 'seq.fifo')
            os.mkfifo(fifo)
            proc = subprocess.Popen([self.program['camsplit'], fifo, 'p'], cwd=cwd, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            try:
                with open(fifo, 'wb') as w:  # meets camsplit's open
                    w.write(data)
            except BrokenPipeError:
                pass  # camsplit stopped reading: its status and files tell why
            out, err = proc.communicate(timeout=120)
            os.unlink(fifo)
            return proc.returncode, out.decode('latin-1'), err.decode('latin-1')

        def from_stdin(cwd):
            return self.outcome('camsplit', '/dev/stdin', 'p', cwd=cwd, input=data)

        for label, feed in (('FIFO', from_fifo), ('standard input', from_stdin)):
            with self.subTest(label):
                cwd = self.path('pipe_' + label.replace(' ', '_'))
                os.mkdir(cwd)
                status, out, err = feed(cwd)
                self.assertEqual((status, err), (0, ''))
                self.assertTrue(out.endswith('\ndone.\n'), out)
                self.assertEqual(contents(cwd), wanted, 'IMG files differ from the file run')


checks.main()
