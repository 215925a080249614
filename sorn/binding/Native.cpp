/*
 * Turns the package, service, structure and method names of the declaration tables into two kinds
 * of string. Ids are the dotted package plus snake_case names; texts are C++-style qualified names
 * that start with "::". The scope helpers choose between package level and service level, and the
 * public functions append the last name to that prefix.
 */
#include "sorn/binding/detail/Native.h"

#include <cctype>

namespace Sorn::Binding {
namespace {

// Puts "::" before each dotted part and capitalises its first letter: "com.morvex.sorn" gives
// "::Com::Morvex::Sorn". An empty package gives "::".
std::string CamelPackage(std::string_view package) {
  std::string out;
  std::size_t start = 0;
  while (start <= package.size()) {
    // After the last part find returns npos; clamping it to the size makes start size + 1, which
    // ends the loop.
    const std::size_t dot = std::min(package.find('.', start), package.size());
    const std::string_view part = package.substr(start, dot - start);
    out += "::";
    if (!part.empty()) {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));
      out.append(part.substr(1));
    }
    start = dot + 1;
  }
  return out;
}

}  // namespace

std::string ToSnakeCase(std::string_view camel) {
  // A nested scope is a dotted sub-service: "Service::Operation" ->
  // "service.operation".
  if (const auto colons = camel.find("::"); colons != std::string_view::npos) {
    // Each side is converted on its own, so trailing underscores go from every part:
    // "Namespace_::Get" gives "namespace.get".
    return ToSnakeCase(camel.substr(0, colons)) + "." + ToSnakeCase(camel.substr(colons + 2));
  }
  std::string out;
  for (std::size_t i = 0; i < camel.size(); ++i) {
    const auto c = static_cast<unsigned char>(camel[i]);
    if (std::isupper(c)) {
      // Every capital after the first character starts a word, so "NotFound" gives "not_found" but
      // "IOError" gives "i_o_error".
      if (i != 0) out += '_';
      out += static_cast<char>(std::tolower(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  // A trailing underscore keeps a C++ name clear of a clash ("Namespace_");
  // it is not part of the API name.
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

std::string PackageText(std::string_view package) { return CamelPackage(package); }

std::string ServiceId(const ServiceDecl& decl) {
  return std::string(decl.package) + "." + ToSnakeCase(decl.name);
}

std::string ServiceText(const Scope& scope) {
  return PackageText(scope.package) + "::" + std::string(scope.service) + "Svc";
}

namespace {

std::string ScopeText(const Scope& scope) {
  return scope.service.empty() ? PackageText(scope.package) : ServiceText(scope);
}

std::string ScopeId(const Scope& scope) {
  std::string id(scope.package);
  if (!scope.service.empty()) id += "." + ToSnakeCase(scope.service);
  return id;
}

}  // namespace

std::string StructId(const StructDecl& decl) {
  // All method inputs share this id, so it can't tell them apart; StructText still does, through
  // the method name.
  if (decl.isMethodInput) return "operation-input";
  return ScopeId(decl.scope) + "." + ToSnakeCase(decl.name);
}

std::string StructText(const StructDecl& decl) {
  if (decl.isMethodInput)
    return ScopeText(decl.scope) + "::" + std::string(decl.name) + "Method::Input";
  return ScopeText(decl.scope) + "::" + std::string(decl.name);
}

std::string MethodName(const MethodDecl& decl) { return ToSnakeCase(decl.name); }

std::string MethodText(const MethodDecl& decl) {
  return ScopeText(decl.scope) + "::" + std::string(decl.name);
}

}  // namespace Sorn::Binding
