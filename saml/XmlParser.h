// XML text to the document model, over expat. Names reach the tree as
// written (no namespace processing). In secure mode the parse refuses any
// document type declaration (so no entity is ever declared, expanded or
// loaded) and the handler enforces its limits on text bytes, nodes, nesting
// depth and attributes per element. A parser and its handler serve one
// thread at a time and may parse many documents one after the other.
#pragma once

#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>
#include <cstdint>
#include <string>

#include "saml/Exceptions.h"
#include "saml/detail/Dom.h"
#include "saml/detail/Streams.h"

namespace Saml::Xml {

// Nesting is capped far below anything that could strain a stack; a SAML
// token is a handful of levels deep. A handler's depth limit never exceeds it.
constexpr int64_t kMaxNestingDepth = 64;
// Attributes on one element, in secure mode.
constexpr int64_t kMaxAttributesPerElement = 256;

class XMLParseException : public Exception {
 public:
  XMLParseException(std::string message, int32_t line)
      : Exception(std::move(message)), line_(line) {}
  int32_t GetLine() const { return line_; }

 private:
  int32_t line_;
};

// Raised inside a parse by the handler's limits; the parse then fails with
// XMLParseException "parsing aborted".
class ParsingAbortedException : public Exception {
 public:
  ParsingAbortedException() : Exception("") {}
};

// Receives expat's events.
class XMLHandler : public boost::intrusive_ref_counter<XMLHandler, boost::thread_safe_counter> {
 public:
  virtual ~XMLHandler() = default;
  virtual void ProcessingInstruction(const char* target, const char* data) = 0;
  virtual void StartElement(const char* name, uint32_t line, uint32_t column,
                            const char** attributes) = 0;
  virtual void EndElement(const char* name) = 0;
  virtual void StartCData() = 0;
  virtual void EndCData() = 0;
  virtual void Comment(const char* text) = 0;
  virtual void Characters(const char* data, int32_t length) = 0;
  virtual void XmlDeclaration(const char* version, const char* encoding) = 0;
  void StartDocument(NodePtr& document) { StartDocument(false, document); }
  virtual void StartDocument(bool secure, NodePtr& document) = 0;
  virtual void EndDocument() = 0;
};

class XMLParser : public boost::intrusive_ref_counter<XMLParser, boost::thread_safe_counter> {
 public:
  virtual ~XMLParser() = default;
  // On success document refers to the new Document; on failure
  // (XMLParseException) it is unchanged. Outside input must use secure mode.
  void Parse(Reader& reader, NodePtr& document) { Parse(reader, false, document); }
  void Parse(const std::string& text, NodePtr& document) { Parse(text, false, document); }
  virtual void Parse(Reader& reader, bool secure, NodePtr& document) = 0;
  virtual void Parse(const std::string& text, bool secure, NodePtr& document) = 0;
  virtual void SetHandler(XMLHandler* handler) = 0;
  virtual XMLHandler* GetHandler() const = 0;
};

// Both results have a count of zero until taken into intrusive pointers.
XMLHandler* CreateXMLDocHandler(int64_t maxTextBytes, int64_t maxNodes, int64_t maxDepth);
XMLParser* CreateXMLParser(XMLHandler* handler);

}  // namespace Saml::Xml
