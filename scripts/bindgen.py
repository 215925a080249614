#!/usr/bin/env python3
"""Writes the binding header and source of one API schema file.

Usage: bindgen.py SCHEMA OUT_HEADER OUT_SOURCE [--root DIR] [--lookup SCHEMA ...]

A schema file (TOML) names every package-level type, service, structure
field, enumeration value and method of a bound API once; this turns it into
the declarative tables of sorn/binding (sorn/binding/Binding.h describes
them) and one source file per schema that instantiates the binding of each
of its services, both formatted by clang-format with the project's
.clang-format. The --lookup files are the other schemas whose package-level
types this one may name.

Schema keys (every "doc" is the documentation the metadata carries):
  package = "com.morvex.toy"          namespace = "Com::Morvex::Toy"
  comment = "..."                     (the header's opening comment)
  includes = ["stats_types/Types.h", ...]
  [[enum]] / [[struct]]               package-level types
  [[service]] name, doc, comment, aliases = [[name, type], ...] (types may name them),
     [[service.enum]], [[service.struct]], [[service.method]]
  enum:   name, doc, comment, values = ["RED", "GREEN"]   ("_UNKNOWN" is added),
          value_docs = {RED = "...", ...} (for scripts/metagen.py; not bound)
          a name "Group::Name" puts the enumeration in the struct Group
          (enumerations of one group are written together, where the first
          of them stands); fields name it the same way
  service: types_only = true declares the service's scope and types only
          (no methods, interface or binding); a name "Parent::Child" makes
          the dotted sub-service "parent.child" in the nested scope Parent,
          beside the parent's own ParentSvc
  struct: name, doc, comment,
          fields = [[name, type, doc], [name, type, doc, rule], ...]
          rule: {union = "tag", selecting = ["RED"]} or {one_of = ["a", "b"]}
  method: name, doc, comment, input_doc, params = [[name, type, doc], ...],
          result = type, errors = ["NotFound", ...], streamed = true,
          interface_comment (over its member of AsyncServiceInterface)
Errors (package-level structures only):
  struct: error = true                the root of the schema's errors: a
          Sorn::Data::Specializable whose fields every error starts with; it
          must have a field "error_type", optional<an enumeration>
  struct: extends = "Error"           an error class under another error of
          the schema (declared before it), its own fields after the
          other's
  Each error class's constructor sets error_type to the enumeration value
  named by its class name in upper snake case (Error: ERROR, NotFound:
  NOT_FOUND); a class whose value is missing is refused. Errors are
  converted through their most derived class (sorn/binding/detail/
  ErrorClass.h holds what every error class has).
A structure with `completion = true` declares
  static void QueueCompletion(const S&, DataValuePtr& slot, WriteQueue&);
  written by hand beside the schema: what its values need beyond their
  fields, after them (the localizable message fills its texts).
A structure with `metadata_only = true` is skipped (hand-written code binds
it; scripts/metagen.py still describes it), and a schema with it at its top
is refused.
A key that no level knows is refused (the file, the key's path, the known
key nearest to it): scripts/apischema.py holds the keys of every level.
Types: string long double bool datetime opaque dynamic definition message
void, optional<T> list<T> set<T> map<T> (text keys), and the name of an
enumeration (held by value) or structure (a shared pointer to const; an
optional structure is a Sorn::OptionalPtr).
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from apischema import Resolver, SchemaError, load, parse_type, snake  # noqa: E402

SCALARS = {
    'string': ('std::string', None),
    'long': ('std::int64_t', '0'),
    'double': ('double', '0'),
    'bool': ('bool', 'false'),
    'datetime': ('::Sorn::DateTime', None),
    'opaque': ('::Sorn::Data::DataValuePtr', None),
    'dynamic': ('::Sorn::Data::DynamicStructure', None),
    'definition': ('::Sorn::Data::DataDefinitionPtr', None),
    'message': ('std::shared_ptr<const ::Com::Morvex::Sorn::Std::LocalizableMessage>', None),
}
IDENTIFIER = re.compile(r'^[A-Za-z][A-Za-z0-9_]*$')
ERRORS = '::Com::Morvex::Sorn::Std::Errors::'


class Schema:
    def __init__(self, path, data, types):
        self.path, self.data, self.types = path, data, types
        for key in ('package', 'namespace'):
            if key not in data:
                raise SchemaError(f'{path}: "{key}" is missing')
        self.namespace = data['namespace']
        self.out = []

    # -- names ---------------------------------------------------------------

    def resolve(self, name, service, where):
        """(kind, C++ name) of a named type seen from `service` (or None)."""
        found = self.types.resolve(name, self.data, service, where)
        if found.service is not None:
            return found.kind, f'{found.service["name"]}Svc::{name}'
        return found.kind, f'::{found.schema["namespace"]}::{name}'

    def cpp(self, parsed, service, where):
        """(C++ type, default initializer) of a parsed type."""
        if isinstance(parsed, tuple):
            wrapper, inner = parsed
            if wrapper == 'optional':
                if isinstance(inner, str) and inner not in SCALARS:
                    kind, name = self.resolve(inner, service, where)
                    if kind == 'alias':
                        return self.cpp(('optional', self.alias(inner, service, where)),
                                        service, where)
                    if kind == 'struct':
                        return f'::Sorn::OptionalPtr<const {name}>', None
                element = self.cpp(inner, service, where)[0]
                return f'std::optional<{element}>', None
            element = self.cpp(inner, service, where)[0]
            if wrapper == 'map':
                return f'std::map<std::string, {element}>', None
            return f'std::{wrapper}<{element}>', None
        if parsed in SCALARS:
            return SCALARS[parsed]
        if parsed == 'void':
            raise SchemaError(f'{where}: void is only a method result')
        kind, name = self.resolve(parsed, service, where)
        if kind == 'alias':
            return self.cpp(self.alias(parsed, service, where), service, where)
        if kind == 'struct':
            return f'std::shared_ptr<const {name}>', None
        return name, None

    def alias(self, name, service, where):
        """The parsed type that an alias of the service stands for."""
        return parse_type(self.types.resolve(name, self.data, service, where).decl, where)

    def type_of(self, text, service, where):
        return self.cpp(parse_type(text, where), service, where)

    # -- writing -------------------------------------------------------------

    def line(self, text=''):
        self.out.append(text)

    def comment(self, text, indent):
        if not text:
            return
        for paragraph in text.strip().split('\n'):
            self.line(f'{indent}// {paragraph}'.rstrip())

    @staticmethod
    def literal(text):
        return '"' + text.replace('\\', '\\\\').replace('"', '\\"').replace('\n', '\\n') + '"'

    def check_names(self, items, what, where):
        seen = set()
        for item in items:
            name = item if isinstance(item, str) else item['name']
            if name in seen:
                raise SchemaError(f'{where}: {what} "{name}" is declared twice')
            seen.add(name)

    def enum(self, e, indent, where):
        where = f'{where}: enum {e.get("name")}'
        values = e.get('values', [])
        if not values:
            raise SchemaError(f'{where}: "values" is missing or empty')
        self.check_names(values + ['_UNKNOWN'], 'value', where)
        name = e['name'].split('::')[-1]
        if not IDENTIFIER.match(name):
            raise SchemaError(f'{where}: "{e["name"]}" is not an enumeration name')
        self.comment(e.get('comment'), indent)
        self.line(f'{indent}struct {name} : ::Sorn::Binding::Enum<{name}> {{')
        names = ', '.join(self.literal(v) for v in values + ['_UNKNOWN'])
        self.line(f'{indent}  static constexpr std::string_view kNames[] = {{{names}}};')
        # The codes are the names' positions: reordering the names moves the
        # codes with them, so no code can come to mean another name.
        self.line(f'{indent}  enum Code : std::int32_t {{')
        for index, value in enumerate(values):
            if IDENTIFIER.match(value):
                self.line(f'{indent}    {value} = {index},')
        self.line(f'{indent}  }};')
        self.line(f'{indent}  using Enum::Enum;')
        self.line(f'{indent}}};')

    def enums(self, enums, indent, where):
        """The enumerations of a scope; grouped ones inside their group's struct."""
        written = set()
        for e in enums:
            group = e['name'].split('::')[0] if '::' in e['name'] else None
            if group is None:
                self.line()
                self.enum(e, indent, where)
            elif group not in written:
                written.add(group)
                self.line()
                self.line(f'{indent}struct {group} {{')
                for i, member in enumerate(x for x in enums
                                           if x['name'].startswith(group + '::')):
                    if i:
                        self.line()
                    self.enum(member, indent + '  ', where)
                self.line(f'{indent}}};')

    def fields(self, owner, fields, service, indent, where):
        """Members and the Fields() table of a structure."""
        self.check_names([f[0] for f in fields], 'field', where)
        rows = []
        for field in fields:
            if len(field) not in (3, 4):
                raise SchemaError(f'{where}: field {field!r} needs [name, type, doc] and a rule')
            name, text, doc = field[:3]
            if not IDENTIFIER.match(name):
                raise SchemaError(f'{where}: field name "{name}" is not an identifier')
            cpp, default = self.type_of(text, service, f'{where}.{name}')
            self.line(f'{indent}{cpp} {name}' + (f' = {default};' if default else ';'))
            rule = ''
            if len(field) == 4:
                rule = self.rule(field[3], owner, name, f'{where}.{name}')
            rows.append(f'::Sorn::Binding::Field{{{self.literal(name)}, &{owner}::{name}, '
                        f'{self.literal(doc)}{rule}}}')
        return rows

    def rule(self, rule, owner, name, where):
        if 'union' in rule:
            texts = rule.get('selecting', [])
            table = f'k{name[0].upper()}{name[1:]}Selecting'
            self.pending.append(f'static constexpr std::string_view {table}[] = '
                                f'{{{", ".join(self.literal(t) for t in texts)}}};')
            return f', ::Sorn::Binding::UnionCase{{{self.literal(rule["union"])}, {table}}}'
        if 'one_of' in rule:
            table = f'k{name[0].upper()}{name[1:]}Allowed'
            self.pending.append(f'static constexpr std::string_view {table}[] = '
                                f'{{{", ".join(self.literal(t) for t in rule["one_of"])}}};')
            return f', ::Sorn::Binding::IsOneOf{{{table}}}'
        raise SchemaError(f'{where}: a rule is {{union = ..., selecting = [...]}} or '
                          '{one_of = [...]}')

    def table(self, rows, indent):
        self.line(f'{indent}static auto Fields() {{')
        if not rows:
            self.line(f'{indent}  return std::tuple{{}};')
        else:
            self.line(f'{indent}  return std::tuple{{')
            for i, row in enumerate(rows):
                self.line(f'{indent}      {row}' + ('};' if i == len(rows) - 1 else ','))
        self.line(f'{indent}}}')

    def struct(self, s, service, scope, indent, where):
        name = s['name']
        where = f'{where}: struct {name}'
        if is_error(s):
            raise SchemaError(f'{where}: errors are declared at the package level')
        self.comment(s.get('comment'), indent)
        self.line(f'{indent}struct {name} : ::Sorn::Binding::Struct<{name}> {{')
        self.pending = []
        rows = self.fields(name, s.get('fields', []), service, indent + '  ', where)
        for p in self.pending:
            self.line(f'{indent}  {p}')
        self.line(f'{indent}  static constexpr ::Sorn::Binding::StructDecl kDecl{{{scope}, '
                  f'{self.literal(name)}, {self.literal(s.get("doc", ""))}}};')
        self.table(rows, indent + '  ')
        if s.get('completion'):
            self.line()
            self.line(f'{indent}  // Written by hand beside the schema: queued before the fields, '
                      'so it runs')
            self.line(f'{indent}  // after all of them.')
            self.line(f'{indent}  static void QueueCompletion(const {name}& record, '
                      '::Sorn::Data::DataValuePtr& slot,')
            self.line(f'{indent}                              ::Sorn::Binding::WriteQueue& queue);')
        self.line(f'{indent}}};')

    def errors(self, structs, scope, where):
        """The error classes of the package level: the root (`error = true`)
        and those that extend it, each setting error_type to its own kind."""
        by_name = {}
        root = None
        for s in structs:
            name = s['name']
            at = f'{where}: struct {name}'
            if s.get('error'):
                if 'extends' in s:
                    raise SchemaError(f'{at}: an error root extends nothing')
                if root is not None:
                    raise SchemaError(f'{at}: a schema has one error root ({root["name"]})')
                root = s
            elif s['extends'] not in by_name:
                raise SchemaError(f'{at}: extends "{s["extends"]}", which is no error '
                                  'declared before it')
            by_name[name] = s
        if root is None:
            raise SchemaError(f'{where}: errors without an `error = true` root')
        kind_field = next((f for f in root.get('fields', []) if f[0] == 'error_type'), None)
        parsed = parse_type(kind_field[1], where) if kind_field else None
        if not (isinstance(parsed, tuple) and parsed[0] == 'optional'
                and isinstance(parsed[1], str) and parsed[1] not in SCALARS
                and self.types.resolve(parsed[1], self.data, None, where).kind == 'enum'):
            raise SchemaError(f'{where}: struct {root["name"]}: the error root needs a field '
                              '["error_type", "optional<enumeration>", doc]')
        kinds = self.types.resolve(parsed[1], self.data, None, where).decl['values']
        kind = self.cpp(parsed[1], None, where)[0]
        extended = {s.get('extends') for s in structs}
        base = f'{root["name"]}Base'
        self.line()
        self.line(f'// The fields every error starts with.')
        self.line(f'struct {base} : ::Sorn::Data::Specializable {{')
        self.pending = []
        rows = self.fields(base, root.get('fields', []), None, '  ', f'{where}: struct {base}')
        for p in self.pending:
            self.line(f'  {p}')
        self.line('  static constexpr bool kIsError = true;')
        self.table(rows, '  ')
        self.line()
        self.line(' protected:')
        self.line(f'  explicit {base}({kind}::Code code) : error_type({kind}(code)) {{}}')
        self.line('};')
        for s in structs:
            name = s['name']
            at = f'{where}: struct {name}'
            code = snake(name).upper()
            if code not in kinds:
                raise SchemaError(f'{at}: its kind "{code}" is no value of {parsed[1]}')
            parent = base if s is root else s['extends']
            self.line()
            self.comment(s.get('comment'), '')
            self.line(f'struct {name} : ::Sorn::Binding::ErrorClass<{name}, {parent}> {{')
            own = [] if s is root else s.get('fields', [])
            self.pending = []
            rows = self.fields(name, own, None, '  ', at)
            for p in self.pending:
                self.line(f'  {p}')
            self.line(f'  static constexpr ::Sorn::Binding::StructDecl kDecl{{{scope}, '
                      f'{self.literal(name)}, {self.literal(s.get("doc", ""))}}};')
            self.line(f'  {name}() : ErrorClass({kind}::{code}) {{}}')
            if rows:
                self.line('  static auto Fields() {')
                self.line(f'    return std::tuple_cat({parent}::Fields(), std::tuple{{')
                for i, row in enumerate(rows):
                    self.line(f'        {row}' + ('});' if i == len(rows) - 1 else ','))
                self.line('  }')
            if name in extended:
                self.line()
                self.line(' protected:')
                self.line(f'  explicit {name}({kind}::Code code) : ErrorClass(code) {{}}')
            self.line('};')

    def method(self, m, service, indent, where):
        name = m['name']
        where = f'{where}: method {name}'
        holder = f'{name}Method'
        self.comment(m.get('comment'), indent)
        self.line(f'{indent}struct {holder} {{')
        self.line(f'{indent}  static constexpr ::Sorn::Binding::MethodDecl kDecl{{kOwn, '
                  f'{self.literal(name)}, {self.literal(m.get("doc", ""))}}};')
        params = m.get('params', [])
        if params:
            i2 = indent + '  '
            self.line(f'{i2}struct Input : ::Sorn::Binding::Struct<Input> {{')
            self.pending = []
            rows = self.fields('Input', params, service, i2 + '  ', where)
            for p in self.pending:
                self.line(f'{i2}  {p}')
            input_doc = m.get('input_doc')
            argument = self.literal(input_doc) if input_doc else ''
            self.line(f'{i2}  static constexpr ::Sorn::Binding::StructDecl kDecl = '
                      f'{holder}::kDecl.Input({argument});')
            self.table(rows, i2 + '  ')
            self.line(f'{i2}}};')
        else:
            self.line(f'{indent}  using Input = ::Sorn::OperationInput;')
        self.line(f'{indent}  using Result = {self.result(m.get("result", "void"), service, where)};')
        if 'errors' in m:
            errors = ', '.join(ERRORS + e for e in m['errors'])
            self.line(f'{indent}  using Errors = std::tuple<{errors}>;')
        if m.get('streamed'):
            self.line(f'{indent}  static constexpr bool kStreamed = true;')
        self.line(f'{indent}}};')

    def result(self, text, service, where):
        parsed = parse_type(text, where)
        if parsed == 'void':
            return '::Sorn::Void'
        return self.cpp(parsed, service, where)[0]

    def service(self, svc, indent, where):
        name = svc['name']
        if '::' in name:
            outer, inner = name.split('::', 1)
            if not IDENTIFIER.match(outer) or not IDENTIFIER.match(inner):
                raise SchemaError(f'{where}: service "{name}" is not Parent::Child')
            self.line(f'{indent}namespace {outer} {{')
            self.service(dict(svc, name=inner, decl_name=name), indent, where)
            self.line(f'{indent}}}  // namespace {outer}')
            return
        decl_name = svc.get('decl_name', name)
        cls = f'{name}Svc'
        where = f'{where}: service {decl_name}'
        for key in ('enum', 'struct', 'method'):
            self.check_names(svc.get(key, []), key, where)
        self.comment(svc.get('comment'), indent)
        self.line(f'{indent}struct {cls} {{')
        i = indent + '  '
        self.line(f'{i}static constexpr ::Sorn::Binding::ServiceDecl kDecl{{'
                  f'{self.literal(self.data["package"])}, {self.literal(decl_name)}, '
                  f'{self.literal(svc.get("doc", ""))}}};')
        self.line(f'{i}static constexpr ::Sorn::Binding::Scope kOwn = kDecl.GetScope();')
        self.line(f'{i}static std::string GetServiceId() {{ return '
                  f'::Sorn::Binding::ServiceId(kDecl); }}')
        self.enums(svc.get('enum', []), i, where)
        for s in svc.get('struct', []):
            self.line()
            self.struct(s, svc, 'kOwn', i, where)
        for alias in svc.get('aliases', []):
            self.line(f'{i}using {alias[0]} = {self.type_of(alias[1], svc, where)[0]};')
        if svc.get('types_only'):
            if svc.get('method'):
                raise SchemaError(f'{where}: a types_only service has no methods')
            self.line(f'{indent}}};')
            return
        methods = svc.get('method', [])
        for m in methods:
            self.line()
            self.method(m, svc, i, where)
            if m.get('streamed'):
                self.line(f'{i}using {m["name"]}Result = '
                          f'::Sorn::AsyncStreamResult<{m["name"]}Method::Result>;')
        self.line()
        self.line(f'{i}// The implementation: each method\'s parameters in order, then the')
        self.line(f'{i}// activation and the holder of its result.')
        self.line(f'{i}class AsyncServiceInterface {{')
        self.line(f'{i} public:')
        self.line(f'{i}  virtual ~AsyncServiceInterface() = default;')
        for m in methods:
            args = [f'const {self.type_of(p[1], svc, where)[0]}& {p[0]}'
                    for p in m.get('params', [])]
            args.append('const ::Sorn::Core::AsyncActivationPtr& activation')
            if m.get('streamed'):
                args.append(f'const std::shared_ptr<{m["name"]}Result>& result')
            else:
                args.append(f'const ::Sorn::AsyncResult<{m["name"]}Method::Result>& result')
            self.comment(m.get('interface_comment'), i + '  ')
            self.line(f'{i}  virtual void {m["name"]}({", ".join(args)}) = 0;')
        self.line(f'{i}}};')
        self.line()
        self.line(f'{i}static auto Methods() {{')
        self.line(f'{i}  using I = AsyncServiceInterface;')
        rows = ', '.join(f'::Sorn::Binding::Bind<{m["name"]}Method>(&I::{m["name"]})'
                         for m in methods)
        self.line(f'{i}  return std::tuple{{{rows}}};')
        self.line(f'{i}}}')
        self.line()
        self.line(f'{i}// The interface "{self.data["package"]}.{snake(decl_name)}" over the '
                  'implementation, with the')
        self.line(f'{i}// given localizer or a default one. Instantiated once, in the '
                  'schema\'s own source.')
        self.line(f'{i}static std::shared_ptr<const ::Sorn::Provider::AsyncApiInterface> '
                  'BindService(')
        self.line(f'{i}    const std::shared_ptr<AsyncServiceInterface>& implementation,')
        self.line(f'{i}    ::Sorn::L10n::LocalizerPtr localizer = nullptr);')
        self.line(f'{indent}}};')

    def header(self):
        d = self.data
        where = self.path
        for key in ('enum', 'struct', 'service'):
            self.check_names(d.get(key, []), key, where)
        self.line('#pragma once')
        self.line()
        self.line(f'// Generated from {d["source"]}: edit that schema, not this file.')
        if d.get('comment'):
            self.line('//')
            self.comment(d['comment'], '')
        self.line()
        for include in ('cstdint', 'list', 'map', 'memory', 'optional', 'set', 'string',
                        'string_view', 'tuple'):
            self.line(f'#include <{include}>')
        self.line()
        # The machinery's own schemas (the standard messages and errors, which
        # sorn/binding/Binding.h includes) name the parts of it they need.
        machinery = d['source'].startswith('sorn/binding/')
        includes = sorted(set(([] if machinery else ['sorn/binding/Binding.h']) +
                              d.get('includes', [])))
        for include in includes:
            self.line(f'#include "{include}"')
        self.line()
        self.line(f'namespace {self.namespace} {{')
        scope = f'::Sorn::Binding::Scope{{{self.literal(d["package"])}, ""}}'
        self.enums(d.get('enum', []), '', where)
        structs = [s for s in d.get('struct', []) if not is_error(s)]
        errors = [s for s in d.get('struct', []) if is_error(s)]
        # Declared first, so that structures may hold each other in any order
        # (a type that holds itself through another).
        if d.get('struct'):
            self.line()
            for s in d.get('struct', []):
                self.line(f'struct {s["name"]};')
        for s in structs:
            self.line()
            self.struct(s, None, scope, '', where)
        if errors:
            self.errors(errors, scope, where)
        for svc in d.get('service', []):
            self.line()
            self.service(svc, '', where)
        self.line()
        self.line(f'}}  // namespace {self.namespace}')
        return '\n'.join(self.out) + '\n'

    def source(self, header_include):
        d = self.data
        out = [f'// Generated from {d["source"]}: edit that schema, not this file.', '',
               f'#include "{header_include}"', '', f'namespace {self.namespace} {{']
        for svc in d.get('service', []):
            if svc.get('types_only'):
                continue
            cls = f'{svc["name"]}Svc'
            out += ['', f'std::shared_ptr<const ::Sorn::Provider::AsyncApiInterface> '
                    f'{cls}::BindService(',
                    '    const std::shared_ptr<AsyncServiceInterface>& implementation,',
                    '    ::Sorn::L10n::LocalizerPtr localizer) {',
                    f'  return ::Sorn::Binding::BindService<{cls}>(implementation, '
                    'std::move(localizer));', '}']
        out += ['', f'}}  // namespace {self.namespace}', '']
        return '\n'.join(out)


def is_error(struct):
    return bool(struct.get('error')) or 'extends' in struct


def bound_only(data):
    """The schema without the structures it declares for the metadata files
    only (`metadata_only = true`): hand-written code binds those."""
    def keep(structs):
        return [s for s in structs if not s.get('metadata_only')]
    data['struct'] = keep(data.get('struct', []))
    for svc in data.get('service', []):
        svc['struct'] = keep(svc.get('struct', []))
    return data


# The project's format, which the generated code follows like the written.
FORMAT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                      '.clang-format')


def formatted(text, name):
    """`text` as clang-format writes it with the project's format (`name`
    tells it the language)."""
    try:
        run = subprocess.run(['clang-format', f'--style=file:{FORMAT}',
                              f'--assume-filename={name}'],
                             input=text, capture_output=True, text=True, check=False)
    except OSError as e:
        raise SchemaError(f'clang-format: {e} (scripts/install-deps.sh installs it)')
    if run.returncode != 0:
        raise SchemaError(f'clang-format failed on {name}: {run.stderr.strip()}')
    return run.stdout


def write_if_changed(path, text):
    try:
        with open(path, encoding='utf-8') as f:
            if f.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(path) or '.', exist_ok=True)
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)


def main(argv):
    args = argv[1:]
    root = None
    lookup = []
    if '--root' in args:
        i = args.index('--root')
        root = args[i + 1]
        del args[i:i + 2]
    if '--lookup' in args:
        i = args.index('--lookup')
        lookup = args[i + 1:]
        del args[i:]
    if len(args) != 3:
        print(__doc__.split('\n\n')[1], file=sys.stderr)
        return 2
    schema_path, header_path, source_path = args
    try:
        data = bound_only(load(schema_path, root))
        if data.get('metadata_only'):
            raise SchemaError(f'{schema_path}: the schema is for the metadata files only')
        types = Resolver([data])
        for other in lookup:
            if os.path.abspath(other) != os.path.abspath(schema_path):
                types.add(bound_only(load(other, root)))
        schema = Schema(data['source'], data, types)
        header = schema.header()
        include = os.path.splitext(data['source'])[0] + '.h'
        source = schema.source(include)
        header = formatted(header, include)
        source = formatted(source, os.path.splitext(data['source'])[0] + '.cpp')
    except SchemaError as e:
        print(f'bindgen: {e}', file=sys.stderr)
        return 1
    except (KeyError, TypeError, AttributeError, IndexError) as e:
        print(f'bindgen: {schema_path}: malformed schema ({type(e).__name__}: {e})',
              file=sys.stderr)
        return 1
    write_if_changed(header_path, header)
    write_if_changed(source_path, source)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
