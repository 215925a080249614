#pragma once

// The canonical text of a data definition: the bytes that the provider
// checksum digests for every input, output and error definition.
//
// The text is the concatenation, without separators, of the type name of
// each kind ("LONG", "STRING", ...), the element of optionals, lists and union
// cases, and for structures and errors the name and, when there are fields,
// "<" + each field name and its text in ascending name order + ">". A
// structure reference writes its target's name and is not followed, so
// recursive structures end. Restricted-string values, union tags and
// predicates play no part.
//
// The walk is iterative (a work stack of steps), so deep definitions do not
// deepen the native stack. Any thread; definitions are only read.

#include <ostream>
#include <string>

#include "sorn/core/common/BaseMessage.h"
#include "sorn/core/data/DataDefinition.h"
#include "sorn/core/data/Deque.h"

namespace Sorn::Data::RawDefinitionAdapter {

// What a step writes: the name of the structure field it belongs to (when
// it is a field; points into the parent's field map) and its definition.
struct SrcType {
  const std::string* fieldName = nullptr;
  DataDefinitionPtr definition;
};

using WorkStack = Deque<SrcType, std::ostream*>;

// Writes the canonical text of `definition` into `out`. `messages` is part of
// the common walk form; nothing is ever reported.
void Adapt(const DataDefinitionPtr& definition, std::ostream& out, Sorn::BaseMessageList& messages);

// The steps. Each writes its piece and pushes the steps that follow it.
void QueueDefinition(const SrcType& source, std::ostream* const& out, WorkStack& stack,
                     Sorn::BaseMessageList& messages);
void WriteField(const SrcType& source, std::ostream* const& out, WorkStack& stack,
                Sorn::BaseMessageList& messages);
void WriteTypeName(const SrcType& source, std::ostream* const& out, WorkStack& stack,
                   Sorn::BaseMessageList& messages);
void WriteOptional(const SrcType& source, std::ostream* const& out, WorkStack& stack,
                   Sorn::BaseMessageList& messages);
void WriteList(const SrcType& source, std::ostream* const& out, WorkStack& stack,
               Sorn::BaseMessageList& messages);
void WriteUnionCase(const SrcType& source, std::ostream* const& out, WorkStack& stack,
                    Sorn::BaseMessageList& messages);
void WriteStruct(const SrcType& source, std::ostream* const& out, WorkStack& stack,
                 Sorn::BaseMessageList& messages);
void WriteError(const SrcType& source, std::ostream* const& out, WorkStack& stack,
                Sorn::BaseMessageList& messages);
void WriteDynamicStructure(const SrcType& source, std::ostream* const& out, WorkStack& stack,
                           Sorn::BaseMessageList& messages);
void WriteAnyError(const SrcType& source, std::ostream* const& out, WorkStack& stack,
                   Sorn::BaseMessageList& messages);
void WriteStructRef(const SrcType& source, std::ostream* const& out, WorkStack& stack,
                    Sorn::BaseMessageList& messages);
void WriteClose(const SrcType& source, std::ostream* const& out, WorkStack& stack,
                Sorn::BaseMessageList& messages);

}  // namespace Sorn::Data::RawDefinitionAdapter
