"""What scripts/bindgen.py and scripts/metagen.py both read an API schema
with: loading it, the keys each level of it may hold, and the parsing of its
type texts.

A key a level does not know is a fault, never ignored: a misspelled "feilds"
would otherwise give a structure without fields and a build that succeeds.
"""
import difflib
import os
import re
import tomllib


class SchemaError(Exception):
    pass


# A table whose keys are names the schema chooses (documentation by value,
# by package, by service): any key is known.
FREE = 'free'


class Rows:
    """[[name, type, doc], [name, type, doc, rule], ...]: the rule is a
    table of the given keys."""

    def __init__(self, rule):
        self.rule = rule


# Each level: key -> None (a value), FREE, Rows, or the keys of the tables it
# holds (one table, or an array of tables).
RULE = {'union': None, 'selecting': None, 'one_of': None}
ENUM = {'name': None, 'doc': None, 'comment': None, 'values': None, 'value_docs': FREE}
STRUCT = {'name': None, 'doc': None, 'comment': None, 'fields': Rows(RULE),
          'metadata_only': None, 'error': None, 'extends': None, 'completion': None}
METHOD = {'name': None, 'doc': None, 'comment': None, 'input_doc': None,
          'params': Rows(RULE), 'result': None, 'result_doc': None, 'errors': None,
          'streamed': None, 'interface_comment': None}
SERVICE = {'name': None, 'doc': None, 'comment': None, 'aliases': None, 'types_only': None,
           'enum': ENUM, 'struct': STRUCT, 'method': METHOD}
SCHEMA = {'package': None, 'namespace': None, 'comment': None, 'includes': None,
          'metadata_only': None, 'enum': ENUM, 'struct': STRUCT, 'service': SERVICE}
# The manifest of one metadata file (scripts/metagen.py).
MANIFEST = {'component': None, 'documentation': None, 'packages': FREE,
            'authentication': {'schemes': FREE, 'services': FREE},
            'cli': {'namespace': {'path': None, 'name': None, 'description': None},
                    'service': {'service': None, 'path': None, 'name': None}}}


def check_keys(value, level, source, path=''):
    """Raises SchemaError on the first key of `value` that `level` does not
    know, naming the file, the key's path and the nearest known key."""
    if level is None or level == FREE:
        return
    if isinstance(level, Rows):
        for index, row in enumerate(value if isinstance(value, list) else []):
            if isinstance(row, list) and len(row) > 3 and isinstance(row[3], dict):
                name = row[0] if isinstance(row[0], str) else index
                check_keys(row[3], level.rule, source, f'{path}[{name}]')
        return
    if isinstance(value, list):
        for index, item in enumerate(value):
            name = item.get('name', index) if isinstance(item, dict) else index
            check_keys(item, level, source, f'{path}[{name}]')
        return
    if not isinstance(value, dict):
        return
    for key, inner in value.items():
        where = f'{path}.{key}' if path else key
        if key not in level:
            near = difflib.get_close_matches(key, list(level), n=1)
            hint = (f'did you mean "{near[0]}"?' if near
                    else f'known here: {", ".join(sorted(level))}')
            raise SchemaError(f'{source}: unknown key "{where}" ({hint})')
        check_keys(inner, level[key], source, where)


def load(path, root, level=SCHEMA):
    """The schema (or manifest) at `path`, its keys checked, with its path
    relative to `root` as "source"."""
    try:
        with open(path, 'rb') as f:
            data = tomllib.load(f)
    except (OSError, tomllib.TOMLDecodeError) as e:
        raise SchemaError(f'{path}: {e}')
    source = os.path.relpath(os.path.abspath(path), root) if root else path
    check_keys(data, level, source)
    data['source'] = source
    return data


WRAPPERS = ('optional', 'list', 'set', 'map')
# A type name, possibly qualified by the group of an enumeration.
TYPE_NAME = re.compile(r'^[A-Za-z][A-Za-z0-9_]*(::[A-Za-z][A-Za-z0-9_]*)?$')


def parse_type(text, where):
    """'optional<list<Filter>>' -> ('optional', ('list', 'Filter'))."""
    text = text.strip()
    m = re.match(r'^([A-Za-z_][A-Za-z0-9_]*)\s*<(.*)>$', text)
    if m:
        if m.group(1) not in WRAPPERS:
            raise SchemaError(f'{where}: unknown type wrapper "{m.group(1)}" in "{text}"')
        return (m.group(1), parse_type(m.group(2), where))
    if not TYPE_NAME.match(text):
        raise SchemaError(f'{where}: "{text}" is not a type')
    return text


def snake(camel):
    return '.'.join(re.sub(r'(?<!^)(?=[A-Z])', '_', part).lower().rstrip('_')
                    for part in camel.split('::'))


class Named:
    """What a type name means: an enumeration, structure or alias (`kind`),
    its declaration (`decl`: the table, or an alias's type text), and where
    it is declared (the schema, and the service or None)."""

    def __init__(self, kind, decl, schema, service):
        self.kind, self.decl, self.schema, self.service = kind, decl, schema, service


class Resolver:
    """The named types of a set of schemas and the one rule of what a name
    means seen from a scope: an alias or type of the service, else a type of
    the schema, else the one package-level type of that name among all."""

    def __init__(self, schemas):
        self.package_level = {}  # name -> [Named]
        for schema in schemas:
            self.add(schema)

    def add(self, schema):
        for kind in ('enum', 'struct'):
            for t in schema.get(kind, []):
                self.package_level.setdefault(t['name'], []).append(
                    Named(kind, t, schema, None))

    def resolve(self, name, schema, service, where):
        if service is not None:
            for alias, text in service.get('aliases', []):
                if alias == name:
                    return Named('alias', text, schema, service)
            for kind in ('enum', 'struct'):
                for t in service.get(kind, []):
                    if t['name'] == name:
                        return Named(kind, t, schema, service)
        for kind in ('enum', 'struct'):
            for t in schema.get(kind, []):
                if t['name'] == name:
                    return Named(kind, t, schema, None)
        found = self.package_level.get(name, [])
        if len(found) == 1:
            return found[0]
        if len(found) > 1:
            raise SchemaError(f'{where}: "{name}" names types of several schemas')
        raise SchemaError(f'{where}: "{name}" is no declared type')
