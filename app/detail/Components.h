#pragma once

// Every component of the process, one line each: what the configuration's
// parts, the settings reader, the checks of the start and of `pylo
// --check-config`, the port and descriptor checks, main's list of doors and
// the scrape all walk (collector/road/Component.h says what a descriptor
// gives). A new component is its folder, its line here and its CMake floor.
//
// The order is the one the start reads the components' keys in, checks
// their ports in (a clash names the later key with the earlier's) and
// opens them in; a component that reads the others (the admin port) is
// made and opened after them all, whatever its line.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <type_traits>

#include "admin/AdminDoor.h"
#include "admin/AdminSettings.h"
#include "api/ApiComponent.h"
#include "collector/road/Component.h"
#include "collector/road/UdpComponent.h"
#include "forward/ForwardComponent.h"
#include "jaeger_http/JaegerHttpComponent.h"
#include "otlp/OtlpComponent.h"
#include "otlp_grpc/GrpcComponent.h"
#include "sampling/SamplingComponent.h"
#include "zipkin/ZipkinComponent.h"

// The admin port reads every other component's states and sources, and
// the API's and the UDP door's for /health's summary: made in Startup.cpp,
// where they are all known.
std::unique_ptr<Door> MakeAdminDoor(const Admin::Settings& settings, Assembly& assembly);

inline constexpr Component<Admin::Settings> kAdminComponent{
    .part = &Admin::kPart,
    .read = &Admin::ReadSettings,
    .make = &MakeAdminDoor,
    .declared = &Admin::AdminDoor::Declared,
    .ports = [](const Admin::Settings& settings, const Road::Settings&,
                ComponentPorts& ports) { Admin::AdminDoor::AddPorts(settings, ports); },
    .caps = [](const Admin::Settings& settings, std::uint64_t,
               ConnectionCaps& caps) { Admin::AdminDoor::AddCaps(settings, caps); },
    .afterOthers = true,
    .doors =
        [](DoorEntries& doors) {
          doors.push_back({"TCP",
                           &DeclaredKey<Admin::kKeys, "/admin/port">(),
                           {},
                           "admin: /health and /metrics"});
        },
};

inline constexpr auto kComponents = std::tie(Udp::kComponent,         //
                                             Api::kComponent,         //
                                             kAdminComponent,         //
                                             Otlp::kComponent,        //
                                             OtlpGrpc::kComponent,    //
                                             Sampling::kComponent,    //
                                             JaegerHttp::kComponent,  //
                                             Zipkin::kComponent,      //
                                             Forward::kComponent);

// Calls f(descriptor, index) for each component, in the list's order.
template <typename F>
constexpr void ForEachComponent(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::get<I>(kComponents), std::integral_constant<std::size_t, I>{}), ...);
  }
  (std::make_index_sequence<std::tuple_size_v<decltype(kComponents)>>{});
}

// Every component's settings, typed, in the list's order.
using ComponentSettings = decltype([]<std::size_t... I>(std::index_sequence<I...>) {
  return std::tuple<
      typename std::remove_cvref_t<decltype(std::get<I>(kComponents))>::Settings...>{};
}(std::make_index_sequence<std::tuple_size_v<decltype(kComponents)>>{}));

// The place of a descriptor in the list.
template <const auto& kDescriptor>
consteval std::size_t ComponentIndex() {
  std::size_t found = SIZE_MAX;
  ForEachComponent([&](const auto& component, auto index) {
    if (static_cast<const void*>(&component) == static_cast<const void*>(&kDescriptor)) {
      found = index;
    }
  });
  if (found == SIZE_MAX) throw "not a component of the list";
  return found;
}

// Calls f(descriptor, its settings) for each component in the order they are
// made, opened, started and stopped: the list's, those that read the others
// last.
template <typename F>
void ForEachInOpenOrder(const ComponentSettings& settings, F&& f) {
  for (const bool afterOthers : {false, true}) {
    ForEachComponent([&](const auto& component, auto index) {
      if (component.afterOthers == afterOthers) {
        f(component, std::get<decltype(index)::value>(settings));
      }
    });
  }
}
