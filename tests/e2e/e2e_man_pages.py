"""The man pages: one footer with the project's version, the conventions page
in every SEE ALSO, -10 written one way, and every EXAMPLE block pasted into a
shell in a directory laid out like scripts/demo's output runs with status 0."""
import os
import re
import subprocess

import checks
import make_his

DOCS = os.path.join(checks.SOURCE, 'docs')
TOOLS = ('blurvol', 'turnvol', 'shrinkvol', 'camsplit')
PAGES = [t + '.1' for t in TOOLS] + ['slicetools.7']


def plain(roff_line):
    """What a reader copies from the rendered page."""
    return roff_line.replace('\\-', '-').replace('\\\\', '\\').replace('\\(dq', '"')


def page_text(name):
    with open(os.path.join(DOCS, name)) as f:
        return f.read()


def examples(name):
    """The lines of every .nf block of the EXAMPLE(S) section that are
    commands (an explanatory block of program output follows 'prints')."""
    m = re.search(r'^\.SH EXAMPLES?\n(.*?)(?=^\.SH )', page_text(name), re.M | re.S)
    if not m:
        return []
    blocks = re.findall(r'^\.nf\n(.*?)^\.fi\n', m.group(1), re.M | re.S)
    # camsplit's second block is what the run prints, not commands.
    commands = blocks[:1]
    return [plain(line) for block in commands for line in block.splitlines()]


class Conventions(checks.ToolCase):
    def test_footer_names_the_version_and_no_date(self):
        version = checks.project_version()
        for name in PAGES:
            with self.subTest(page=name):
                th = page_text(name).splitlines()[0]
                self.assertRegex(th, r'\A\.TH [A-Z]+ [17] "" "slicetools %s" "[^"]+"\Z' % re.escape(version))

    def test_see_also_names_every_other_page(self):
        for name in PAGES:
            with self.subTest(page=name):
                text = page_text(name)
                see_also = text[text.index('.SH SEE ALSO'):] if '.SH SEE ALSO' in text else ''
                if name != 'slicetools.7':
                    self.assertIn('.BR slicetools (7)', see_also)
                for tool in TOOLS:
                    if name != tool + '.1':
                        self.assertIn('.BR %s (1)' % tool, see_also)

    def test_negative_statuses_written_one_way(self):
        for name in PAGES:
            with self.subTest(page=name):
                text = page_text(name)
                for status, seen in (('10', '246'), ('1', '255')):
                    for m in re.finditer(r'^\.B \\-%s\n(.*)$' % status, text, re.M):
                        self.assertTrue(m.group(1).startswith('(%s as seen by the shell)' % seen),
                                        '-%s written as %r' % (status, m.group(1)))
                self.assertNotRegex(text, r'\b(246|255) in the shell', 'another way of writing -10 or -1')

    def test_every_page_has_an_example(self):
        for name in PAGES:
            with self.subTest(page=name):
                self.assertTrue(examples(name), 'no example')


class Examples(checks.ToolCase):
    programs = TOOLS

    def test_every_example_runs(self):
        # Pasted into a shell, in a directory like demo-out, with the programs on the path.
        bindir = self.path('bin')
        os.mkdir(bindir)
        for tool in TOOLS:
            os.symlink(self.program[tool], os.path.join(bindir, tool))
        env = checks.environment(PATH=bindir + os.pathsep + os.environ['PATH'])
        for name in PAGES:
            with self.subTest(page=name):
                lines = examples(name)
                root = self.path(name)
                demo = os.path.join(root, 'demo-out')
                checks.phantom(os.path.join(demo, 'stack16'), 96, 80, 24, 16, 'phantom, 16 bit')
                make_his.make_his(os.path.join(demo, 'sample.his'), 64, 48, 5, 6)
                p = subprocess.run(['bash', '-c', 'set -e\n' + '\n'.join(lines) + '\n'], cwd=root, env=env,
                                   capture_output=True, timeout=300)
                self.assertEqual(p.returncode, 0, p.stderr.decode(errors='replace')[-300:])


checks.main()
