/*
 * Describes a service in constexpr declarations and member tables, from which the binding converts
 * between wire values and typed C++ members. Each structure names itself in kDecl and lists its
 * members in Fields(); each method type joins a declaration with its input, its result and, where
 * it has some, its errors. Methods() then ties the method types to the virtual functions of the
 * interface that an implementation overrides. A member, its table entry and the parameter list of
 * the handler describe the same thing, so they have to change together.
 */
#pragma once

// A toy package bound with the same tables as the real ones: a shelf service
// with a structure of every member kind, a recursive structure, a method
// with a structure parameter, one without parameters, one without result and
// one streamed.

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "sorn/binding/Binding.h"

namespace Com::Morvex::Toy {

// Scope for structures that belong to the package itself; those nested in ShelfSvc take theirs
// from ShelfSvc::kDecl.
inline constexpr ::Sorn::Binding::Scope kScope{"com.morvex.toy", ""};

// A package-level structure that contains itself.
struct Node : ::Sorn::Binding::Struct<Node> {
  std::string label;
  ::Sorn::OptionalPtr<const Node> next;
  static constexpr ::Sorn::Binding::StructDecl kDecl{kScope, "Node", "A link of a chain."};
  // The table is a function because the class counts as complete inside a member function body, so
  // the member pointers and the field types made from them can be formed there.
  static auto Fields() {
    using ::Sorn::Binding::Field;
    // Node is still incomplete where next is declared, so the chain can hold its own type just
    // through a pointer.
    return std::tuple{Field{"label", &Node::label, "Its label."},
                      Field{"next", &Node::next, "The next link."}};
  }
};

// Nests everything that belongs to the service, so that the single template argument of
// BindService<ShelfSvc> reaches the declarations, the method types and the interface.
struct ShelfSvc {
  // Wire names are the joined, lower-cased form: package com.morvex.toy and name Shelf are
  // addressed as com.morvex.toy.shelf, and the nested Item as com.morvex.toy.shelf.item.
  static constexpr ::Sorn::Binding::ServiceDecl kDecl{"com.morvex.toy", "Shelf", "A toy shelf."};

  struct Color : ::Sorn::Binding::Enum<Color> {
    // The position of a name is its code: RED is 0, GREEN 1 and _UNKNOWN 2. Reordering the names
    // changes the codes that implementations build and compare.
    static constexpr std::string_view kNames[] = {"RED", "GREEN", "_UNKNOWN"};
    using Enum::Enum;
  };

  struct Tag : ::Sorn::Binding::Struct<Tag> {
    std::string name;
    static constexpr ::Sorn::Binding::StructDecl kDecl{ShelfSvc::kDecl.GetScope(), "Tag", "A tag."};
    static auto Fields() { return std::tuple{::Sorn::Binding::Field{"name", &Tag::name, "Name."}}; }
  };

  // The color names under which red_level may be set; GREEN is left out on purpose of the union
  // rule.
  static constexpr std::string_view kRedOnly[] = {"RED", "_UNKNOWN"};

  struct Item : ::Sorn::Binding::Struct<Item> {
    std::string name;
    // The initializers matter: without them a long long, double or bool member could hold an
    // indeterminate value until someone assigns it.
    long long count = 0;
    double weight = 0.0;
    bool fragile = false;
    ::Sorn::DateTime added;
    Color color;
    // An optional wrapper marks a field that may arrive unset, as note, spare, any and red_level
    // do in the test's default item.
    std::optional<std::string> note;
    std::list<std::shared_ptr<const Tag>> tags;
    std::map<std::string, long long> sizes;
    // The pointer type alone separates required from optional: main is a plain shared_ptr, while
    // spare, of the same Tag type, is an OptionalPtr.
    std::shared_ptr<const Tag> main;
    ::Sorn::OptionalPtr<const Tag> spare;
    ::Sorn::Data::DataValuePtr extra;
    std::optional<::Sorn::Data::DynamicStructure> any;
    // Its table entry finds the tag through the string "color", not through a member pointer, so
    // renaming that field means changing the string as well.
    std::optional<long long> red_level;

    static constexpr ::Sorn::Binding::StructDecl kDecl{ShelfSvc::kDecl.GetScope(), "Item",
                                                       "An item on the shelf."};
    static auto Fields() {
      using ::Sorn::Binding::Field;
      return std::tuple{Field{"name", &Item::name, "Name."},
                        Field{"count", &Item::count, "How many."},
                        Field{"weight", &Item::weight, "Weight."},
                        Field{"fragile", &Item::fragile, "Fragile."},
                        Field{"added", &Item::added, "When it came."},
                        Field{"color", &Item::color, "Its color."},
                        Field{"note", &Item::note, "A note."},
                        Field{"tags", &Item::tags, "Tags."},
                        Field{"sizes", &Item::sizes, "Sizes by name."},
                        Field{"main", &Item::main, "The main tag."},
                        Field{"spare", &Item::spare, "A spare tag."},
                        Field{"extra", &Item::extra, "Anything."},
                        Field{"any", &Item::any, "Any structure."},
                        Field{"red_level", &Item::red_level, "How red.",
                              ::Sorn::Binding::UnionCase{"color", kRedOnly}}};
    }
  };

  // Result of Add and also of each single step of Watch.
  struct Receipt : ::Sorn::Binding::Struct<Receipt> {
    std::string id;
    std::list<std::string> names;
    static constexpr ::Sorn::Binding::StructDecl kDecl{ShelfSvc::kDecl.GetScope(), "Receipt",
                                                       "What was stored."};
    static auto Fields() {
      using ::Sorn::Binding::Field;
      return std::tuple{Field{"id", &Receipt::id, "Id."},
                        Field{"names", &Receipt::names, "Names."}};
    }
  };

  // Errors bounds what callers can see: NotFound is passed on under its own name, while an error
  // outside the tuple, such as Unsupported, reaches them as an internal server error.
  struct AddMethod {
    static constexpr ::Sorn::Binding::MethodDecl kDecl{ShelfSvc::kDecl.GetScope(), "Add",
                                                       "Stores items."};
    struct Input : ::Sorn::Binding::Struct<Input> {
      std::list<std::shared_ptr<const Item>> items;
      std::optional<std::string> owner;
      // The declaration comes from the method, not from a name of its own; on the wire the input
      // is an "operation-input" structure.
      static constexpr ::Sorn::Binding::StructDecl kDecl = AddMethod::kDecl.Input();
      static auto Fields() {
        using ::Sorn::Binding::Field;
        // Same order as the parameters of AsyncServiceInterface::Add, which receives the members
        // one by one instead of the Input structure.
        return std::tuple{Field{"items", &Input::items, "Items."},
                          Field{"owner", &Input::owner, "Owner."}};
      }
    };
    using Result = std::shared_ptr<const Receipt>;
    using Errors = std::tuple<Com::Morvex::Sorn::Std::Errors::AlreadyExists,
                              Com::Morvex::Sorn::Std::Errors::NotFound>;
  };

  struct GetMethod {
    static constexpr ::Sorn::Binding::MethodDecl kDecl{ShelfSvc::kDecl.GetScope(), "Get",
                                                       "One item by name."};
    struct Input : ::Sorn::Binding::Struct<Input> {
      std::string name;
      static constexpr ::Sorn::Binding::StructDecl kDecl = GetMethod::kDecl.Input();
      static auto Fields() {
        return std::tuple{::Sorn::Binding::Field{"name", &Input::name, "Its name."}};
      }
    };
    using Result = std::shared_ptr<const Item>;
    using Errors = std::tuple<Com::Morvex::Sorn::Std::Errors::NotFound>;
  };

  // Without parameters the shared OperationInput takes the place of an own Input, and the handler
  // gets just the activation and the result holder.
  struct ListMethod {
    static constexpr ::Sorn::Binding::MethodDecl kDecl{ShelfSvc::kDecl.GetScope(), "List",
                                                       "Names on the shelf."};
    using Input = ::Sorn::OperationInput;
    using Result = std::list<std::string>;
  };

  struct ClearMethod {
    static constexpr ::Sorn::Binding::MethodDecl kDecl{ShelfSvc::kDecl.GetScope(), "Clear",
                                                       "Empties the shelf."};
    using Input = ::Sorn::OperationInput;
    using Result = ::Sorn::Void;
  };

  struct WatchMethod {
    static constexpr ::Sorn::Binding::MethodDecl kDecl{ShelfSvc::kDecl.GetScope(), "Watch",
                                                       "Reports every change."};
    struct Input : ::Sorn::Binding::Struct<Input> {
      long long limit = 0;
      static constexpr ::Sorn::Binding::StructDecl kDecl = WatchMethod::kDecl.Input();
      static auto Fields() {
        return std::tuple{::Sorn::Binding::Field{"limit", &Input::limit, "How many."}};
      }
    };
    using Result = std::shared_ptr<const Receipt>;
    // Switches the handler's last parameter from an AsyncResult to a shared AsyncStreamResult,
    // through which Result is delivered once per step.
    static constexpr bool kStreamed = true;
  };

  // Handlers return nothing and answer through the result holder, so an implementation may copy
  // the holder and complete it after the handler has returned.
  class AsyncServiceInterface {
   public:
    virtual ~AsyncServiceInterface() = default;
    virtual void Add(const std::list<std::shared_ptr<const Item>>& items,
                     const std::optional<std::string>& owner,
                     const ::Sorn::Core::AsyncActivationPtr& activation,
                     const ::Sorn::AsyncResult<AddMethod::Result>& result) = 0;
    virtual void Get(const std::string& name, const ::Sorn::Core::AsyncActivationPtr& activation,
                     const ::Sorn::AsyncResult<GetMethod::Result>& result) = 0;
    virtual void List(const ::Sorn::Core::AsyncActivationPtr& activation,
                      const ::Sorn::AsyncResult<ListMethod::Result>& result) = 0;
    virtual void Clear(const ::Sorn::Core::AsyncActivationPtr& activation,
                       const ::Sorn::AsyncResult<ClearMethod::Result>& result) = 0;
    virtual void Watch(
        const long long& limit, const ::Sorn::Core::AsyncActivationPtr& activation,
        const std::shared_ptr<::Sorn::AsyncStreamResult<WatchMethod::Result>>& result) = 0;
  };

  // A method type that is declared above but not listed here does not become part of the bound
  // service.
  static auto Methods() {
    using ::Sorn::Binding::Bind;
    return std::tuple{Bind<AddMethod>(&AsyncServiceInterface::Add),
                      Bind<GetMethod>(&AsyncServiceInterface::Get),
                      Bind<ListMethod>(&AsyncServiceInterface::List),
                      Bind<ClearMethod>(&AsyncServiceInterface::Clear),
                      Bind<WatchMethod>(&AsyncServiceInterface::Watch)};
  }
};

}  // namespace Com::Morvex::Toy
