#pragma once

// The fifteen read-only metadata services over the three metadata
// containers: each area's implementations made over its one container and
// bound, in the order the provider registers them. The services only query:
// nothing here adds, drops or reloads a source, or opens a file.

#include <list>
#include <memory>

#include "sorn/core/provider/AsyncApiInterface.h"
#include "sorn/metadata/store/AuthenticationContainer.h"
#include "sorn/metadata/store/CliContainer.h"
#include "sorn/metadata/store/MetamodelContainer.h"

namespace Sorn::Provider::Metadata {

using InterfaceList = std::list<std::shared_ptr<const AsyncApiInterface>>;

namespace Cli {
// "cli.namespace", "cli.command".
InterfaceList CreateServices(const std::shared_ptr<MetadataContainer>& container);
}  // namespace Cli

namespace Metamodel {
// "metamodel." component, enumeration, package, resource.model, resource,
// service.hidden, service.operation, service, structure.
InterfaceList CreateServices(const std::shared_ptr<MetadataContainer>& container);
}  // namespace Metamodel

namespace Authentication {
// "authentication." component, package, service, service.operation.
InterfaceList CreateServices(const std::shared_ptr<MetadataContainer>& container);
}  // namespace Authentication

}  // namespace Sorn::Provider::Metadata
