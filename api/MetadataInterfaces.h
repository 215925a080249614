#pragma once

// The metadata interfaces of the API: the CLI, metamodel and authentication
// containers, each fed from the two metadata files of the package and turned
// into its services. Start-up only, on the API thread.

#include <string>
#include <vector>

#include "sorn/core/provider/AsyncApiInterface.h"

// Appends the fifteen metadata interfaces to `interfaces`: CLI (2), metamodel
// (9), authentication (4). A file that fails to load is logged and left out
// of its container; the services are bound all the same.
void AppendMetadataInterfaces(std::vector<Sorn::Provider::AsyncApiInterfacePtr>& interfaces);

// Loads the two metadata files into each kind of container, as start-up
// does, and returns the text of every failure ("Error loading CLI pylo from
// ...: ..."); empty when both files load. Any thread; logs nothing.
std::vector<std::string> CheckMetadataFiles();
