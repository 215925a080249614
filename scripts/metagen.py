#!/usr/bin/env python3
"""Writes one API metadata file of the service from its API schemas.

Usage: metagen.py MANIFEST OUT_JSON [--root DIR] --schemas SCHEMA...
       metagen.py --administrators OUT_HEADER MANIFEST... [--root DIR]

The metadata file describes the API that the bindings serve: its metamodel
(packages, services, operations, structures, enumerations, with their
documentation), which authentication schemes its services need, and the
commands a command-line client offers for its operations. It is made from
the same schemas (TOML) as the bindings (scripts/bindgen.py), so the two
cannot disagree.

The --schemas are every schema of the build (the build's one list of them:
pylo_bindings in cmake/Library.cmake, in the order registered). The manifest (TOML) names what goes into one file:
  component = "pylo"                      the metamodel and authentication component
  documentation = "..."
  [packages]  "com.morvex.pylo" = "..."   each package of the file, with its
      documentation: the file describes the schemas of these packages, in
      this order (those of one package in the order of --schemas); the
      other schemas only lend it the types they declare
  [authentication]
    schemes = {saml_bearer = "com.morvex...saml_bearer_token", ...}
    services = {"com.morvex.pylo.farwind" = ["saml_bearer", "saml_hok"]}
      the services that only an administrator may call, with the schemes of
      the token they take; --administrators writes their ids, in the order
      of the manifests, as the C++ header that the daemon guards them by
  [[cli.namespace]] path, name, description   declared namespaces
  [[cli.service]] service = "<service id>", path = "pylo", name = "farwind"
    every method of the service becomes a command "<path>.<name> <method>"
A key the manifest or a schema does not know is refused, as bindgen refuses
it (scripts/apischema.py holds the keys of every level).

An enumeration's `value_docs` table gives each value's documentation
(`value_docs = {RED = "...", GREEN = "..."}`, or a [enum.value_docs] table);
naming a value the enumeration does not have is a schema fault.

A schema may declare a structure `metadata_only = true`: it is described
here but bound by hand-written code, and bindgen skips it. An `error = true`
structure is an error structure; `extends = "Error"` starts its fields with
another structure's.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from apischema import MANIFEST, Resolver, SchemaError, load, parse_type, snake  # noqa: E402
from bindgen import SCALARS, formatted, write_if_changed  # noqa: E402

BUILTIN = {
    'string': 'STRING',
    'long': 'LONG',
    'double': 'DOUBLE',
    'bool': 'BOOLEAN',
    'datetime': 'DATE_TIME',
    'opaque': 'OPAQUE',
    'dynamic': 'DYNAMIC_STRUCTURE',
    'void': 'VOID',
}
# Types that the bindings hold natively but the API carries as structures.
NAMED_STRUCTURES = {
    'message': 'com.morvex.sorn.std.localizable_message',
    'definition': 'com.morvex.sorn.std.introspection.operation.data_definition',
}
GENERICS = {'optional': 'OPTIONAL', 'list': 'LIST', 'set': 'SET', 'map': 'MAP'}
# How a result that wraps a structure is described, before the structure's doc.
GENERIC_WORDS = {'optional': 'When there is one:', 'list': 'Each:', 'set': 'Each:',
                 'map': 'Each value:'}
assert set(BUILTIN) | set(NAMED_STRUCTURES) == set(SCALARS) | {'void'}


def scope_id(package, service=None):
    return package if service is None else f'{package}.{snake(service)}'


class Writer:
    def __init__(self, resolver):
        self.resolver = resolver

    def resolve(self, name, schema, service, where):
        """(kind, id) of a named type seen from `service` (or None), or
        ('alias', the type text it stands for)."""
        found = self.resolver.resolve(name, schema, service, where)
        if found.kind == 'alias':
            return 'alias', found.decl
        owner = scope_id(found.schema['package'],
                         found.service['name'] if found.service is not None else None)
        return found.kind, f'{owner}.{snake(name)}'

    def type_object(self, text, schema, service, where):
        return self.type_of(parse_type(text, where), schema, service, where)

    def type_of(self, parsed, schema, service, where):
        if isinstance(parsed, tuple):
            wrapper, inner = parsed
            element = self.type_of(inner, schema, service, where)
            out = {'category': 'GENERIC', 'generic_type': GENERICS[wrapper]}
            if wrapper == 'map':
                out['map_key_type'] = {'category': 'BUILTIN', 'primitive_type': 'STRING'}
                out['map_value_type'] = element
            else:
                out['element_type'] = element
            return out
        if parsed in BUILTIN:
            return {'category': 'BUILTIN', 'primitive_type': BUILTIN[parsed]}
        if parsed in NAMED_STRUCTURES:
            return user_defined('Structure', NAMED_STRUCTURES[parsed])
        kind, target = self.resolve(parsed, schema, service, where)
        if kind == 'alias':
            return self.type_object(target, schema, service, where)
        return user_defined('Structure' if kind == 'struct' else 'Enumeration', target)

    def field(self, field, schema, service, where):
        name, text, doc = field[:3]
        return {'name': name, 'documentation': doc, 'metadata': {},
                'type': self.type_object(text, schema, service, f'{where}.{name}')}

    def enumeration(self, e, owner, where):
        where = f'{where}: enum {e["name"]}'
        docs = e.get('value_docs', {})
        if not isinstance(docs, dict):
            raise SchemaError(f'{where}: "value_docs" is not a table')
        for value, text in docs.items():
            if value not in e['values']:
                raise SchemaError(f'{where}: value_docs names "{value}", which is no value of it')
            if not isinstance(text, str):
                raise SchemaError(f'{where}: value_docs of "{value}" is not a text')
        return {'name': f'{owner}.{snake(e["name"])}', 'documentation': e.get('doc', ''),
                'metadata': {},
                'values': [{'name': v, 'documentation': docs.get(v, ''), 'metadata': {}}
                           for v in e['values']]}

    def structure(self, s, owner, scope_structs, schema, service, where):
        fields = []
        base = s.get('extends')
        if base is not None:
            parent = next((x for x in scope_structs if x['name'] == base), None)
            if parent is None:
                raise SchemaError(f'{where}: struct {s["name"]} extends unknown "{base}"')
            fields += parent.get('fields', [])
        fields += s.get('fields', [])
        is_error = s.get('error') or (base is not None and any(
            x['name'] == base and x.get('error') for x in scope_structs))
        return {'name': f'{owner}.{snake(s["name"])}',
                'type': 'ERROR' if is_error else 'STRUCTURE',
                'documentation': s.get('doc', ''), 'metadata': {}, 'enumerations': [],
                'constants': [],
                'fields': [self.field(f, schema, service, f'{where}: struct {s["name"]}')
                           for f in fields]}

    def operation(self, m, schema, service, where):
        where = f'{where}: method {m["name"]}'
        result = m.get('result', 'void')
        return {'name': snake(m['name']), 'documentation': m.get('doc', ''), 'metadata': {},
                'params': [self.field(p, schema, service, where) for p in m.get('params', [])],
                'result': {'documentation': self.result_doc(m, schema, service, where),
                           'metadata': {},
                           'type': self.type_object(result, schema, service, where)},
                'errors': [self.error(e, where) for e in m.get('errors', [])]}

    def result_doc(self, m, schema, service, where):
        """The result's own documentation (`result_doc`), else that of the
        structure it is (or lists), else a word on its shape."""
        if 'result_doc' in m:
            return m['result_doc']
        parsed = parse_type(m.get('result', 'void'), where)
        if parsed == 'void':
            return 'Nothing: the call succeeded.'
        inner = parsed[1] if isinstance(parsed, tuple) else parsed
        if isinstance(inner, str) and inner not in BUILTIN and inner not in NAMED_STRUCTURES:
            found = self.resolver.resolve(inner, schema, service, where)
            # Only a structure of the operation's own schema lends its doc:
            # the files as published say so for one of another schema.
            if found.kind == 'struct' and found.schema is schema:
                doc = found.decl.get('doc', '')
                if doc:
                    return doc if inner == parsed else f'{GENERIC_WORDS[parsed[0]]} {doc}'
        return m.get('doc', '')

    @staticmethod
    def error(name, where):
        if name not in ERROR_DOCS:
            raise SchemaError(f'{where}: "{name}" is no standard error')
        return {'user_defined_type_name': f'{ERRORS_PACKAGE}.{snake(name)}',
                'documentation': ERROR_DOCS[name]}

    def service(self, svc, schema):
        where = f'{schema["source"]}: service {svc["name"]}'
        owner = scope_id(schema['package'], svc['name'])
        structs = svc.get('struct', [])
        return {'name': owner, 'documentation': svc.get('doc', ''), 'metadata': {},
                'enumerations': [self.enumeration(e, owner, where) for e in svc.get('enum', [])],
                'structures': [self.structure(s, owner, structs, schema, svc, where)
                               for s in structs],
                'constants': [],
                'operations': [self.operation(m, schema, svc, where)
                               for m in svc.get('method', [])]}


def user_defined(kind, target):
    return {'category': 'USER_DEFINED', 'user_defined_type': kind,
            'user_defined_type_name': target}


# The documentation of each standard error, from the standard errors schema
# (in the manifest's schemas or lookup); an operation may name no other error.
ERRORS_PACKAGE = 'com.morvex.sorn.std.errors'
ERROR_DOCS = {}


def packages(schemas, writer, docs):
    """The package objects, one per package id, schemas of one package merged.
    A types-only service of the id of a service the file describes lends
    that service its types (in the order of the schemas): a type the binding
    machinery needs is declared on a lower floor than the service that
    answers with it."""
    out = {}
    served = {sid for sid, _, _ in services_of(schemas)}
    types = {}  # service id -> [(enumerations, structures)] in schema order
    for schema in schemas:
        package = schema['package']
        entry = out.setdefault(package, {
            'name': package, 'documentation': docs.get(package, ''), 'metadata': {},
            'enumerations': [], 'structures': [], 'services': []})
        structs = schema.get('struct', [])
        where = schema['source']
        entry['enumerations'] += [writer.enumeration(e, package, where)
                                  for e in schema.get('enum', [])]
        entry['structures'] += [writer.structure(s, package, structs, schema, None, where)
                                for s in structs]
        for svc in schema.get('service', []):
            service = writer.service(svc, schema)
            if svc.get('types_only') and service['name'] not in served:
                # A scope for types only: its types belong to the package.
                entry['enumerations'] += service['enumerations']
                entry['structures'] += service['structures']
                continue
            types.setdefault(service['name'], []).append(
                (service['enumerations'], service['structures']))
            if not svc.get('types_only'):
                entry['services'].append(service)
    for entry in out.values():
        for service in entry['services']:
            parts = types[service['name']]
            service['enumerations'] = [e for enums, _ in parts for e in enums]
            service['structures'] = [s for _, structs in parts for s in structs]
    return list(out.values())


def services_of(schemas):
    for schema in schemas:
        for svc in schema.get('service', []):
            if not svc.get('types_only'):
                yield scope_id(schema['package'], svc['name']), schema, svc


def cli_nodes(manifest, schemas, writer):
    cli = manifest.get('cli', {})
    nodes = [{'type': 'namespace', 'path': n['path'], 'name': n['name'],
              'description': n['description']} for n in cli.get('namespace', [])]
    by_id = {sid: (schema, svc) for sid, schema, svc in services_of(schemas)}
    for entry in cli.get('service', []):
        sid = entry['service']
        if sid not in by_id:
            raise SchemaError(f'{manifest["source"]}: cli service "{sid}" is in no schema')
        schema, svc = by_id[sid]
        path = f'{entry["path"]}.{entry["name"]}' if entry['path'] else entry['name']
        nodes.append({'type': 'namespace', 'path': entry['path'], 'name': entry['name'],
                      'description': svc.get('doc', '')})
        for m in svc.get('method', []):
            nodes.append(command(path, sid, m, schema, svc, writer))
    return nodes


def command(path, sid, m, schema, svc, writer):
    where = f'{schema["source"]}: method {m["name"]}'
    options = []
    for name, text, doc, *_ in m.get('params', []):
        generic, inner = generic_of(parse_type(text, where))
        options.append({'long_option': name.replace('_', '-'), 'field_name': name,
                        'description': doc, 'generic': generic,
                        'type': type_text(inner, schema, svc, writer, where)})
    result = parse_type(m.get('result', 'void'), where)
    generic, inner = generic_of(result)
    outputs = []
    if isinstance(inner, str) and inner not in BUILTIN and inner not in NAMED_STRUCTURES:
        kind, target = writer.resolve(inner, schema, svc, where)
        if kind == 'struct':
            # The output fields of a structure of the command's own schema
            # only, as the files as published have them.
            found = writer.resolver.resolve(inner, schema, svc, where)
            fields = found.decl.get('fields', []) if found.schema is schema else []
            outputs.append({'structure_id': target, 'output_fields': [
                {'field_name': f[0], 'display_name': f[0].replace('_', ' ').capitalize()}
                for f in fields]})
    formatter = 'TABLE' if generic in ('LIST', 'OPTIONAL_LIST') and outputs else 'JSON'
    if result == 'void' or (isinstance(result, str) and result in BUILTIN):
        formatter = 'SIMPLE'
    return {'type': 'command', 'path': path, 'name': snake(m['name']),
            'description': m.get('doc', ''),
            'node_metadata': {'service_id': sid, 'operation_id': snake(m['name']),
                              'formatter': formatter, 'options': options,
                              'output_field_list': outputs}}


def generic_of(parsed):
    """The CLI generic of a type and the type inside it."""
    if isinstance(parsed, tuple):
        outer, inner = parsed
        if isinstance(inner, tuple) and inner[0] in ('list', 'set', 'optional'):
            second, innermost = inner
            if outer == 'optional' and second in ('list', 'set'):
                return 'OPTIONAL_LIST', innermost
            if outer in ('list', 'set') and second == 'optional':
                return 'LIST_OPTIONAL', innermost
        if outer == 'optional':
            return 'OPTIONAL', inner
        if outer in ('list', 'set'):
            return 'LIST', inner
    return 'NONE', parsed


def type_text(parsed, schema, svc, writer, where):
    if isinstance(parsed, tuple):
        return f'{parsed[0]}<{type_text(parsed[1], schema, svc, writer, where)}>'
    if parsed in BUILTIN:
        return BUILTIN[parsed].lower()
    if parsed in NAMED_STRUCTURES:
        return NAMED_STRUCTURES[parsed]
    kind, target = writer.resolve(parsed, schema, svc, where)
    if kind == 'alias':
        return type_text(parse_type(target, where), schema, svc, writer, where)
    return target


def authentication(manifest, schemas):
    section = manifest.get('authentication', {})
    known = {sid: svc for sid, _, svc in services_of(schemas)}
    schemes = section.get('schemes', {})
    services = section.get('services', {})
    operations = {}
    for sid, names in services.items():
        if sid not in known:
            raise SchemaError(f'{manifest["source"]}: authentication names unknown "{sid}"')
        for name in names:
            if name not in schemes:
                raise SchemaError(f'{manifest["source"]}: "{sid}" names unknown scheme "{name}"')
        # Each operation named with the schemes of its service, so that a
        # client asking about one operation learns what it needs.
        for m in known[sid].get('method', []):
            operations[f'{sid}.{snake(m["name"])}'] = names
    return {'component': {
        'name': manifest['component'],
        'schemes': {name: {'authenticationScheme': scheme, 'type': 'SESSIONLESS'}
                    for name, scheme in schemes.items()},
        'operations': operations,
        'services': services}}


def administrators(manifest_paths, root):
    """The C++ header of the services that only administrators may call."""
    ids = []
    for path in manifest_paths:
        manifest = load(path, root, MANIFEST)
        ids += [sid for sid in manifest.get('authentication', {}).get('services', {})
                if sid not in ids]
    sources = ', '.join(load(p, root, MANIFEST)['source'] for p in manifest_paths)
    lines = ['#pragma once', '',
             f'// Generated from {sources}: edit those, not this file.', '//',
             '// The services that only administrators may call: those whose calls the',
             '// metadata files say need a token ([authentication] services).', '',
             '#include <string_view>', '',
             'inline constexpr std::string_view kAdministratorServices[] = {']
    lines += [f'    "{sid}",' for sid in ids]
    lines += ['};', '']
    return formatted('\n'.join(lines), 'AdministratorServices.h')


def described(manifest, every):
    """(the schemas the manifest's file describes, the others)."""
    schemas = []
    for package in manifest.get('packages', {}):
        found = [s for s in every if s['package'] == package]
        if not found:
            raise SchemaError(f'{manifest["source"]}: package "{package}" is in no schema')
        schemas += found
    return schemas, [s for s in every if not any(s is x for x in schemas)]


def main(argv):
    args = argv[1:]
    root = '.'
    if '--root' in args:
        i = args.index('--root')
        root = args[i + 1]
        del args[i:i + 2]
    if len(args) >= 3 and args[0] == '--administrators':
        try:
            text = administrators(args[2:], root)
        except SchemaError as e:
            print(f'metagen: {e}', file=sys.stderr)
            return 1
        except (KeyError, TypeError, AttributeError, ValueError) as e:
            print(f'metagen: malformed manifest ({type(e).__name__}: {e})', file=sys.stderr)
            return 1
        write_if_changed(args[1], text)
        return 0
    every = []
    if '--schemas' in args:
        i = args.index('--schemas')
        every = args[i + 1:]
        del args[i:]
    if len(args) != 2:
        print(__doc__.split('\n\n')[1], file=sys.stderr)
        return 2
    manifest_path, out_path = args
    try:
        manifest = load(manifest_path, root, MANIFEST)
        schemas, lookup = described(manifest, [load(p, root) for p in every])
        for schema in schemas + lookup:
            if schema['package'] == ERRORS_PACKAGE:
                ERROR_DOCS.update({s['name']: s.get('doc', '') for s in schema.get('struct', [])})
        writer = Writer(Resolver(schemas + lookup))
        document = {
            'authentication': authentication(manifest, schemas),
            'cli': cli_nodes(manifest, schemas, writer),
            'metamodel': {'component': {
                'name': manifest['component'],
                'documentation': manifest.get('documentation', ''), 'metadata': {},
                'packages': packages(schemas, writer, manifest.get('packages', {}))}},
        }
    except SchemaError as e:
        print(f'metagen: {e}', file=sys.stderr)
        return 1
    except (KeyError, TypeError, AttributeError, IndexError, ValueError) as e:
        print(f'metagen: {manifest_path}: malformed manifest or schema '
              f'({type(e).__name__}: {e})', file=sys.stderr)
        return 1
    text = json.dumps(document, indent=1, ensure_ascii=False) + '\n'
    os.makedirs(os.path.dirname(out_path) or '.', exist_ok=True)
    tmp = out_path + '.tmp'
    with open(tmp, 'w', encoding='utf-8') as f:
        f.write(text)
    os.replace(tmp, out_path)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
