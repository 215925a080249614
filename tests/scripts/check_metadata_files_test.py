#!/usr/bin/env python3
"""The metadata file checker (check_metadata_files.py) on two tiny files of
its own: the clean pair passes, and each planted fault is reported with its
path, so the checker cannot quietly accept everything."""
import copy
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, 'check_metadata_files.py')
sys.path.insert(0, HERE)
import check_metadata_files  # noqa: E402


def meta(**extra):
    return dict({'documentation': 'D.', 'metadata': {}}, **extra)


def builtin(name):
    return {'category': 'BUILTIN', 'primitive_type': name}


def structure_ref(name):
    return {'category': 'USER_DEFINED', 'user_defined_type': 'Structure',
            'user_defined_type_name': name}


ERROR = 'com.toy.std.errors.not_found'
SCHEMES = {'bearer': {'authenticationScheme': 'com.toy.bearer', 'type': 'SESSIONLESS'},
           'session': {'authenticationScheme': 'com.toy.session', 'type': 'session_aware',
                       'sessionManager': 'com.toy.sessions'}}

API = {
    'authentication': {'component': {
        'name': 'toy', 'schemes': SCHEMES,
        'services': {'com.toy.shelf': ['bearer', 'session']}}},
    'cli': [
        {'type': 'namespace', 'path': 'com', 'name': 'toy', 'description': 'Toys'},
        {'type': 'command', 'path': 'com.toy', 'name': 'add', 'description': 'Adds',
         'node_metadata': {
             'service_id': 'com.toy.shelf', 'operation_id': 'add', 'formatter': 'json',
             'options': [{'long_option': 'item', 'field_name': 'item', 'description': 'It',
                          'type': 'com.toy.shelf.item', 'generic': ''}],
             'output_field_list': [{'structure_id': 'com.toy.shelf.item',
                                    'output_fields': [{'field_name': 'tags',
                                                       'display_name': 'Tags'}]}]}},
    ],
    'metamodel': {'component': meta(name='toy', packages=[
        meta(name='com.toy.std.errors', enumerations=[], services=[], structures=[
            meta(name=ERROR, type='ERROR', enumerations=[], constants=[], fields=[])]),
        meta(name='com.toy', enumerations=[
            meta(name='com.toy.color', values=[meta(name='RED'), meta(name='BLUE')])],
            structures=[], services=[
            meta(name='com.toy.shelf', enumerations=[], constants=[
                {'name': 'KIND', 'documentation': 'K.',
                 'type': {'category': 'PRIMITIVE', 'type': 'STRING'}, 'value': 'shelf'},
                {'name': 'KINDS', 'documentation': 'K.',
                 'type': {'category': 'list', 'type': 'string'}, 'value': ['a', 'b']}],
                structures=[meta(name='com.toy.shelf.item', type='structure', enumerations=[],
                                 constants=[], metadata={'Resource': {'value': ['r1', 'r2']}},
                                 fields=[
                    meta(name='tags', type={'category': 'GENERIC', 'generic_type': 'MAP',
                                            'map_key_type': builtin('STRING'),
                                            'map_value_type': builtin('exception')}),
                    meta(name='color', type={
                        'category': 'GENERIC', 'generic_type': 'OPTIONAL',
                        'element_type': {'category': 'USER_DEFINED',
                                         'user_defined_type': 'Enumeration',
                                         'user_defined_type_name': 'com.toy.color'}}),
                ])],
                operations=[meta(name='add', params=[
                    meta(name='item', type=structure_ref('com.toy.shelf.item'))],
                    result=meta(type={'category': 'primitive', 'primitive_type': 'VOID'}),
                    errors=[{'user_defined_type_name': ERROR, 'documentation': 'Gone.'}])])]),
    ])},
}
STATS = {
    'authentication': {'product': {'name': 'toy_stats', 'schemes': {}}},
    'cli': [],
    'metamodel': {'component': meta(name='toy_stats', packages=[
        meta(name='com.toy.stats', enumerations=[], structures=[], services=[])])},
}


def check(api=API, stats=STATS):
    return check_metadata_files.Checker().check({'api.json': api, 'stats.json': stats})


def planted(path, change):
    """A copy of API with change(value) applied at the path (a list of keys),
    or the value replaced when change is not callable."""
    doc = copy.deepcopy(API)
    if not path:
        change(doc)
        return doc
    at = doc
    for key in path[:-1]:
        at = at[key]
    if callable(change):
        change(at[path[-1]])
    else:
        at[path[-1]] = change
    return doc


SHELF = ['metamodel', 'component', 'packages', 1, 'services', 0]
ITEM = SHELF + ['structures', 0]
TAGS = ITEM + ['fields', 0]
ADD = SHELF + ['operations', 0]
COMMAND = ['cli', 1, 'node_metadata']
AUTH = ['authentication', 'component']

# (what, path, change, text expected in one fault line)
FAULTS = [
    ('empty metamodel', ['metamodel'], lambda m: m.clear(),
     'api.json: $.metamodel: missing "component"'),
    ('no metamodel', [], lambda d: d.pop('metamodel'), 'api.json: $: missing "metamodel"'),
    ('no documentation', SHELF, lambda s: s.pop('documentation'),
     'packages[1].services[0]: missing "documentation"'),
    ('name a number', SHELF + ['name'], 5, 'services[0].name: is a number, not a string'),
    ('packages an object', ['metamodel', 'component', 'packages'], {},
     'component.packages: is an object, not an array'),
    ('no metadata', ADD, lambda o: o.pop('metadata'), 'operations[0]: missing "metadata"'),
    ('metadata element null', ITEM + ['metadata'], {'Resource': {'value': None}},
     'metadata.Resource.value: is null, not a string or an array of strings'),
    ('metadata element list of numbers', ITEM + ['metadata'], {'Model': {'k': [1]}},
     'metadata.Model.k[0]: is a number, not a string'),
    ('element map not an object', ITEM + ['metadata'], {'Model': 'x'},
     'metadata.Model: is a string, not an object'),
    ('operation undocumented', ADD + ['documentation'], ' ',
     'operations[0].documentation: is empty'),
    ('no params', ADD, lambda o: o.pop('params'), 'operations[0]: missing "params"'),
    ('no result', ADD, lambda o: o.pop('result'), 'operations[0]: missing "result"'),
    ('result without type', ADD + ['result'], lambda r: r.pop('type'),
     'operations[0].result: missing "type"'),
    ('error without documentation', ADD + ['errors', 0], lambda e: e.pop('documentation'),
     'errors[0]: missing "documentation"'),
    ('error not an error structure', ADD + ['errors', 0, 'user_defined_type_name'],
     'com.toy.shelf.item', 'which is not an ERROR structure'),
    ('error described nowhere', ADD + ['errors', 0, 'user_defined_type_name'], 'com.toy.x',
     'names the structure "com.toy.x", which no file describes'),
    ('structure type unknown', ITEM + ['type'], 'RECORD',
     'structures[0].type: "RECORD" is none of STRUCTURE, ERROR'),
    ('structure type _UNKNOWN', ITEM + ['type'], '_unknown', '"_unknown" is none of'),
    ('no fields', ITEM, lambda s: s.pop('fields'), 'structures[0]: missing "fields"'),
    ('field twice', ITEM + ['fields'], lambda f: f.append(copy.deepcopy(f[0])),
     'field "tags" repeats'),
    ('enumeration without values', ['metamodel', 'component', 'packages', 1, 'enumerations', 0],
     lambda e: e.pop('values'), 'enumerations[0]: missing "values"'),
    ('value without name', ['metamodel', 'component', 'packages', 1, 'enumerations', 0, 'values',
                            1], lambda v: v.pop('name'), 'values[1]: missing "name"'),
    ('value undocumented', ['metamodel', 'component', 'packages', 1, 'enumerations', 0, 'values',
                            1, 'documentation'], '', 'values[1].documentation: is empty'),
    ('value twice', ['metamodel', 'component', 'packages', 1, 'enumerations', 0, 'values', 1,
                     'name'], 'RED', 'value "RED" repeats'),
    ('category unknown', TAGS + ['type', 'category'], 'COMPOUND', '"COMPOUND" is none of'),
    ('primitive type unknown', TAGS + ['type', 'map_key_type', 'primitive_type'], 'TEXT',
     'map_key_type.primitive_type: "TEXT" is none of'),
    ('no map value type', TAGS + ['type'], lambda t: t.pop('map_value_type'),
     'type: missing "map_value_type"'),
    ('generic type unknown', TAGS + ['type', 'generic_type'], 'ARRAY', '"ARRAY" is none of'),
    ('no element type', ITEM + ['fields', 1, 'type'], lambda t: t.pop('element_type'),
     'missing "element_type"'),
    ('user-defined kind not exact', ITEM + ['fields', 1, 'type', 'element_type',
                                            'user_defined_type'], 'enumeration',
     '"enumeration" is neither "Structure" nor "Enumeration"'),
    ('user-defined type described nowhere',
     ITEM + ['fields', 1, 'type', 'element_type', 'user_defined_type_name'], 'com.toy.hue',
     'names the enumeration "com.toy.hue", which no file describes'),
    ('non-dotted id', SHELF + ['name'], 'shelf', '"shelf" is not a full id under "com.toy"'),
    ('service twice', SHELF[:-1], lambda s: s.append(copy.deepcopy(s[0])),
     'service "com.toy.shelf" repeats'),
    ('structure twice', SHELF + ['structures'], lambda s: s.append(copy.deepcopy(s[0])),
     'structure "com.toy.shelf.item" is described twice'),
    ('constant LONG', SHELF + ['constants', 0, 'type', 'type'], 'LONG',
     'LONG constant: only STRING ones are read'),
    ('constant type EXCEPTION', SHELF + ['constants', 0, 'type', 'type'], 'EXCEPTION',
     '"EXCEPTION" is none of'),
    ('constant value number', SHELF + ['constants', 0, 'value'], 5,
     'constants[0].value: is a number, not a string'),
    ('constant without value', SHELF + ['constants', 1], lambda c: c.pop('value'),
     'constants[1]: missing "value"'),
    ('constant list not strings', SHELF + ['constants', 1, 'value'], ['a', 1],
     'constants[1].value[1]: is a number'),
    ('constant twice', SHELF + ['constants', 1, 'name'], 'KIND', 'constant "KIND" repeats'),
    ('authentication missing', ['authentication'], lambda a: a.clear(),
     'holds neither "product" nor "component"'),
    ('scheme without type', AUTH + ['schemes', 'bearer'], lambda s: s.pop('type'),
     'schemes.bearer: missing "type"'),
    ('scheme type unknown', AUTH + ['schemes', 'bearer', 'type'], 'STATELESS',
     '"STATELESS" is none of SESSIONLESS, SESSION_AWARE'),
    ('session without manager', AUTH + ['schemes', 'session'], lambda s: s.pop('sessionManager'),
     'schemes.session: missing "sessionManager"'),
    ('undefined scheme', AUTH + ['services', 'com.toy.shelf'], ['bearer', 'saml'],
     'scheme "saml" is not defined'),
    ('scheme names not strings', AUTH + ['services', 'com.toy.shelf'], [1],
     'com.toy.shelf[0]: is a number'),
    ('service key without dot', AUTH + ['services'], {'shelf': []},
     '"shelf" is not a package id, a dot and a service name'),
    ('operation key without service', AUTH, lambda a: a.update({'operations': {'shelf.add': []}}),
     '"shelf.add" is not a service id, a dot and an operation id'),
    ('operation described nowhere', AUTH, lambda a: a.update(
        {'operations': {'com.toy.shelf.remove': ['bearer']}}),
     'names the operation "com.toy.shelf.remove", which no file describes'),
    ('authentication component differs', AUTH + ['name'], 'other',
     'component "other" is not the metamodel\'s "toy"'),
    ('component name of the other file', ['metamodel', 'component', 'name'], 'toy_stats',
     'stats.json: $.metamodel.component.name: component "toy_stats" is also that of api.json'),
    ('node type in another case', ['cli', 0, 'type'], 'Namespace',
     '"Namespace" is neither "namespace" nor "command"'),
    ('node without description', ['cli', 0], lambda n: n.pop('description'),
     'cli[0]: missing "description"'),
    ('command without node_metadata', ['cli', 1], lambda n: n.pop('node_metadata'),
     'cli[1]: missing "node_metadata"'),
    ('command twice', ['cli'], lambda c: c.append(copy.deepcopy(c[1])),
     'command "com.toy.add" repeats $.cli[1]'),
    ('formatter unknown', COMMAND + ['formatter'], 'yaml', '"yaml" is none of SIMPLE'),
    ('option without type', COMMAND + ['options', 0], lambda o: o.pop('type'),
     'options[0]: missing "type"'),
    ('generic unknown', COMMAND + ['options', 0, 'generic'], 'array', '"array" is none of NONE'),
    ('option of no parameter', COMMAND + ['options', 0, 'field_name'], 'thing',
     '"thing" is no parameter of com.toy.shelf add'),
    ('output field without display name', COMMAND + ['output_field_list', 0, 'output_fields', 0],
     lambda f: f.pop('display_name'), 'output_fields[0]: missing "display_name"'),
    ('output field of no field', COMMAND + ['output_field_list', 0, 'output_fields', 0,
                                           'field_name'], 'size',
     '"size" is no field of com.toy.shelf.item'),
    ('command of no operation', COMMAND + ['operation_id'], 'remove',
     'calls "com.toy.shelf" "remove", which no file describes'),
]


class Checker(unittest.TestCase):
    def test_clean_pair_passes(self):
        self.assertEqual(check(), [])

    def test_every_planted_fault_is_reported(self):
        for what, path, change, expected in FAULTS:
            with self.subTest(what):
                faults = check(planted(path, change))
                self.assertTrue(any(expected in line for line in faults),
                                f'{expected!r} not in {faults}')

    def test_parse_rules(self):
        cases = [
            (b'{"cli": [], "cli": []}', None, 'key "cli" appears twice'),
            (b'\xef\xbb\xbf{}', ValueError, 'byte order mark'),
            (b'{"a": NaN}', ValueError, 'NaN is not JSON'),
            (b'{"a": "\xff"}', ValueError, None),
        ]
        for data, error, expected in cases:
            with self.subTest(data=data):
                if error:
                    with self.assertRaises(error) as raised:
                        check_metadata_files.parse(data)
                    if expected:
                        self.assertIn(expected, str(raised.exception))
                else:
                    faults = check(check_metadata_files.parse(data))
                    self.assertTrue(any(expected in f for f in faults), faults)

    def test_script_prints_faults_and_exits_1(self):
        with tempfile.TemporaryDirectory() as work:
            files = []
            for name, doc in (('api.json', API), ('stats.json', STATS)):
                files.append(os.path.join(work, name))
                with open(files[-1], 'w', encoding='utf-8') as f:
                    json.dump(doc, f)
            run = subprocess.run([sys.executable, CHECKER] + files, capture_output=True,
                                 text=True)
            self.assertEqual((run.returncode, run.stdout), (0, ''), run.stderr)
            with open(files[1], 'w', encoding='utf-8') as f:
                f.write('{')
            run = subprocess.run([sys.executable, CHECKER] + files, capture_output=True,
                                 text=True)
            self.assertEqual(run.returncode, 1, run.stderr)
            self.assertTrue(run.stdout.startswith(f'{files[1]}: $: not JSON'), run.stdout)
            self.assertNotIn('Traceback', run.stderr)


if __name__ == '__main__':
    unittest.main()
