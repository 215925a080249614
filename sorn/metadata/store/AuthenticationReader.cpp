/*
 * Turns a parsed JSON document into one tree per component: packages, the services in them and the
 * operations in those, each level with its list of shared scheme records. The JSON lists the
 * levels side by side under dotted names, so the tree is built from the leaves up: operations wait
 * under their service id, services under their package id, and the level above takes what waits
 * under its own id. This fixes the read order in ReadComponent. What still waits after a level is
 * read gets a parent without schemes. The handler sees a component only once all of it has been
 * read.
 */
#include "sorn/metadata/store/AuthenticationReader.h"

#include <list>
#include <map>
#include <utility>

#include "sorn/metadata/store/Messages.h"

namespace Sorn::Provider::Metadata::Authentication {
namespace {

namespace Types = ::Com::Morvex::Sorn::Metadata::Authentication;
using SchemeType = Types::AuthenticationInfoEnumerations::SchemeType;
using SchemeList = std::list<std::shared_ptr<const Types::AuthenticationInfo>>;
using SchemeMap = std::map<std::string, std::shared_ptr<const Types::AuthenticationInfo>>;
using PendingOperations =
    std::multimap<std::string, std::pair<std::string, std::shared_ptr<const Types::OperationInfo>>>;
using PendingServices =
    std::multimap<std::string, std::pair<std::string, std::shared_ptr<const Types::ServiceInfo>>>;

// An optional object member: absent leaves the missing-field message and is
// read as nothing (true, null); a value of another kind is the fault.
bool OptionalObject(const JsonValue& object, const char* name, const JsonValue*& out,
                    BaseMessageList& messages) {
  out = FindRequiredMember(object, name, messages);
  if (out != nullptr && !out->IsObject()) return InvalidField(name, messages);
  return true;
}

bool ReadAuthenticationInfo(const std::string& name, const JsonValue& value,
                            std::shared_ptr<const Types::AuthenticationInfo>& out,
                            BaseMessageList& messages) {
  // The entry as a whole is at fault here, so the message carries the scheme's own name; the
  // checks below name the member inside it.
  if (!value.IsObject()) return InvalidField(name, messages);
  auto info = std::make_shared<Types::AuthenticationInfo>();
  if (!ReadRequiredString(value, "authenticationScheme", info->scheme, messages)) return false;
  const JsonValue* type = FindRequiredMember(value, "type", messages);
  // FindRequiredMember has already left the message, so none is added here.
  if (type == nullptr) return false;
  if (!type->IsString()) return InvalidField("type", messages);
  // Case is folded before the comparison: "session_aware" and "SessionAware" both end up as
  // SESSION_AWARE.
  const std::string text = UpperCase(Text(*type));
  if (text == "SESSIONLESS") {
    info->scheme_type = SchemeType(SchemeType::SESSIONLESS);
  } else if (text == "SESSION_AWARE" || text == "SESSIONAWARE") {
    info->scheme_type = SchemeType(SchemeType::SESSION_AWARE);
    std::string manager;
    // Only a session-aware scheme must name a session manager; in a sessionless entry the member
    // is not looked at and session_manager stays unset.
    if (!ReadRequiredString(value, "sessionManager", manager, messages)) return false;
    info->session_manager = std::move(manager);
  } else {
    messages.push_back(MakeMetadataMessage(MessageIds::kJsonInvalidEnumValue, "type"));
    return false;
  }
  // `out` is set only here, so a refused entry leaves the caller's pointer null.
  out = std::move(info);
  return true;
}

bool ReadSchemes(const JsonValue& component, SchemeMap& schemes, BaseMessageList& messages) {
  const JsonValue* object = nullptr;
  if (!OptionalObject(component, "schemes", object, messages)) return false;
  // Without "schemes" the map stays empty, and a scheme name used later in the component is then
  // reported as unknown.
  if (object == nullptr) return true;
  for (auto it = object->MemberBegin(); it != object->MemberEnd(); ++it) {
    const std::string name = Text(it->name);
    std::shared_ptr<const Types::AuthenticationInfo> info;
    if (!ReadAuthenticationInfo(name, it->value, info, messages)) return false;
    // A name that comes up again replaces the earlier record. That is harmless to the lists, which
    // are resolved only after the whole map is filled.
    schemes[name] = std::move(info);
  }
  return true;
}

bool ReadSchemeList(const JsonValue& value, const char* enclosing, const SchemeMap& schemes,
                    SchemeList& out, BaseMessageList& messages) {
  // Faults of shape are reported under the enclosing member's name, such as "operations", not
  // under the id whose list is wrong; an unknown scheme is reported by its own name.
  if (!value.IsArray()) return InvalidField(enclosing, messages);
  for (const JsonValue& element : value.GetArray()) {
    if (!element.IsString()) return InvalidField(enclosing, messages);
    const std::string name = Text(element);
    const auto it = schemes.find(name);
    if (it == schemes.end()) {
      messages.push_back(MakeMetadataMessage(MessageIds::kAuthenticationUnknownSchemaName, name));
      return false;
    }
    // The list shares the record in the map instead of copying it, and keeps the order and any
    // repeats of the JSON array. An empty array gives an empty list.
    out.push_back(it->second);
  }
  return true;
}

// The operations filed under `serviceId`, in their order, keyed by
// operation id; of a repeated id the first stays.
std::map<std::string, std::shared_ptr<const Types::OperationInfo>> TakeOperations(
    PendingOperations& pending, const std::string& serviceId) {
  std::map<std::string, std::shared_ptr<const Types::OperationInfo>> operations;
  // Entries with equal keys keep their insertion order in a multimap, so emplace meets the
  // earliest one first and ignores later ones with the same operation id.
  const auto [first, last] = pending.equal_range(serviceId);
  for (auto it = first; it != last; ++it) operations.emplace(it->second.first, it->second.second);
  // Taking must also remove: what is left in `pending` is how the callers recognise ids that were
  // never declared.
  pending.erase(first, last);
  return operations;
}

std::map<std::string, std::shared_ptr<const Types::ServiceInfo>> TakeServices(
    PendingServices& pending, const std::string& packageId) {
  std::map<std::string, std::shared_ptr<const Types::ServiceInfo>> services;
  const auto [first, last] = pending.equal_range(packageId);
  // The result is keyed by the full service id, not by its last part. Of a service declared twice
  // the first entry stays, which is also the one that received the operations.
  for (auto it = first; it != last; ++it) services.emplace(it->second.first, it->second.second);
  pending.erase(first, last);
  return services;
}

bool ReadOperations(const JsonValue& component, const SchemeMap& schemes,
                    PendingOperations& pending, BaseMessageList& messages) {
  const JsonValue* object = nullptr;
  if (!OptionalObject(component, "operations", object, messages)) return false;
  if (object == nullptr) return true;
  for (auto it = object->MemberBegin(); it != object->MemberEnd(); ++it) {
    auto info = std::make_shared<Types::OperationInfo>();
    if (!ReadSchemeList(it->value, "operations", schemes, info->schemes, messages)) return false;
    const std::string key = Text(it->name);
    // The last dot parts service from operation: "com.x.files.get" is filed under "com.x.files" as
    // operation "get". A key that leaves either side empty has no place in the tree and ends the
    // read.
    auto [serviceId, operationId] = SplitAtLastDot(key);
    if (serviceId.empty() || operationId.empty()) {
      messages.push_back(MakeMetadataMessage(MessageIds::kAuthenticationInvalidOperationId, key));
      return false;
    }
    pending.emplace(std::move(serviceId), std::pair{std::move(operationId), std::move(info)});
  }
  return true;
}

bool AddService(const std::string& serviceId, SchemeList schemes, PendingOperations& operations,
                PendingServices& services, BaseMessageList& messages) {
  auto info = std::make_shared<Types::ServiceInfo>();
  info->schemes = std::move(schemes);
  // Declared and undeclared services both pass through here, so each takes its operations exactly
  // when it is made. A second entry with the same id finds none left.
  info->operations = TakeOperations(operations, serviceId);
  // The same split one level up: "com.x.files" goes to package "com.x", still under its full id.
  // An id that gives no package part is refused, which also catches undeclared services derived
  // from operation ids.
  const auto [packageId, name] = SplitAtLastDot(serviceId);
  if (packageId.empty() || name.empty()) {
    messages.push_back(MakeMetadataMessage(MessageIds::kAuthenticationInvalidServiceId, serviceId));
    return false;
  }
  services.emplace(packageId, std::pair{serviceId, std::move(info)});
  return true;
}

bool ReadServices(const JsonValue& component, const SchemeMap& schemes,
                  PendingOperations& operations, PendingServices& services,
                  BaseMessageList& messages) {
  const JsonValue* object = nullptr;
  if (!OptionalObject(component, "services", object, messages)) return false;
  if (object == nullptr) return true;
  for (auto it = object->MemberBegin(); it != object->MemberEnd(); ++it) {
    SchemeList list;
    if (!ReadSchemeList(it->value, "services", schemes, list, messages)) return false;
    if (!AddService(Text(it->name), std::move(list), operations, services, messages)) return false;
  }
  return true;
}

// Operations whose service "services" does not declare make a service
// without schemes, smallest service id first.
bool AddUndeclaredServices(PendingOperations& operations, PendingServices& services,
                           BaseMessageList& messages) {
  while (!operations.empty()) {
    // This must be a copy. AddService erases the entries that own the key and goes on using the id
    // afterwards. Each round removes at least one operation, so the loop ends.
    const std::string serviceId = operations.begin()->first;
    if (!AddService(serviceId, {}, operations, services, messages)) return false;
  }
  return true;
}

bool ReadPackages(const JsonValue& component, const SchemeMap& schemes, PendingServices& services,
                  std::map<std::string, std::shared_ptr<const Types::PackageInfo>>& packages,
                  BaseMessageList& messages) {
  const JsonValue* object = nullptr;
  if (!OptionalObject(component, "packages", object, messages)) return false;
  if (object == nullptr) return true;
  for (auto it = object->MemberBegin(); it != object->MemberEnd(); ++it) {
    auto info = std::make_shared<Types::PackageInfo>();
    if (!ReadSchemeList(it->value, "packages", schemes, info->schemes, messages)) return false;
    const std::string packageId = Text(it->name);
    // Needs every service, declared or not, to be filed already; one added after this point would
    // miss its declared package.
    info->services = TakeServices(services, packageId);
    packages[packageId] = std::move(info);
  }
  return true;
}

void AddUndeclaredPackages(
    PendingServices& services,
    std::map<std::string, std::shared_ptr<const Types::PackageInfo>>& packages) {
  while (!services.empty()) {
    const std::string packageId = services.begin()->first;
    auto info = std::make_shared<Types::PackageInfo>();
    info->services = TakeServices(services, packageId);
    // Replaces nothing: ReadPackages has drained the services of each declared package, so an id
    // still waiting here is not yet in `packages`. As above, the id is copied because the take
    // erases its key.
    packages[packageId] = std::move(info);
  }
}

bool ReadComponent(const JsonValue& component, const ComponentHandler& handler,
                   BaseMessageList& messages) {
  std::string name;
  if (!ReadRequiredString(component, "name", name, messages)) return false;
  SchemeMap schemes;
  PendingOperations operations;
  PendingServices services;
  auto info = std::make_shared<Types::ComponentInfo>();
  // The order carries the logic: schemes first, since the lists look names up in them; operations
  // before services, which take them; undeclared services before packages, which take both kinds.
  // The chain stops at the first failure, and the partly filled info is dropped without reaching
  // the handler.
  if (!ReadSchemes(component, schemes, messages) ||
      !ReadOperations(component, schemes, operations, messages) ||
      !ReadServices(component, schemes, operations, services, messages) ||
      !AddUndeclaredServices(operations, services, messages) ||
      !ReadPackages(component, schemes, services, info->packages, messages)) {
    return false;
  }
  AddUndeclaredPackages(services, info->packages);
  handler(name, info);
  return true;
}

}  // namespace

bool ReadMetadataDocument(const JsonDocument& document, const ComponentHandler& handler,
                          BaseMessageList& messages) {
  // Comes before the look at the content, because a document that failed to parse holds no usable
  // value.
  if (document.HasParseError()) {
    messages.push_back(MakeParseErrorMessage(
        MessageIds::kAuthenticationParseError,
        GetDefaultMessageTemplate(MessageIds::kAuthenticationParseError),
        static_cast<std::int32_t>(document.GetParseError()), document.GetErrorOffset()));
    return false;
  }
  if (!document.IsObject()) return InvalidField("authentication", messages);
  const JsonValue* block = FindRequiredMember(document, "authentication", messages);
  if (block == nullptr) return false;
  if (!block->IsObject()) return InvalidField("authentication", messages);
  // Both component blocks are read, whatever the first gave.
  bool ok = true;
  for (const char* name : {"product", "component"}) {
    const JsonValue* component = FindRequiredMember(*block, name, messages);
    // An absent block leaves its message but does not turn the answer false.
    if (component == nullptr) continue;
    if (!component->IsObject()) {
      ok = InvalidField(name, messages);
      continue;
    }
    // A failure is remembered, not returned. If "product" fails and "component" reads, the handler
    // has been called for the second and the answer is still false.
    if (!ReadComponent(*component, handler, messages)) ok = false;
  }
  return ok;
}

}  // namespace Sorn::Provider::Metadata::Authentication
