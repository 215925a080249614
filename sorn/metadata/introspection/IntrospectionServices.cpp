/*
 * Describes a provider through three bound services, whose operations answer from that provider's
 * interface container. RegisterServices wires them up; afterwards an operation locks the weak
 * container pointer, looks up the interface when a service id is given, and completes its result
 * once, with a value or an error. The early returns keep to that single completion, because by
 * then the error has already been set.
 */
#include "sorn/metadata/introspection/IntrospectionServices.h"

#include "sorn/core/call/InterfaceIdentifier.h"
#include "sorn/core/provider/MethodChecks.h"
#include "sorn/core/provider/StdErrorNames.h"

namespace Sorn::Provider::Introspection {
namespace {

using ContainerPtr = std::shared_ptr<const AsyncApiInterfaceContainer>;

// The container while its provider lives; otherwise the result is completed
// with a field-less internal_server_error and null is returned.
template <typename Result>
ContainerPtr LockOrFail(const std::weak_ptr<const AsyncApiInterfaceContainer>& weak,
                        const Result& result) {
  // The strong pointer handed back keeps the container alive for the rest of the caller's
  // operation, even if the provider goes away meanwhile. On null the caller must return without
  // touching the result again.
  ContainerPtr container = weak.lock();
  if (!container) result.SetError(Data::ErrorValue::Create(StdErrors::kInternalServerError));
  return container;
}

// The interface registered under `id`; null, with the reason in messages.
AsyncApiInterfacePtr FindInterface(const AsyncApiInterfaceContainer& container,
                                   const std::string& id, BaseMessageList& messages) {
  AsyncApiInterfacePtr iface;
  // Failure is only reported through null and the messages here; the caller completes the result,
  // so it can fold this lookup into a wider check.
  if (!container.Find(Core::InterfaceIdentifier::Create(id), iface, messages)) return nullptr;
  return iface;
}

std::set<std::string> OperationNames(const AsyncApiInterface& iface) {
  // The set makes the answer sorted and free of duplicates, whatever order the definition lists
  // its methods in.
  std::set<std::string> names;
  for (const auto& method : iface.GetDefinition()->GetMethodIdentifiers()) {
    names.insert(method->GetName());
  }
  return names;
}

}  // namespace

std::shared_ptr<AsyncLocalProvider<>> RegisterServices(
    const std::shared_ptr<AsyncLocalProvider<>>& provider,
    const std::shared_ptr<AnswerCache>& answers) {
  // Held weakly because the services end up inside this same container: a shared pointer would
  // close a cycle from container to interface to implementation and back, and none of them would
  // be freed.
  const std::weak_ptr<const AsyncApiInterfaceContainer> container = provider->GetContainer();
  const auto add = [&](AsyncApiInterfacePtr iface) {
    if (answers) {
      // The inner lambda copies the weak pointer, since it outlives this function. It reads the
      // checksum when called rather than now, so interfaces added after this one still count.
      iface = KeepAnswers(std::move(iface), answers, [container] {
        const ContainerPtr held = container.lock();
        return held ? held->GetChecksum() : std::string();
      });
    }
    provider->AddInterface(std::move(iface));
  };
  add(Bindings::OperationSvc::BindService(
      std::make_shared<Impl::OperationSvc::AsyncServiceImpl>(container)));
  add(Bindings::ProviderSvc::BindService(
      std::make_shared<Impl::ProviderSvc::AsyncServiceImpl>(provider->GetName(), container)));
  add(Bindings::ServiceSvc::BindService(
      std::make_shared<Impl::ServiceSvc::AsyncServiceImpl>(container)));
  return provider;
}

namespace Impl {

void ProviderSvc::AsyncServiceImpl::Get(
    const Core::AsyncActivationPtr&,
    const AsyncResult<Bindings::ProviderSvc::GetMethod::Result>& result) {
  const ContainerPtr container = LockOrFail(container_, result);
  if (!container) return;
  auto info = std::make_shared<Bindings::ProviderSvc::Info>();
  info->id = id_;
  info->checksum = container->GetChecksum();
  result.SetResult(std::move(info));
}

void ServiceSvc::AsyncServiceImpl::List(
    const Core::AsyncActivationPtr&,
    const AsyncResult<Bindings::ServiceSvc::ListMethod::Result>& result) {
  const ContainerPtr container = LockOrFail(container_, result);
  if (!container) return;
  std::set<std::string> ids;
  // The introspection services sit in the same container, so their own ids are listed too.
  container->ForEach(
      [&ids](const AsyncApiInterfacePtr& iface) { ids.insert(iface->GetIdentifier()->GetName()); });
  result.SetResult(std::move(ids));
}

void ServiceSvc::AsyncServiceImpl::Get(
    const std::string& id, const Core::AsyncActivationPtr&,
    const AsyncResult<Bindings::ServiceSvc::GetMethod::Result>& result) {
  const ContainerPtr container = LockOrFail(container_, result);
  if (!container) return;
  BaseMessageList messages;
  const AsyncApiInterfacePtr iface = FindInterface(*container, id, messages);
  if (!iface) {
    result.SetError(MakeNotFoundError(messages));
    return;
  }
  auto info = std::make_shared<Bindings::ServiceSvc::Info>();
  info->operations = OperationNames(*iface);
  result.SetResult(std::move(info));
}

void OperationSvc::AsyncServiceImpl::List(
    const std::string& service_id, const Core::AsyncActivationPtr&,
    const AsyncResult<Bindings::OperationSvc::ListMethod::Result>& result) {
  const ContainerPtr container = LockOrFail(container_, result);
  if (!container) return;
  BaseMessageList messages;
  const AsyncApiInterfacePtr iface = FindInterface(*container, service_id, messages);
  // An unknown service is an error, not an empty set; an empty set means a known service without
  // methods.
  if (!iface) {
    result.SetError(MakeNotFoundError(messages));
    return;
  }
  result.SetResult(OperationNames(*iface));
}

void OperationSvc::AsyncServiceImpl::Get(
    const std::string& service_id, const std::string& operation_id, const Core::AsyncActivationPtr&,
    const AsyncResult<Bindings::OperationSvc::GetMethod::Result>& result) {
  const ContainerPtr container = LockOrFail(container_, result);
  if (!container) return;
  BaseMessageList messages;
  const AsyncApiInterfacePtr iface = FindInterface(*container, service_id, messages);
  AsyncApiMethodPtr method;
  // The order matters: the interface is tested before it is used, and the last test catches a
  // lookup that succeeds yet leaves the method null. An unknown service and an unknown operation
  // both end in not_found, told apart only by the messages.
  if (!iface || !iface->GetMethod(operation_id, method, messages) || !method) {
    result.SetError(MakeNotFoundError(messages));
    return;
  }
  auto info = std::make_shared<Bindings::OperationSvc::Info>();
  info->input_definition = method->GetInputDefinition();
  info->output_definition = method->GetOutputDefinition();
  // The method's own error definitions pass through AddStandardErrorDefinitions first, so the
  // answer can list more errors than the method declares.
  for (const auto& error : AddStandardErrorDefinitions(method->GetErrorDefinitions())) {
    info->error_definitions.push_back(error);
  }
  result.SetResult(std::move(info));
}

}  // namespace Impl

}  // namespace Sorn::Provider::Introspection
