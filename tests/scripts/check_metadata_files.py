#!/usr/bin/env python3
"""Checks the service's API metadata files, independently of the readers in
the daemon and of the generator that writes them.

Usage: check_metadata_files.py FILE...

Each file must be one JSON object holding the three sections the daemon's
metadata containers read ("metamodel", "authentication", "cli"), each in the
exact shape its reader accepts: every required key present with the right
JSON kind, every enumeration text one the reader takes. On top of what the
readers demand, the files must make sense as a description of one API:
named elements unique (the readers keep one of two silently) and documented,
names written as full ids under their package or service, references that
point at something described, only string constants and only "Structure" or
"Enumeration" as user-defined types, and a different component in each file.

Every fault is printed as "<file>: <json path>: <what>"; the exit status is 1
when there was any, 0 otherwise.
"""
import json
import sys


# The reader upper-cases enumeration texts under the "C" locale: only a-z.
def _upper(text):
    return ''.join(chr(ord(c) - 32) if 'a' <= c <= 'z' else c for c in text)


BUILTIN = ['VOID', 'BOOLEAN', 'LONG', 'DOUBLE', 'STRING', 'BINARY', 'SECRET', 'DATE_TIME', 'ID',
           'URI', 'ANY_ERROR', 'DYNAMIC_STRUCTURE', 'OPAQUE']
# key -> (accepted texts, {alias: what it reads as})
TYPE_CATEGORY = (['BUILTIN', 'USER_DEFINED', 'GENERIC'], {'PRIMITIVE': 'BUILTIN'})
PRIMITIVE_TYPE = (BUILTIN, {'EXCEPTION': 'ANY_ERROR'})
CONSTANT_BUILTIN = (BUILTIN, {})
STRUCTURE_TYPE = (['STRUCTURE', 'ERROR'], {})
GENERIC_TYPE = (['LIST', 'MAP', 'OPTIONAL', 'SET'], {})
CONSTANT_CATEGORY = (['PRIMITIVE', 'LIST'], {})
SCHEME_TYPE = (['SESSIONLESS', 'SESSION_AWARE'], {'SESSIONAWARE': 'SESSION_AWARE'})
FORMATTER = (['SIMPLE', 'TABLE', 'JSON', 'XML', 'CSV', 'HTML'], {})
GENERIC_OPTION = (['NONE', 'OPTIONAL', 'LIST', 'OPTIONAL_LIST', 'LIST_OPTIONAL'], {'': 'NONE'})

USER_DEFINED_KINDS = {'Structure': 'structure', 'Enumeration': 'enumeration'}

KIND_NAMES = {str: 'a string', dict: 'an object', list: 'an array'}


def _kind_of(value):
    if value is None:
        return 'null'
    if isinstance(value, bool):
        return 'a boolean'
    if isinstance(value, (int, float)):
        return 'a number'
    return KIND_NAMES.get(type(value), type(value).__name__)


class FirstKeyObject(dict):
    """A JSON object as the daemon's readers see it: of two members with the
    same name the first counts. The later names are kept to be reported."""

    def __init__(self, pairs):
        super().__init__()
        self.repeated = []
        for key, value in pairs:
            if key in self:
                self.repeated.append(key)
            else:
                self[key] = value


def _refuse_constant(text):
    raise ValueError(f'{text} is not JSON')


def parse(data):
    """The document in bytes, or raises ValueError naming what is wrong."""
    if data.startswith(b'\xef\xbb\xbf'):
        raise ValueError('starts with a byte order mark')
    text = data.decode('utf-8')  # UnicodeDecodeError is a ValueError
    return json.loads(text, object_pairs_hook=FirstKeyObject, parse_constant=_refuse_constant)


class Checker:
    """Collects the faults of a set of documents (name -> parsed JSON)."""

    def __init__(self):
        self.faults = []
        self.file = ''
        # What the metamodels of all files describe, for the references.
        self.structures = {}    # id -> (file, structure object)
        self.enumerations = {}  # id -> file
        self.services = {}      # id -> (file, {operation name: operation object})
        self.packages = {}      # id -> file
        self.references = []    # (file, path, kind, id) to check once all are read

    def fault(self, path, what):
        self.faults.append(f'{self.file}: {path}: {what}')

    # -- shapes ------------------------------------------------------------

    def required(self, obj, key, path, kind):
        """obj[key] when present with the JSON kind (str, dict or list)."""
        if key not in obj:
            self.fault(path, f'missing "{key}"')
            return None
        return self.kind(obj[key], f'{path}.{key}', kind)

    def optional(self, obj, key, path, kind):
        return self.kind(obj[key], f'{path}.{key}', kind) if key in obj else None

    def kind(self, value, path, kind):
        if not isinstance(value, kind):
            self.fault(path, f'is {_kind_of(value)}, not {KIND_NAMES[kind]}')
            return None
        return value

    def enum(self, obj, key, path, table, required=True):
        """The accepted text (aliases resolved) of obj[key], or None."""
        text = self.required(obj, key, path, str) if required or key in obj else None
        if text is None:
            return None
        accepted, aliases = table
        upper = _upper(text)
        if upper in accepted:
            return upper
        if upper in aliases:
            return aliases[upper]
        self.fault(f'{path}.{key}', f'"{text}" is none of {", ".join(accepted)}'
                   + (f' (nor {", ".join(repr(a) for a in aliases)})' if aliases else ''))
        return None

    def objects(self, obj, key, path, read, named=None):
        """Reads each element of the array obj[key] with read(element, path);
        named: what a repeated "name" among the elements is called."""
        items = self.required(obj, key, path, list)
        if items is None:
            return []
        seen = {}
        out = []
        for i, item in enumerate(items):
            at = f'{path}.{key}[{i}]'
            if self.kind(item, at, dict) is None:
                continue
            read(item, at)
            out.append(item)
            name = item.get('name')
            if named and isinstance(name, str):
                if name in seen:
                    self.fault(at, f'{named} "{name}" repeats {path}.{key}[{seen[name]}]')
                else:
                    seen[name] = i
        return out

    def repeated_keys(self, value, path):
        if isinstance(value, FirstKeyObject):
            for key in value.repeated:
                self.fault(path, f'key "{key}" appears twice (the daemon reads the first)')
            for key, member in value.items():
                self.repeated_keys(member, f'{path}.{key}')
        elif isinstance(value, list):
            for i, member in enumerate(value):
                self.repeated_keys(member, f'{path}[{i}]')

    # -- metamodel ---------------------------------------------------------

    def name(self, obj, path, prefix=None):
        name = self.required(obj, 'name', path, str)
        if name == '':
            self.fault(f'{path}.name', 'is empty')
        elif name is not None and prefix is not None and not name.startswith(prefix + '.'):
            self.fault(f'{path}.name', f'"{name}" is not a full id under "{prefix}"')
        return name

    def common(self, obj, path):
        """Every element, enumeration values included, must say something:
        a client learns what a value means from its documentation."""
        text = self.required(obj, 'documentation', path, str)
        if text is not None and not text.strip():
            self.fault(f'{path}.documentation', 'is empty')
        self.metadata(obj, path)

    def metadata(self, obj, path):
        maps = self.required(obj, 'metadata', path, dict)
        for map_name, elements in (maps or {}).items():
            at = f'{path}.metadata.{map_name}'
            for element, value in (self.kind(elements, at, dict) or {}).items():
                if isinstance(value, list):
                    for i, text in enumerate(value):
                        self.kind(text, f'{at}.{element}[{i}]', str)
                elif not isinstance(value, str):
                    self.fault(f'{at}.{element}',
                               f'is {_kind_of(value)}, not a string or an array of strings')

    def metamodel(self, doc):
        section = self.required(doc, 'metamodel', '$', dict)
        component = (self.required(section, 'component', '$.metamodel', dict)
                     if section is not None else None)
        if component is None:
            return None
        path = '$.metamodel.component'
        name = self.name(component, path)
        self.common(component, path)
        self.objects(component, 'packages', path, self.package, 'package')
        return name

    def package(self, package, path):
        name = self.name(package, path)
        self.common(package, path)
        if isinstance(name, str):
            self.define(self.packages, name, path, 'package', self.file)
        self.objects(package, 'enumerations', path,
                     lambda e, at: self.enumeration(e, at, name))
        self.objects(package, 'structures', path,
                     lambda s, at: self.structure(s, at, name))
        self.objects(package, 'services', path,
                     lambda s, at: self.service(s, at, name), 'service')

    def service(self, service, path, package):
        name = self.name(service, path, package)
        self.common(service, path)
        self.objects(service, 'enumerations', path,
                     lambda e, at: self.enumeration(e, at, name))
        self.objects(service, 'structures', path,
                     lambda s, at: self.structure(s, at, name))
        self.objects(service, 'constants', path, self.constant, 'constant')
        operations = self.objects(service, 'operations', path, self.operation, 'operation')
        if isinstance(name, str):
            self.define(self.services, name, path, 'service',
                        (self.file, {o['name']: o for o in operations
                                     if isinstance(o.get('name'), str)}))

    def operation(self, operation, path):
        self.name(operation, path)
        self.common(operation, path)
        self.objects(operation, 'params', path, self.field, 'parameter')
        result = self.required(operation, 'result', path, dict)
        if result is not None:
            self.common(result, f'{path}.result')
            self.type_of(result, 'type', f'{path}.result')
        self.objects(operation, 'errors', path, self.error)
        listed = operation.get('errors')
        errors = [e.get('user_defined_type_name') for e in listed if isinstance(e, dict)] \
            if isinstance(listed, list) else []
        for i, error in enumerate(errors):
            if isinstance(error, str) and error in errors[:i]:
                self.fault(f'{path}.errors[{i}]', f'error "{error}" is declared twice')

    def error(self, error, path):
        structure = self.required(error, 'user_defined_type_name', path, str)
        self.required(error, 'documentation', path, str)
        if structure:
            self.references.append((self.file, f'{path}.user_defined_type_name', 'error',
                                    structure))

    def structure(self, structure, path, scope):
        name = self.name(structure, path, scope)
        self.enum(structure, 'type', path, STRUCTURE_TYPE)
        self.common(structure, path)
        self.objects(structure, 'enumerations', path,
                     lambda e, at: self.enumeration(e, at, scope))
        self.objects(structure, 'constants', path, self.constant, 'constant')
        self.objects(structure, 'fields', path, self.field, 'field')
        if isinstance(name, str):
            self.define(self.structures, name, path, 'structure', (self.file, structure))

    def field(self, field, path):
        self.name(field, path)
        self.common(field, path)
        self.type_of(field, 'type', path)

    def enumeration(self, enumeration, path, scope):
        name = self.name(enumeration, path, scope)
        self.common(enumeration, path)
        self.objects(enumeration, 'values', path, self.value, 'value')
        if isinstance(name, str):
            self.define(self.enumerations, name, path, 'enumeration', self.file)

    def value(self, value, path):
        self.name(value, path)
        self.common(value, path)

    def constant(self, constant, path):
        self.name(constant, path)
        self.required(constant, 'documentation', path, str)
        ctype = self.required(constant, 'type', path, dict)
        category = builtin = None
        if ctype is not None:
            category = self.enum(ctype, 'category', f'{path}.type', CONSTANT_CATEGORY)
            builtin = self.enum(ctype, 'type', f'{path}.type', CONSTANT_BUILTIN)
            if builtin is not None and builtin != 'STRING':
                # The readers keep no value of any other type.
                self.fault(f'{path}.type.type', f'{builtin} constant: only STRING ones are read')
        if 'value' not in constant:
            self.fault(path, 'missing "value"')
        elif builtin != 'STRING':
            pass  # already a fault; the reader would not look at the value
        elif category == 'PRIMITIVE':
            self.kind(constant['value'], f'{path}.value', str)
        elif category == 'LIST':
            for i, text in enumerate(self.kind(constant['value'], f'{path}.value', list) or []):
                self.kind(text, f'{path}.value[{i}]', str)

    def type_of(self, obj, key, path):
        """The type object obj[key], to any depth."""
        t = self.required(obj, key, path, dict)
        if t is None:
            return
        path = f'{path}.{key}'
        category = self.enum(t, 'category', path, TYPE_CATEGORY)
        if category == 'BUILTIN':
            self.enum(t, 'primitive_type', path, PRIMITIVE_TYPE)
        elif category == 'USER_DEFINED':
            kind = self.required(t, 'user_defined_type', path, str)
            name = self.required(t, 'user_defined_type_name', path, str)
            if kind is not None and kind not in USER_DEFINED_KINDS:
                self.fault(f'{path}.user_defined_type',
                           f'"{kind}" is neither "Structure" nor "Enumeration"')
            elif kind is not None and name is not None:
                self.references.append((self.file, f'{path}.user_defined_type_name',
                                        USER_DEFINED_KINDS[kind], name))
        elif category == 'GENERIC':
            generic = self.enum(t, 'generic_type', path, GENERIC_TYPE)
            if generic == 'MAP':
                self.type_of(t, 'map_key_type', path)
                self.type_of(t, 'map_value_type', path)
            elif generic is not None:
                self.type_of(t, 'element_type', path)

    def define(self, table, name, path, what, entry):
        if name in table:
            where = table[name][0] if isinstance(table[name], tuple) else table[name]
            if where != self.file:
                self.fault(f'{path}.name', f'{what} "{name}" is also described in {where}')
            elif table is self.structures or table is self.enumerations:
                # Looked up by id across every scope of every file: the first
                # one found hides the other.
                self.fault(f'{path}.name', f'{what} "{name}" is described twice')
            return
        table[name] = entry

    # -- authentication ----------------------------------------------------

    def authentication(self, doc):
        section = self.required(doc, 'authentication', '$', dict)
        if section is None:
            return []
        names = []
        for block in ('product', 'component'):
            component = self.optional(section, block, '$.authentication', dict)
            if component is not None:
                names.append(self.auth_component(component, f'$.authentication.{block}'))
        if not names:
            self.fault('$.authentication', 'holds neither "product" nor "component"')
        return names

    def auth_component(self, component, path):
        name = self.required(component, 'name', path, str)
        schemes = self.optional(component, 'schemes', path, dict) or {}
        for scheme, definition in schemes.items():
            at = f'{path}.schemes.{scheme}'
            if self.kind(definition, at, dict) is None:
                continue
            self.required(definition, 'authenticationScheme', at, str)
            if self.enum(definition, 'type', at, SCHEME_TYPE) == 'SESSION_AWARE':
                self.required(definition, 'sessionManager', at, str)
        for member, dots in (('operations', 2), ('services', 1), ('packages', 0)):
            for key, names in (self.optional(component, member, path, dict) or {}).items():
                at = f'{path}.{member}.{key}'
                parts = key.split('.')
                if len(parts) <= dots or '' in parts[-dots - 1:]:
                    shape = {2: 'a service id, a dot and an operation id',
                             1: 'a package id, a dot and a service name'}.get(dots, 'a package id')
                    self.fault(at, f'"{key}" is not {shape}')
                elif dots == 2:
                    self.references.append((self.file, at, 'operation', key))
                elif dots == 1:
                    self.references.append((self.file, at, 'service', key))
                else:
                    self.references.append((self.file, at, 'package', key))
                for i, scheme in enumerate(self.kind(names, at, list) or []):
                    if self.kind(scheme, f'{at}[{i}]', str) is not None and scheme not in schemes:
                        self.fault(f'{at}[{i}]', f'scheme "{scheme}" is not defined in '
                                   f'{path}.schemes')
        return name

    # -- cli ---------------------------------------------------------------

    def cli(self, doc):
        nodes = self.required(doc, 'cli', '$', list)
        seen = {}
        for i, node in enumerate(nodes or []):
            path = f'$.cli[{i}]'
            if self.kind(node, path, dict) is None:
                continue
            kind = self.required(node, 'type', path, str)
            identity = tuple(self.required(node, key, path, str) for key in ('path', 'name'))
            self.required(node, 'description', path, str)
            if kind not in (None, 'namespace', 'command'):
                self.fault(f'{path}.type', f'"{kind}" is neither "namespace" nor "command"')
                continue
            if kind is not None and None not in identity:
                key = (kind,) + identity
                if key in seen:
                    self.fault(path, f'{kind} "{".".join(p for p in identity if p)}" repeats '
                               f'$.cli[{seen[key]}]')
                else:
                    seen[key] = i
            if kind == 'command':
                self.command(node, path)

    def command(self, node, path):
        meta = self.required(node, 'node_metadata', path, dict)
        if meta is None:
            return
        path = f'{path}.node_metadata'
        service = self.required(meta, 'service_id', path, str)
        operation = self.required(meta, 'operation_id', path, str)
        self.enum(meta, 'formatter', path, FORMATTER, required=False)
        fields = []
        for i, option in enumerate(self.optional(meta, 'options', path, list) or []):
            at = f'{path}.options[{i}]'
            if self.kind(option, at, dict) is None:
                continue
            for key in ('long_option', 'field_name', 'description', 'type'):
                self.required(option, key, at, str)
            self.optional(option, 'short_option', at, str)
            self.enum(option, 'generic', at, GENERIC_OPTION)
            if isinstance(option.get('field_name'), str):
                fields.append((f'{at}.field_name', option['field_name']))
        outputs = []
        for i, output in enumerate(self.optional(meta, 'output_field_list', path, list) or []):
            at = f'{path}.output_field_list[{i}]'
            if self.kind(output, at, dict) is None:
                continue
            structure = self.required(output, 'structure_id', at, str)
            names = []
            for j, field in enumerate(self.optional(output, 'output_fields', at, list) or []):
                fat = f'{at}.output_fields[{j}]'
                if self.kind(field, fat, dict) is None:
                    continue
                name = self.required(field, 'field_name', fat, str)
                self.required(field, 'display_name', fat, str)
                if name is not None:
                    names.append((f'{fat}.field_name', name))
            if structure is not None:
                outputs.append((f'{at}.structure_id', structure, names))
        if service is not None and operation is not None:
            self.references.append((self.file, path, 'command',
                                    (service, operation, fields, outputs)))

    # -- references (across all files) ---------------------------------------

    def resolve(self):
        for self.file, path, kind, target in self.references:
            if kind in ('structure', 'error'):
                found = self.structures.get(target)
                if found is None:
                    self.fault(path, f'names the structure "{target}", which no file describes')
                elif kind == 'error' and _upper(str(found[1].get('type'))) != 'ERROR':
                    self.fault(path, f'names "{target}", which is not an ERROR structure')
            elif kind == 'enumeration':
                if target not in self.enumerations:
                    self.fault(path, f'names the enumeration "{target}", which no file describes')
            elif kind == 'package':
                if target not in self.packages:
                    self.fault(path, f'names the package "{target}", which no file describes')
            elif kind == 'service':
                if target not in self.services:
                    self.fault(path, f'names the service "{target}", which no file describes')
            elif kind == 'operation':
                service, _, operation = target.rpartition('.')
                if operation not in self.services.get(service, (None, {}))[1]:
                    self.fault(path, f'names the operation "{target}", which no file describes')
            elif kind == 'command':
                self.resolve_command(path, *target)

    def resolve_command(self, path, service, operation, fields, outputs):
        described = self.services.get(service, (None, {}))[1].get(operation)
        if described is None:
            self.fault(path, f'calls "{service}" "{operation}", which no file describes')
        else:
            params = {p.get('name') for p in described.get('params', []) if isinstance(p, dict)}
            for at, field in fields:
                if field not in params:
                    self.fault(at, f'"{field}" is no parameter of {service} {operation}')
        for at, structure, names in outputs:
            found = self.structures.get(structure)
            if found is None:
                self.fault(at, f'names the structure "{structure}", which no file describes')
                continue
            known = {f.get('name') for f in found[1].get('fields', []) if isinstance(f, dict)}
            for fat, name in names:
                if name not in known:
                    self.fault(fat, f'"{name}" is no field of {structure}')

    # -- whole documents -----------------------------------------------------

    def check(self, documents):
        """documents: file name -> parsed JSON (or the ValueError of its parse)."""
        components = {}
        for self.file, doc in documents.items():
            if isinstance(doc, ValueError):
                self.fault('$', f'not JSON as the daemon reads it: {doc}')
                continue
            if self.kind(doc, '$', dict) is None:
                continue
            self.repeated_keys(doc, '$')
            model = self.metamodel(doc)
            authn = self.authentication(doc)
            self.cli(doc)
            for name in authn:
                if isinstance(name, str) and isinstance(model, str) and name != model:
                    self.fault('$.authentication', f'component "{name}" is not the metamodel\'s '
                               f'"{model}"')
            if isinstance(model, str):
                if model in components:
                    self.fault('$.metamodel.component.name',
                               f'component "{model}" is also that of {components[model]}')
                else:
                    components[model] = self.file
        self.resolve()
        return self.faults


def check_files(paths):
    documents = {}
    for path in paths:
        try:
            with open(path, 'rb') as f:
                documents[path] = parse(f.read())
        except ValueError as e:
            documents[path] = e
        except OSError as e:
            documents[path] = ValueError(e.strerror)
    return Checker().check(documents)


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    faults = check_files(argv[1:])
    for line in faults:
        print(line)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
