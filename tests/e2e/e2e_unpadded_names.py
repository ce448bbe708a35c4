"""Numbered slice names without zero padding, listed with "-": every stack
tool says once, in the warning form, that the names sort differently as
numbers and that --n orders them, and goes on in text order (the documented
output). With --n, or with padded names, not a byte more on standard error,
and the outputs are those of the padded stack."""
import os
import shutil

import checks

# Each tool's arguments after orgDir and nameFile; a volume through each
# keeps the slice order visible in its outputs.
ARGS = {'shrinkvol': ['1', 'out'], 'blurvol': ['1', '100', 'out'], 'turnvol': ['+x', '+z', '+y', 'out']}
WARNING = b'%s : names sort differently as numbers; --n orders them by number (warning).\n'


class UnpaddedNames(checks.ToolCase):
    programs = tuple(ARGS)

    def setUp(self):
        super().setUp()
        checks.phantom(self.path('padded'), 24, 16, 12, 16)
        # The same slices as s1.tif .. s12.tif: as text s1, s10, s11, s12, s2, ...
        os.mkdir(self.path('scan'))
        for z, name in enumerate(sorted(os.listdir(self.path('padded')))):
            shutil.copy(self.path('padded', name), self.path('scan', 's%d.tif' % (z + 1)))
        self.assertEqual(sorted(os.listdir(self.path('scan')))[:3], ['s1.tif', 's10.tif', 's11.tif'])

    def outputs_of(self, tool, org_dir, name_file, stderr=b''):
        """The outputs of one run, which must end with status 0 and `stderr`."""
        out = checks.fresh(self.path('out'))
        p = self.run_program(tool, org_dir, name_file, *ARGS[tool], env=checks.environment())
        self.assertEqual((p.returncode, p.stderr), (0, stderr), '%s %s %s' % (tool, org_dir, name_file))
        return checks.files(out)

    def test_number_order_with_n(self):
        for tool in ARGS:
            with self.subTest(tool=tool):
                expected = self.outputs_of(tool, 'padded', '-')
                got = self.outputs_of(tool, 'scan', '--n')
                if tool == 'blurvol':  # output names are the input names
                    got = {'slice_%03d.tif' % (int(n[1:-4]) - 1): v for n, v in got.items()}
                self.assertTrue(got == expected, 'outputs differ from the padded stack')

    def test_warning_and_text_order_with_dash(self):
        for tool in ARGS:
            with self.subTest(tool=tool):
                scrambled = self.outputs_of(tool, 'scan', '-', stderr=WARNING % b'scan')
                with open(self.path('cmd-hst.log')) as log:
                    self.assertIn('%s scan - %s \n' % (self.program[tool], ' '.join(ARGS[tool])), log.read(),
                                  'the warned run is not logged')
                if tool == 'shrinkvol':
                    # Text order, as documented: output slice 1 is input s10.
                    expected = self.outputs_of(tool, 'padded', '-')
                    self.assertTrue(scrambled['01.tif'] == expected['09.tif'] and
                                    scrambled['00.tif'] == expected['00.tif'], 'not in text order')


checks.main()
