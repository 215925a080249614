#!/usr/bin/env python3
"""The metadata file generator (scripts/metagen.py) on a small API of its own:
how each schema type is described, where types and services land, the
commands and authentication it writes, and faults refused with a message
naming them (never a traceback)."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
METAGEN = os.path.join(ROOT, 'scripts', 'metagen.py')

ERRORS = '''
package = "com.morvex.sorn.std.errors"
namespace = "E"
metadata_only = true

[[struct]]
name = "Error"
doc = "Generic."
error = true
fields = [["messages", "list<message>", "M."]]

[[struct]]
name = "NotFound"
doc = "Missing."
extends = "Error"
'''

SHELF = '''
package = "com.morvex.toy"
namespace = "Com::Morvex::Toy"

[[enum]]
name = "Kinds::Size"
doc = "A size."
values = ["SMALL", "LARGE"]
value_docs = {SMALL = "Fits a hand.", LARGE = "Needs both arms."}

[[struct]]
name = "Tag"
doc = "A tag."
fields = [["text", "string", "T."]]

[[service]]
name = "Source"
types_only = true

[[service.struct]]
name = "Spec"
doc = "S."
fields = [["path", "string", "P."]]

[[service]]
name = "Shelf"
doc = "A toy shelf."
aliases = [["Tags", "list<Tag>"]]

[[service.struct]]
name = "Item"
doc = "An item."
fields = [["name", "string", "N."],
          ["count", "long", "C."],
          ["size", "optional<Kinds::Size>", "S."],
          ["tags", "Tags", "T."],
          ["labels", "map<optional<long>>", "L."],
          ["note", "message", "Note."]]

[[service.method]]
name = "ListAll"
doc = "Every item."
params = [["filter", "optional<list<string>>", "F."], ["at", "datetime", "A."]]
result = "list<Item>"
errors = ["NotFound"]
'''

MANIFEST = '''
component = "toy"
documentation = "A toy."
[packages]
"com.morvex.toy" = "The toy package."
"com.morvex.sorn.std.errors" = "The errors."
[authentication]
schemes = {bearer = "scheme.bearer"}
services = {"com.morvex.toy.shelf" = ["bearer"]}
[[cli.namespace]]
path = ""
name = "toy"
description = "Toy commands."
[[cli.service]]
service = "com.morvex.toy.shelf"
path = "toy"
name = "shelf"
'''


def generate(shelf=SHELF, manifest=MANIFEST, errors=ERRORS, lower=None):
    """`lower`: a schema registered first (as one of a lower floor is)."""
    with tempfile.TemporaryDirectory() as work:
        files = [('Errors.toml', errors), ('Shelf.toml', shelf)]
        if lower is not None:
            files.insert(0, ('Lower.toml', lower))
        for name, text in files + [('manifest.toml', manifest)]:
            with open(os.path.join(work, name), 'w', encoding='utf-8') as f:
                f.write(text)
        out = os.path.join(work, 'out', 'toy.json')
        run = subprocess.run([sys.executable, METAGEN, os.path.join(work, 'manifest.toml'), out,
                              '--root', work, '--schemas'] +
                             [os.path.join(work, name) for name, _ in files],
                             capture_output=True, text=True)
        document = None
        if run.returncode == 0:
            with open(out, encoding='utf-8') as f:
                document = json.load(f)
        return run, document


def builtin(name):
    return {'category': 'BUILTIN', 'primitive_type': name}


def user(kind, name):
    return {'category': 'USER_DEFINED', 'user_defined_type': kind,
            'user_defined_type_name': name}


def generic(kind, element):
    return {'category': 'GENERIC', 'generic_type': kind, 'element_type': element}


class Metamodel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        run, cls.doc = generate()
        assert run.returncode == 0, run.stderr

    def package(self, name):
        packages = self.doc['metamodel']['component']['packages']
        return next(p for p in packages if p['name'] == name)

    def test_types_of_fields(self):
        shelf = self.package('com.morvex.toy')['services'][0]
        item = shelf['structures'][0]
        self.assertEqual(item['name'], 'com.morvex.toy.shelf.item')
        self.assertEqual(item['type'], 'STRUCTURE')
        types = {f['name']: f['type'] for f in item['fields']}
        self.assertEqual(list(types), ['name', 'count', 'size', 'tags', 'labels', 'note'])
        self.assertEqual(types['name'], builtin('STRING'))
        self.assertEqual(types['count'], builtin('LONG'))
        self.assertEqual(types['size'],
                         generic('OPTIONAL', user('Enumeration', 'com.morvex.toy.kinds.size')))
        self.assertEqual(types['tags'], generic('LIST', user('Structure', 'com.morvex.toy.tag')))
        self.assertEqual(types['labels'], {
            'category': 'GENERIC', 'generic_type': 'MAP', 'map_key_type': builtin('STRING'),
            'map_value_type': generic('OPTIONAL', builtin('LONG'))})
        self.assertEqual(types['note'],
                         user('Structure', 'com.morvex.sorn.std.localizable_message'))

    def test_scopes_operations_and_errors(self):
        toy = self.package('com.morvex.toy')
        self.assertEqual(toy['documentation'], 'The toy package.')
        self.assertEqual([s['name'] for s in toy['services']], ['com.morvex.toy.shelf'])
        # Package-level types, and those of a types-only scope, are the package's.
        self.assertEqual([s['name'] for s in toy['structures']],
                         ['com.morvex.toy.tag', 'com.morvex.toy.source.spec'])
        self.assertEqual(toy['enumerations'][0]['name'], 'com.morvex.toy.kinds.size')
        self.assertEqual([(v['name'], v['documentation'])
                          for v in toy['enumerations'][0]['values']],
                         [('SMALL', 'Fits a hand.'), ('LARGE', 'Needs both arms.')])
        operation = toy['services'][0]['operations'][0]
        self.assertEqual(operation['name'], 'list_all')
        self.assertEqual([p['name'] for p in operation['params']], ['filter', 'at'])
        self.assertEqual(operation['result']['documentation'], 'Each: An item.')
        self.assertEqual(operation['result']['type'],
                         generic('LIST', user('Structure', 'com.morvex.toy.shelf.item')))
        self.assertEqual(operation['errors'], [{
            'user_defined_type_name': 'com.morvex.sorn.std.errors.not_found',
            'documentation': 'Missing.'}])
        errors = self.package('com.morvex.sorn.std.errors')['structures']
        not_found = next(s for s in errors if s['name'].endswith('.not_found'))
        self.assertEqual(not_found['type'], 'ERROR')
        self.assertEqual([f['name'] for f in not_found['fields']], ['messages'])

    def test_cli_and_authentication(self):
        commands = [n for n in self.doc['cli'] if n['type'] == 'command']
        self.assertEqual(len(commands), 1)
        command = commands[0]
        self.assertEqual((command['path'], command['name']), ('toy.shelf', 'list_all'))
        meta = command['node_metadata']
        self.assertEqual((meta['service_id'], meta['operation_id']),
                         ('com.morvex.toy.shelf', 'list_all'))
        self.assertEqual([(o['long_option'], o['generic'], o['type']) for o in meta['options']],
                         [('filter', 'OPTIONAL_LIST', 'string'), ('at', 'NONE', 'date_time')])
        self.assertEqual(meta['formatter'], 'TABLE')
        self.assertEqual(meta['output_field_list'][0]['structure_id'],
                         'com.morvex.toy.shelf.item')
        namespaces = [(n['path'], n['name']) for n in self.doc['cli'] if n['type'] == 'namespace']
        self.assertEqual(namespaces, [('', 'toy'), ('toy', 'shelf')])
        component = self.doc['authentication']['component']
        self.assertEqual(component['name'], 'toy')
        self.assertEqual(component['schemes'],
                         {'bearer': {'authenticationScheme': 'scheme.bearer',
                                     'type': 'SESSIONLESS'}})
        self.assertEqual(component['services'], {'com.morvex.toy.shelf': ['bearer']})
        self.assertEqual(component['operations'], {'com.morvex.toy.shelf.list_all': ['bearer']})


class LentTypes(unittest.TestCase):
    LOWER = '''
package = "com.morvex.toy"
namespace = "Com::Morvex::Toy::Lower"

[[service]]
name = "Shelf"
types_only = true

[[service.struct]]
name = "Label"
doc = "A label the machinery writes."
fields = [["text", "string", "T."], ["next", "optional<Label>", "N."]]
'''

    def test_a_types_only_service_of_a_described_service_lends_it_its_types(self):
        run, doc = generate(lower=self.LOWER)
        self.assertEqual(run.returncode, 0, run.stderr)
        toy = next(p for p in doc['metamodel']['component']['packages']
                   if p['name'] == 'com.morvex.toy')
        self.assertEqual([s['name'] for s in toy['services']], ['com.morvex.toy.shelf'])
        # The service's own structures, the lent ones first (schema order);
        # none of them the package's.
        self.assertEqual([s['name'] for s in toy['services'][0]['structures']],
                         ['com.morvex.toy.shelf.label', 'com.morvex.toy.shelf.item'])
        self.assertEqual([s['name'] for s in toy['structures']],
                         ['com.morvex.toy.tag', 'com.morvex.toy.source.spec'])
        label = toy['services'][0]['structures'][0]
        self.assertEqual(label['fields'][1]['type'],
                         generic('OPTIONAL', user('Structure', 'com.morvex.toy.shelf.label')))

    def test_a_types_only_service_of_no_described_service_lends_the_package(self):
        run, doc = generate(lower=self.LOWER.replace('name = "Shelf"', 'name = "Rack"'))
        self.assertEqual(run.returncode, 0, run.stderr)
        toy = next(p for p in doc['metamodel']['component']['packages']
                   if p['name'] == 'com.morvex.toy')
        self.assertEqual([s['name'] for s in toy['structures']],
                         ['com.morvex.toy.rack.label', 'com.morvex.toy.tag',
                          'com.morvex.toy.source.spec'])


class Administrators(unittest.TestCase):
    def test_the_guarded_services_of_every_manifest_once_in_order(self):
        with tempfile.TemporaryDirectory() as work:
            other = MANIFEST.replace('{"com.morvex.toy.shelf" = ["bearer"]}',
                                     '{"com.morvex.toy.box" = ["bearer"], '
                                     '"com.morvex.toy.shelf" = ["bearer"]}')
            for name, text in (('a.toml', MANIFEST), ('b.toml', other)):
                with open(os.path.join(work, name), 'w', encoding='utf-8') as f:
                    f.write(text)
            out = os.path.join(work, 'gen', 'Administrators.h')
            run = subprocess.run([sys.executable, METAGEN, '--administrators', out,
                                  os.path.join(work, 'a.toml'), os.path.join(work, 'b.toml'),
                                  '--root', work], capture_output=True, text=True)
            self.assertEqual(run.returncode, 0, run.stderr)
            with open(out, encoding='utf-8') as f:
                header = f.read()
            self.assertIn('kAdministratorServices[] = {\n    "com.morvex.toy.shelf",\n'
                          '    "com.morvex.toy.box",\n};', header)
            with open(os.path.join(work, 'b.toml'), 'w', encoding='utf-8') as f:
                f.write(other.replace('services = ', 'servics = '))
            run = subprocess.run([sys.executable, METAGEN, '--administrators', out,
                                  os.path.join(work, 'b.toml'), '--root', work],
                                 capture_output=True, text=True)
            self.assertEqual(run.returncode, 1)
            self.assertIn('b.toml: unknown key "authentication.servics"', run.stderr)


class Faults(unittest.TestCase):
    CASES = [
        ('unknown type', SHELF.replace('"Tags", "T."', '"Nope", "T."'), MANIFEST,
         '"Nope" is no declared type'),
        ('unknown error', SHELF.replace('errors = ["NotFound"]', 'errors = ["Gone"]'), MANIFEST,
         '"Gone" is no standard error'),
        ('unknown scheme', SHELF, MANIFEST.replace('= ["bearer"]', '= ["hok"]'),
         'names unknown scheme "hok"'),
        ('unknown service', SHELF, MANIFEST.replace('services = {"com.morvex.toy.shelf"',
                                                    'services = {"com.morvex.toy.box"'),
         'authentication names unknown "com.morvex.toy.box"'),
        ('cli service', SHELF, MANIFEST.replace('service = "com.morvex.toy.shelf"',
                                                'service = "com.morvex.toy.box"'),
         'cli service "com.morvex.toy.box" is in no schema'),
        ('bad extends', SHELF, MANIFEST, 'extends unknown "Nothing"'),
        ('value_docs of no value', SHELF.replace('LARGE = ', 'HUGE = '), MANIFEST,
         'Shelf.toml: enum Kinds::Size: value_docs names "HUGE", which is no value of it'),
        ('value_docs not a table', SHELF.replace('value_docs = {SMALL = "Fits a hand.", '
                                                 'LARGE = "Needs both arms."}',
                                                 'value_docs = "Sizes."'), MANIFEST,
         'enum Kinds::Size: "value_docs" is not a table'),
        ('broken manifest', SHELF, 'component = ', 'manifest.toml'),
        ('package of no schema', SHELF, MANIFEST.replace('"com.morvex.toy" = ',
                                                         '"com.morvex.toys" = '),
         'manifest.toml: package "com.morvex.toys" is in no schema'),
    ]

    # A misspelled key at each level of a schema, of a schema only looked up,
    # and of the manifest: (file, what to replace, by what, the message).
    MISSPELLED = [
        ('Shelf.toml', 'aliases = ', 'alias = ',
         'Shelf.toml: unknown key "service[Shelf].alias" (did you mean "aliases"?)'),
        ('Shelf.toml', 'value_docs = ', 'value_doc = ',
         'Shelf.toml: unknown key "enum[Kinds::Size].value_doc" (did you mean "value_docs"?)'),
        ('Shelf.toml', 'params = [', 'parms = [',
         'Shelf.toml: unknown key "service[Shelf].method[ListAll].parms" '
         '(did you mean "params"?)'),
        ('Shelf.toml', 'errors = [', 'erorrs = [',
         'Shelf.toml: unknown key "service[Shelf].method[ListAll].erorrs" '
         '(did you mean "errors"?)'),
        ('Shelf.toml', 'fields = [["path"', 'feilds = [["path"',
         'Shelf.toml: unknown key "service[Source].struct[Spec].feilds" '
         '(did you mean "fields"?)'),
        ('Errors.toml', 'extends = ', 'extend = ',
         'Errors.toml: unknown key "struct[NotFound].extend" (did you mean "extends"?)'),
        ('Errors.toml', 'error = true', 'colour = true',
         'Errors.toml: unknown key "struct[Error].colour" (known here: comment, completion, doc, '
         'error, extends, fields, metadata_only, name)'),
        ('manifest.toml', 'documentation = ', 'documentaion = ',
         'manifest.toml: unknown key "documentaion" (did you mean "documentation"?)'),
        ('manifest.toml', 'schemes = ', 'schemas = ',
         'manifest.toml: unknown key "authentication.schemas" (did you mean "schemes"?)'),
        ('manifest.toml', 'description = ', 'descripton = ',
         'manifest.toml: unknown key "cli.namespace[toy].descripton" '
         '(did you mean "description"?)'),
        ('manifest.toml', 'service = "com', 'servce = "com',
         'manifest.toml: unknown key "cli.service[shelf].servce" (did you mean "service"?)'),
    ]

    def test_unknown_keys_are_refused(self):
        texts = {'Shelf.toml': SHELF, 'Errors.toml': ERRORS, 'manifest.toml': MANIFEST}
        for file, old, new, message in self.MISSPELLED:
            with self.subTest(message):
                self.assertIn(old, texts[file])
                changed = dict(texts, **{file: texts[file].replace(old, new, 1)})
                run, _ = generate(changed['Shelf.toml'], changed['manifest.toml'],
                                  changed['Errors.toml'])
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn(f'metagen: {message}\n', run.stderr)
                self.assertNotIn('Traceback', run.stderr)

    def test_faults_are_named(self):
        for label, shelf, manifest, message in self.CASES:
            with self.subTest(label):
                if label == 'bad extends':
                    shelf += '\n[[struct]]\nname = "Odd"\nextends = "Nothing"\n'
                run, _ = generate(shelf, manifest)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn('metagen: ', run.stderr)
                self.assertIn(message, run.stderr)
                self.assertNotIn('Traceback', run.stderr)


if __name__ == '__main__':
    unittest.main()
