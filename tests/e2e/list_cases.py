"""Prints the cases of an end-to-end script, one `Class.test_name` a line, for
ctest to run each as a test of its own. Reads the script's syntax only (no
import), so listing needs neither the programs nor the script's modules. A
class whose name starts with "_" is a base to derive from, not run itself;
a class gets the test methods of its bases in the same script."""
import ast
import sys

tree = ast.parse(open(sys.argv[1], encoding='utf-8').read(), sys.argv[1])
classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def tests_of(node):
    names = []
    for base in node.bases:
        if isinstance(base, ast.Name) and base.id in classes:
            names += tests_of(classes[base.id])
    for item in node.body:
        if isinstance(item, ast.FunctionDef) and item.name.startswith('test') and item.name not in names:
            names.append(item.name)
    return names


for name, node in classes.items():
    if not name.startswith('_'):
        for test in tests_of(node):
            print('%s.%s' % (name, test))
