#pragma once

// Binding an API package: one declarative table per structure, enumeration,
// method and service; the compiler derives the rest (ids, message texts,
// definitions, readers, writers, input checks, dispatch, result conversion).
// Names are given once: the package, the service and class names in
// CamelCase; "com.morvex.toy.shelf.item", "::Com::Morvex::Toy::ShelfSvc::Item",
// "::Com::Morvex::Toy::ShelfSvc::AddMethod::Input" and the API method name
// "add" all come from the declarations below. Inside the Com::Morvex
// namespaces "Sorn" names Com::Morvex::Sorn: write ::Sorn:: there (the
// sketch below omits the leading "::" for brevity).
//
//   namespace Com::Morvex::Toy {
//   struct ShelfSvc {
//     static constexpr Sorn::Binding::ServiceDecl kDecl{"com.morvex.toy", "Shelf", "Doc."};
//
//     // An enumeration: names in code order, "_UNKNOWN" last; a code the
//     // code names is looked up by its name while compiling, never indexed
//     // by hand.
//     struct Color : Sorn::Binding::Enum<Color> {
//       static constexpr std::string_view kNames[] = {"RED", "GREEN", "_UNKNOWN"};
//       enum Code : std::int32_t { GREEN = Sorn::Binding::CodeOf(kNames, "GREEN") };
//       using Enum::Enum;
//     };
//
//     // A structure: unknown-field store first (the base), members in order,
//     // and the table: API name, member, documentation, optional rule
//     // (Sorn::Binding::UnionCase{tag, selecting texts} or IsOneOf{texts}).
//     struct Item : Sorn::Binding::Struct<Item> {
//       std::string name;
//       std::optional<long long> count;
//       static constexpr Sorn::Binding::StructDecl kDecl{ShelfSvc::kDecl.GetScope(), "Item",
//       "Doc."}; static auto Fields() {
//         using Sorn::Binding::Field;
//         return std::tuple{Field{"name", &Item::name, "Doc."},
//                           Field{"count", &Item::count, "Doc."}};
//       }
//     };
//
//     // A method: its holder names it; Input is a structure like any other
//     // (its kDecl from kDecl.Input()), or Sorn::OperationInput when the
//     // method has no parameters. Result: shared_ptr<const S>,
//     // std::list<std::string>, Sorn::Void, ... Errors: the declared
//     // standard errors. `static constexpr bool kStreamed = true;` makes the
//     // member take a std::shared_ptr<Sorn::AsyncStreamResult<Result>>.
//     struct AddMethod {
//       static constexpr Sorn::Binding::MethodDecl kDecl{ShelfSvc::kDecl.GetScope(), "Add",
//       "Doc."}; struct Input : Sorn::Binding::Struct<Input> {
//         std::shared_ptr<const Item> item;
//         static constexpr Sorn::Binding::StructDecl kDecl = AddMethod::kDecl.Input();
//         static auto Fields() { return std::tuple{Sorn::Binding::Field{"item", &Input::item,
//         "Doc."}}; }
//       };
//       using Result = std::shared_ptr<const Item>;
//       using Errors = std::tuple<Com::Morvex::Sorn::Std::Errors::NotFound>;
//     };
//
//     // The implementation's interface: parameters in order, then the
//     // activation and the result holder.
//     class AsyncServiceInterface {
//      public:
//       virtual ~AsyncServiceInterface() = default;
//       virtual void Add(const std::shared_ptr<const Item>& item,
//                        const Sorn::Core::AsyncActivationPtr& activation,
//                        const Sorn::AsyncResult<AddMethod::Result>& result) = 0;
//     };
//
//     // The method table, in the interface's order.
//     static auto Methods() {
//       return std::tuple{Sorn::Binding::Bind<AddMethod>(&AsyncServiceInterface::Add)};
//     }
//   };
//   }  // namespace Com::Morvex::Toy
//
// Then Sorn::Binding::BindService<ShelfSvc>(implementation) gives the
// interface to register with the local provider; Item::GetDefinition(),
// Sorn::Binding::ToValue(item, value, messages) and FromValue(value, item,
// messages) convert one structure; Sorn::Data::ToErrorValue(NotFound()) and
// Sorn::Std::MakeError<NotFound>() make standard error values.
// The table is also what documentation and metadata are produced from:
// every declaration carries its doc string.

#include "sorn/binding/Method.h"
#include "sorn/binding/StdErrors.h"
#include "sorn/binding/detail/Adapters.h"
#include "sorn/binding/detail/Native.h"
#include "sorn/binding/detail/StdMessages.h"
