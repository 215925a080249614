#!/usr/bin/env python3
"""The binding generator (scripts/bindgen.py) on small schemas of its own:
enumeration codes follow the names wherever they move, and a faulty schema
is refused with a message naming the fault (never a traceback)."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINDGEN = os.path.join(ROOT, 'scripts', 'bindgen.py')

BASE = '''
package = "com.morvex.toy"
namespace = "Com::Morvex::Toy"

[[service]]
name = "Shelf"
doc = "A toy shelf."

[[service.enum]]
name = "Color"
values = [{values}]

[[service.struct]]
name = "Item"
doc = "An item."
fields = [{fields}]

[[service.method]]
name = "Add"
doc = "Stores an item."
params = [["item", "Item", "The item."]]
result = "void"
errors = ["NotFound"]
'''


def generate(text):
    with tempfile.TemporaryDirectory() as work:
        schema = os.path.join(work, 'Shelf.toml')
        with open(schema, 'w', encoding='utf-8') as f:
            f.write(text)
        header, source = os.path.join(work, 'Shelf.h'), os.path.join(work, 'Shelf.cpp')
        run = subprocess.run([sys.executable, BINDGEN, schema, header, source, '--root', work],
                             capture_output=True, text=True)
        output = None
        if run.returncode == 0:
            with open(header, encoding='utf-8') as f:
                output = f.read()
        return run, output


def codes(header):
    """name -> (code, kNames[code]) of the enumeration Color."""
    block = header[header.index('struct Color'):]
    names = re.findall(r'"([A-Z_]+)"', block[:block.index(';')])
    table = {}
    for name, code in re.findall(r'^\s+([A-Z_]+) = (\d+),$', block[:block.index('using')],
                                 re.M):
        table[name] = (int(code), names[int(code)])
    return table


class Enumerations(unittest.TestCase):
    def test_reordered_names_keep_their_meaning(self):
        fields = '["name", "string", "Its name."]'
        for values in (['RED', 'GREEN', 'BLUE'], ['BLUE', 'RED', 'GREEN']):
            run, header = generate(BASE.format(values=', '.join(f'"{v}"' for v in values),
                                               fields=fields))
            self.assertEqual(run.returncode, 0, run.stderr)
            table = codes(header)
            self.assertEqual(sorted(table), sorted(values))
            for name, (code, named) in table.items():
                self.assertEqual(named, name, f'code {code} names {named}, not {name}')
            self.assertIn('"_UNKNOWN"}', header)

    def test_value_docs_are_not_bound(self):
        text = BASE.format(values='"RED", "BLUE"', fields='["name", "string", "Its name."]')
        plain = generate(text)
        documented = generate(text.replace('values = ["RED", "BLUE"]\n',
                                           'values = ["RED", "BLUE"]\n'
                                           'value_docs = {RED = "Warm.", BLUE = "Cold."}\n'))
        self.assertEqual(documented[0].returncode, 0, documented[0].stderr)
        self.assertEqual(documented[1], plain[1])


GROUPED = '''
package = "com.morvex.toy"
namespace = "Com::Morvex::Toy"

[[enum]]
name = "TypeEnumerations::Category"
values = ["BUILTIN", "GENERIC"]

[[enum]]
name = "Plain"
values = ["A"]

[[enum]]
name = "TypeEnumerations::Kind"
values = ["X"]

[[struct]]
name = "Type"
fields = [["category", "TypeEnumerations::Category", "C."],
          ["inner", "optional<Inner>", "I.", {union = "category", selecting = ["GENERIC"]}]]

[[struct]]
name = "Inner"
fields = [["type", "optional<Type>", "T."]]

[[service]]
name = "Source"
types_only = true

[[service.enum]]
name = "InfoEnumerations::SourceType"
values = ["FILE"]

[[service.struct]]
name = "Info"
fields = [["type", "InfoEnumerations::SourceType", "T."]]
'''


class Scopes(unittest.TestCase):
    def test_grouped_enumerations_forward_declarations_and_types_only(self):
        run, header = generate(GROUPED)
        self.assertEqual(run.returncode, 0, run.stderr)
        # Both enumerations of a group in one struct, where its first stands.
        group = header[header.index('struct TypeEnumerations {'):]
        group = group[:group.index('\n};')]
        self.assertIn('struct Category :', group)
        self.assertIn('struct Kind :', group)
        self.assertLess(header.index('struct TypeEnumerations {'), header.index('struct Plain'))
        self.assertIn('::Com::Morvex::Toy::TypeEnumerations::Category category;', header)
        # A structure may hold one declared after it.
        self.assertLess(header.index('struct Inner;'), header.index('struct Type :'))
        self.assertIn('SourceSvc::InfoEnumerations::SourceType type;', header)
        # A types-only service has no interface and no binding.
        svc = header[header.index('struct SourceSvc {'):]
        self.assertNotIn('AsyncServiceInterface', svc)
        self.assertNotIn('BindService', svc)

    def test_an_alias_names_the_type_it_stands_for(self):
        text = BASE.format(values='"RED"', fields='["names", "Names", "N."], '
                           '["first", "optional<Named>", "F."]')
        run, header = generate(text.replace('doc = "A toy shelf."\n', 'doc = "A toy shelf."\n'
                                            'aliases = [["Names", "list<string>"], '
                                            '["Named", "Item"]]\n'))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn('using Names = std::list<std::string>;', header)
        self.assertIn('std::list<std::string> names;', header)
        self.assertIn('::Sorn::OptionalPtr<const ShelfSvc::Item> first;', header)

    def test_types_only_service_with_methods_is_refused(self):
        run, _ = generate(GROUPED + '''
[[service.method]]
name = "Get"
result = "void"
''')
        self.assertEqual(run.returncode, 1)
        self.assertIn('a types_only service has no methods', run.stderr)


class Format(unittest.TestCase):
    def test_generated_code_is_in_the_project_format(self):
        long_doc = 'An item, ' + 'with a documentation longer than any line may be, ' * 3
        run, header = generate(BASE.format(values='"RED", "GREEN"', fields='["name", "string", '
                                           f'"{long_doc}"], ["other", "long", "{long_doc}"]'))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual([line for line in header.split('\n') if len(line) > 100], [])
        check = subprocess.run(['clang-format', '--dry-run', '--Werror',
                                f'--style=file:{os.path.join(ROOT, ".clang-format")}',
                                '--assume-filename=Shelf.h'],
                               input=header, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stderr)


class MetadataOnly(unittest.TestCase):
    def test_metadata_only_structures_are_not_bound(self):
        run, header = generate(BASE.format(values='"RED"', fields='["a", "string", "A."]') + '''
[[service.struct]]
name = "Described"
metadata_only = true
fields = [["b", "string", "B."]]
''')
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn('struct Item :', header)
        self.assertNotIn('Described', header)

    def test_metadata_only_schema_is_refused(self):
        run, _ = generate('metadata_only = true\n' + BASE.format(values='"RED"',
                                                                  fields='["a", "string", "A."]'))
        self.assertEqual(run.returncode, 1)
        self.assertIn('for the metadata files only', run.stderr)


class Faults(unittest.TestCase):
    CASES = [
        ('unknown type', '"RED"', '["name", "Nope", "Doc."]', '"Nope" is no declared type'),
        ('field twice', '"RED"', '["a", "string", "A."], ["a", "long", "A."]',
         'field "a" is declared twice'),
        ('value twice', '"RED", "RED"', '["a", "string", "A."]', 'value "RED" is declared twice'),
        ('reserved value', '"RED", "_UNKNOWN"', '["a", "string", "A."]',
         'value "_UNKNOWN" is declared twice'),
        ('bad wrapper', '"RED"', '["a", "vector<string>", "A."]', 'unknown type wrapper'),
        ('short row', '"RED"', '["a", "string"]', 'needs [name, type, doc]'),
        ('void member', '"RED"', '["a", "void", "A."]', 'void is only a method result'),
    ]

    def test_faults_are_named(self):
        for label, values, fields, message in self.CASES:
            with self.subTest(label):
                run, _ = generate(BASE.format(values=values, fields=fields))
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn(message, run.stderr)
                self.assertNotIn('Traceback', run.stderr)

    # A misspelled key at each level of a schema: (what to replace, by what,
    # the key's path as named, the nearest known key).
    MISSPELLED = [
        ('package = ', 'packge = ', '"packge"', '"package"'),
        ('[[service]]', '[[servcie]]', '"servcie"', '"service"'),
        ('[[service.enum]]', '[[service.enums]]', '"service[Shelf].enums"', '"enum"'),
        ('values = [', 'valeus = [', '"service[Shelf].enum[Color].valeus"', '"values"'),
        ('fields = [', 'feilds = [', '"service[Shelf].struct[Item].feilds"', '"fields"'),
        ('params = [', 'parms = [', '"service[Shelf].method[Add].parms"', '"params"'),
        ('errors = [', 'erorrs = [', '"service[Shelf].method[Add].erorrs"', '"errors"'),
        ('"Its name."]', '"Its name.", {unoin = "a", selecting = ["RED"]}]',
         '"service[Shelf].struct[Item].fields[name].unoin"', '"union"'),
    ]

    def test_unknown_keys_are_refused_at_every_level(self):
        text = BASE.format(values='"RED"', fields='["name", "string", "Its name."]')
        self.assertEqual(generate(text)[0].returncode, 0)
        for old, new, key, near in self.MISSPELLED:
            with self.subTest(key):
                self.assertIn(old, text)
                run, _ = generate(text.replace(old, new, 1))
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn(f'Shelf.toml: unknown key {key} (did you mean {near}?)',
                              run.stderr)
                self.assertNotIn('Traceback', run.stderr)

    def test_broken_toml(self):
        run, _ = generate('package = ')
        self.assertEqual(run.returncode, 1)
        self.assertIn('bindgen:', run.stderr)
        self.assertNotIn('Traceback', run.stderr)


ERRORS = """
package = "com.morvex.toy.errors"
namespace = "Com::Morvex::Toy::Errors"

[[enum]]
name = "Kinds::Kind"
values = ["ERROR", "NOT_FOUND", "GONE_AWAY"]

[[struct]]
name = "Error"
doc = "Any error."
error = true
fields = [["detail", "optional<string>", "D."],
          ["error_type", "optional<Kinds::Kind>", "K."]]

[[struct]]
name = "NotFound"
doc = "Not there."
extends = "Error"

[[struct]]
name = "GoneAway"
doc = "Gone."
extends = "NotFound"
fields = [["since", "optional<datetime>", "S."]]
"""


def block(header, start):
    """The text of the class that starts with `start`, to its closing line,
    with its white space as one blank (the format wraps long lines)."""
    text = header[header.index(start):]
    return re.sub(r'\s+', ' ', text[:text.index('\n};')])


class Errors(unittest.TestCase):
    def test_classes_derive_take_their_kind_and_add_their_fields(self):
        run, header = generate(ERRORS)
        self.assertEqual(run.returncode, 0, run.stderr)
        kind = '::Com::Morvex::Toy::Errors::Kinds::Kind'
        # The root's fields in a base that every class starts from; each class
        # converts through itself (ErrorClass) and sets its own kind.
        base = block(header, 'struct ErrorBase : ::Sorn::Data::Specializable {')
        self.assertIn('std::optional<std::string> detail;', base)
        self.assertIn('static constexpr bool kIsError = true;', base)
        self.assertIn(f'explicit ErrorBase({kind}::Code code) : error_type({kind}(code)) {{}}',
                      base)
        root = block(header, 'struct Error : ::Sorn::Binding::ErrorClass<Error, ErrorBase> {')
        self.assertIn(f'Error() : ErrorClass({kind}::ERROR) {{}}', root)
        self.assertIn(f'explicit Error({kind}::Code code) : ErrorClass(code) {{}}', root)
        middle = block(header, 'struct NotFound : ::Sorn::Binding::ErrorClass<NotFound, Error> {')
        self.assertIn(f'NotFound() : ErrorClass({kind}::NOT_FOUND) {{}}', middle)
        self.assertNotIn('Fields()', middle)  # the root's, inherited
        leaf = block(header, 'struct GoneAway : ::Sorn::Binding::ErrorClass<GoneAway, NotFound> {')
        self.assertIn(f'GoneAway() : ErrorClass({kind}::GONE_AWAY) {{}}', leaf)
        self.assertIn('::Sorn::DateTime> since;', leaf)
        self.assertIn('std::tuple_cat(NotFound::Fields(), std::tuple{', leaf)
        # Only a class that another extends has the constructor that takes a kind.
        self.assertNotIn('protected', leaf)
        self.assertIn('"com.morvex.toy.errors", ""}, "GoneAway", "Gone."};', leaf)

    def test_a_field_added_to_the_schema_is_in_the_class(self):
        run, header = generate(ERRORS.replace('["detail", "optional<string>", "D."],',
                                              '["detail", "optional<string>", "D."], '
                                              '["hint", "optional<string>", "H."],'))
        self.assertEqual(run.returncode, 0, run.stderr)
        base = block(header, 'struct ErrorBase')
        self.assertIn('std::optional<std::string> hint;', base)
        self.assertIn('::Sorn::Binding::Field{"hint", &ErrorBase::hint, "H."}', base)

    FAULTS = [
        ('kind missing', ('"GONE_AWAY"]', '"GONE"]'),
         'struct GoneAway: its kind "GONE_AWAY" is no value of Kinds::Kind'),
        ('no error_type', ('["error_type", "optional<Kinds::Kind>", "K."]',
                           '["kind", "optional<Kinds::Kind>", "K."]'),
         'the error root needs a field ["error_type", "optional<enumeration>", doc]'),
        ('error_type not an enumeration', ('"optional<Kinds::Kind>"', '"optional<string>"'),
         'the error root needs a field'),
        ('extends a later one', ('extends = "NotFound"', 'extends = "Later"'),
         'struct GoneAway: extends "Later", which is no error declared before it'),
        ('no root', ('error = true\n', 'extends = "Nothing"\n'),
         'struct Error: extends "Nothing", which is no error declared before it'),
        ('two roots', ('extends = "Error"', 'error = true'), 'a schema has one error root'),
    ]

    def test_faults_are_named(self):
        for label, (old, new), message in self.FAULTS:
            with self.subTest(label):
                self.assertIn(old, ERRORS)
                run, _ = generate(ERRORS.replace(old, new, 1))
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn(message, run.stderr)
                self.assertNotIn('Traceback', run.stderr)

    def test_errors_of_a_service_are_refused(self):
        run, _ = generate(BASE.format(values='"RED"', fields='["a", "string", "A."]') + """
[[service.struct]]
name = "Oops"
error = true
""")
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn('struct Oops: errors are declared at the package level', run.stderr)


class Completion(unittest.TestCase):
    def test_a_completed_structure_declares_its_hand_written_hook(self):
        text = BASE.format(values='"RED"', fields='["a", "string", "A."]')
        run, header = generate(text.replace('doc = "An item."\n',
                                            'doc = "An item."\ncompletion = true\n'))
        self.assertEqual(run.returncode, 0, run.stderr)
        item = block(header, 'struct Item :')
        self.assertIn('static void QueueCompletion(const Item& record, '
                      '::Sorn::Data::DataValuePtr& slot,', item)
        self.assertNotIn('QueueCompletion', generate(text)[1])


class NoHandCopies(unittest.TestCase):
    def test_no_written_header_stands_where_a_schema_generates_one(self):
        """Sources come before the generated tree on the include path, so a
        written header of a bound schema's path would be included instead
        of the generated one, silently."""
        shadowing = []
        for folder, dirs, files in os.walk(ROOT):
            dirs[:] = [d for d in dirs if d not in ('build', 'tests', 'fuzz', 'bench')
                       and not d.startswith('.')]
            for name in files:
                if not name.endswith('.toml'):
                    continue
                with open(os.path.join(folder, name), 'rb') as f:
                    if not f.read().startswith(b'package = '):
                        continue  # not an API schema
                header = os.path.join(folder, name[:-len('.toml')] + '.h')
                if os.path.exists(header):
                    shadowing.append(os.path.relpath(header, ROOT))
        self.assertEqual(shadowing, [])


if __name__ == '__main__':
    unittest.main()
