#pragma once

#include <list>
#include <memory>
#include <string>

#include "sorn/core/common/DateTime.h"
#include "stats_api/bindings/Package.h"
#include "stats_api/bindings/Snapshot.h"

namespace Com::Morvex::Stats::Provider {

// "com.morvex.stats.provider.result": the answer of one query execution or
// one stream sample. Shared as const once built; any thread may read it then.
struct Result : ::Sorn::Binding::Struct<Result> {
  std::string query;
  ::Sorn::DateTime timestamp;
  std::list<std::shared_ptr<const Snapshot>> snapshots;
  std::list<std::shared_ptr<const ::Com::Morvex::Sorn::Std::LocalizableMessage>> messages;

  static constexpr ::Sorn::Binding::StructDecl kDecl{kScope, "Result",
                                                     "The answer of one query execution."};
  static auto Fields() {
    using ::Sorn::Binding::Field;
    using R = Result;
    return std::tuple{Field{"query", &R::query, "The query's id."},
                      Field{"timestamp", &R::timestamp, "When it was read (ISO 8601, UTC)."},
                      Field{"snapshots", &R::snapshots, "One per selected resource."},
                      Field{"messages", &R::messages, "Remarks on the execution."}};
  }
};

}  // namespace Com::Morvex::Stats::Provider
