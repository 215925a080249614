/*
 * Builds a document tree from XML text by feeding it to expat in chunks and turning expat's events
 * into nodes. The static callbacks that build nodes go through Call to the handler, which appends
 * each node to the innermost open one and keeps running totals for the secure-mode limits. The
 * handler enforces a limit by throwing; Call turns the exception into a stopped parser, and Parse
 * reports that as an XMLParseException. StartDocument must come before the events and EndDocument
 * after them, since the handler only borrows the tree that Parse holds.
 */
#include "saml/XmlParser.h"

#include <expat.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>

namespace Saml::Xml {

namespace {

constexpr int32_t kChunkSize = 10240;

class XMLDocHandlerImpl final : public XMLHandler {
 public:
  // A requested depth of 1000 becomes 64, while 10 stays 10; the other two limits are taken as
  // given.
  XMLDocHandlerImpl(int64_t maxTextBytes, int64_t maxNodes, int64_t maxDepth)
      : maxTextBytes_(maxTextBytes),
        maxNodes_(maxNodes),
        maxDepth_(std::min(maxDepth, kMaxNestingDepth)) {}

  void ProcessingInstruction(const char* target, const char* data) override {
    CountNode(static_cast<int64_t>(std::strlen(target) + std::strlen(data)));
    AddNode(CreateProcessingInstruction(target, data));
    // AddNode pushes a leaf too, so it passes the same depth check as an element; popping it at
    // once keeps it from becoming the parent of what follows.
    stack_.pop_back();
  }

  void StartElement(const char* name, uint32_t line, uint32_t column,
                    const char** attributes) override {
    CountNode(static_cast<int64_t>(std::strlen(name)));
    // The split is at the first colon: "ds:Signature" gives prefix "ds" and local name
    // "Signature".
    const char* colon = std::strchr(name, ':');
    ElementNode* element = colon != nullptr ? CreateElementAt(std::string(name, colon),
                                                              std::string(colon + 1), line, column)
                                            : CreateElementAt(std::string(), name, line, column);
    // Owns the element until AddNode: an attribute that exceeds a limit throws before the element
    // is in the tree.
    NodePtr hold(element);
    int64_t count = 0;
    // Expat passes names and values alternately, ended by a null name. In secure mode the 256th
    // attribute passes and the 257th aborts.
    for (const char** attribute = attributes; attribute[0] != nullptr; attribute += 2) {
      if (secure_ && ++count > kMaxAttributesPerElement) throw ParsingAbortedException();
      CountText(static_cast<int64_t>(std::strlen(attribute[0]) + std::strlen(attribute[1])));
      element->SetAttribute(attribute[0], attribute[1]);
    }
    AddNode(element);
  }

  // The name needs no check against the open node, because expat itself rejects a mismatched end
  // tag.
  void EndElement(const char*) override { stack_.pop_back(); }

  void StartCData() override {
    // The section costs one node and no bytes. It stays open until EndCData, so Characters puts
    // its text under it as a child.
    CountNode(0);
    AddNode(CreateCDataNode());
  }

  void EndCData() override { stack_.pop_back(); }

  void Comment(const char* text) override {
    CountNode(static_cast<int64_t>(std::strlen(text)));
    AddNode(CreateCommentNode(text));
    stack_.pop_back();
  }

  void Characters(const char* data, int32_t length) override {
    // Consecutive character data (split by expat around references or
    // buffer ends) collect in one text node.
    if (!stack_.empty()) {
      if (TextNode* text = AsText(stack_.back()->GetLastChild())) {
        // A continued run is charged for bytes only: "a&amp;b" arrives in three calls and costs
        // one node and three bytes.
        CountText(length);
        text->AppendText(data, length);
        return;
      }
    }
    CountNode(length);
    TextNode* text = CreateTextNode();
    NodePtr hold(text);
    text->AppendText(data, length);
    AddNode(text);
    stack_.pop_back();
  }

  void XmlDeclaration(const char* version, const char* encoding) override {
    CountText(static_cast<int64_t>(std::strlen(version) + std::strlen(encoding)));
    document_->SetVersion(version);
    document_->SetEncoding(encoding);
  }

  // Resets the totals, so one handler can serve many documents. The new tree is held by the
  // caller's pointer; document_ and stack_ are plain pointers into it and need it alive until
  // EndDocument.
  void StartDocument(bool secure, NodePtr& document) override {
    stack_.clear();
    secure_ = secure;
    document_ = CreateDocument();
    document.reset(document_);
    nodes_ = 0;
    textBytes_ = 0;
  }

  void EndDocument() override {
    stack_.clear();
    document_ = nullptr;
  }

 private:
  // The total runs over the whole document, and reaching the limit exactly still passes. Outside
  // secure mode it is counted but never refused.
  void CountText(int64_t bytes) {
    textBytes_ += bytes;
    if (secure_ && textBytes_ > maxTextBytes_) throw ParsingAbortedException();
  }

  void CountNode(int64_t bytes) {
    CountText(bytes);
    ++nodes_;
    if (secure_ && nodes_ > maxNodes_) throw ParsingAbortedException();
  }

  void AddNode(Node* node) {
    NodePtr hold(node);
    Node* parent = stack_.empty() ? static_cast<Node*>(document_) : stack_.back();
    parent->AppendChild(node);
    // The size is taken before the push: with a limit of 64, a node below 64 open ancestors passes
    // and one below 65 aborts.
    if (secure_ && static_cast<int64_t>(stack_.size()) > maxDepth_) {
      throw ParsingAbortedException();
    }
    stack_.push_back(node);
  }

  std::deque<Node*> stack_;  // open nodes, outermost first
  Document* document_ = nullptr;
  const int64_t maxTextBytes_;
  const int64_t maxNodes_;
  const int64_t maxDepth_;
  int64_t nodes_ = 0;
  int64_t textBytes_ = 0;
  bool secure_ = false;
};

class XMLParserImpl final : public virtual XMLParser {
 public:
  // handler_ takes its reference first, so when expat cannot be created the handler is still
  // released, although the destructor does not run.
  explicit XMLParserImpl(XMLHandler* handler)
      : handler_(handler), parser_(XML_ParserCreate_MM(nullptr, nullptr, nullptr)) {
    if (parser_ == nullptr) throw std::bad_alloc();
  }
  ~XMLParserImpl() override { XML_ParserFree(parser_); }

  void Parse(Reader& reader, bool secure, NodePtr& document) override;
  void Parse(const std::string& text, bool secure, NodePtr& document) override {
    StringReader reader(text);
    Parse(reader, secure, document);
  }
  void SetHandler(XMLHandler* handler) override { handler_.reset(handler); }
  XMLHandler* GetHandler() const override { return handler_.get(); }

 private:
  // Runs a handler operation; any exception stops the parse, which then
  // fails as "parsing aborted". Nothing reaches the handler after that.
  template <typename F>
  static void Call(void* userData, F&& operation) {
    // An exception must not unwind through expat's C frames, so it ends here. Expat may still
    // deliver some events after a stop; the stopped_ test drops them.
    auto* self = static_cast<XMLParserImpl*>(userData);
    if (self->stopped_) return;
    try {
      operation(*self->handler_);
    } catch (...) {
      self->Stop();
    }
  }

  void Stop() {
    stopped_ = true;
    // XML_FALSE makes the stop final instead of a suspension, so XML_Parse returns an error.
    XML_StopParser(parser_, XML_FALSE);
  }

  static void OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* self = static_cast<XMLParserImpl*>(data);
    const auto line = static_cast<uint32_t>(XML_GetCurrentLineNumber(self->parser_));
    const auto column = static_cast<uint32_t>(XML_GetCurrentColumnNumber(self->parser_));
    Call(data, [&](XMLHandler& h) { h.StartElement(name, line, column, attributes); });
  }
  static void OnEnd(void* data, const XML_Char* name) {
    Call(data, [&](XMLHandler& h) { h.EndElement(name); });
  }
  static void OnCharacters(void* data, const XML_Char* text, int length) {
    Call(data, [&](XMLHandler& h) { h.Characters(text, length); });
  }
  static void OnProcessingInstruction(void* data, const XML_Char* target, const XML_Char* pi) {
    Call(data, [&](XMLHandler& h) { h.ProcessingInstruction(target, pi); });
  }
  static void OnComment(void* data, const XML_Char* text) {
    Call(data, [&](XMLHandler& h) { h.Comment(text); });
  }
  static void OnStartCData(void* data) {
    Call(data, [&](XMLHandler& h) { h.StartCData(); });
  }
  static void OnEndCData(void* data) {
    Call(data, [&](XMLHandler& h) { h.EndCData(); });
  }
  static void OnXmlDeclaration(void* data, const XML_Char* version, const XML_Char* encoding, int) {
    // A declaration without an encoding arrives with a null pointer, which the handler's strlen
    // could not take.
    Call(data, [&](XMLHandler& h) {
      h.XmlDeclaration(version != nullptr ? version : "", encoding != nullptr ? encoding : "");
    });
  }
  static void OnEntityDeclaration(void* data, const XML_Char*, int, const XML_Char*, int,
                                  const XML_Char*, const XML_Char*, const XML_Char*,
                                  const XML_Char*) {
    // In secure mode OnStartDoctype stops the parse first; this is a second barrier should a
    // declaration still be reported.
    auto* self = static_cast<XMLParserImpl*>(data);
    if (self->secure_ && !self->stopped_) self->Stop();
  }
  // Outside input never needs a document type: refusing the declaration
  // itself keeps entities (internal, external or parameter) out altogether.
  static void OnStartDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* self = static_cast<XMLParserImpl*>(data);
    if (self->secure_ && !self->stopped_) self->Stop();
  }

  boost::intrusive_ptr<XMLHandler> handler_;
  XML_Parser parser_;
  bool secure_ = false;
  bool stopped_ = false;
};

void XMLParserImpl::Parse(Reader& reader, bool secure, NodePtr& document) {
  // The reset drops the callbacks and user data along with the old parse state, so all of them are
  // set again for each document.
  XML_ParserReset(parser_, nullptr);
  // The callbacks cast this pointer back to XMLParserImpl*, so it must be stored as exactly that
  // type; with the virtual base, an XMLParser* may be a different address.
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser_, OnCharacters);
  XML_SetProcessingInstructionHandler(parser_, OnProcessingInstruction);
  XML_SetCommentHandler(parser_, OnComment);
  XML_SetCdataSectionHandler(parser_, OnStartCData, OnEndCData);
  XML_SetEntityDeclHandler(parser_, OnEntityDeclaration);
  XML_SetXmlDeclHandler(parser_, OnXmlDeclaration);
  XML_SetStartDoctypeDeclHandler(parser_, OnStartDoctype);
  secure_ = secure;
  // Left set by an earlier failed parse, this flag would silence every handler call of the new
  // one.
  stopped_ = false;

  // The caller's pointer changes only after the whole text has parsed. The guard below is declared
  // later and so destroyed first: the handler drops its borrowed pointers while the tree still
  // exists.
  NodePtr result;
  handler_->StartDocument(secure, result);
  struct EndGuard {
    XMLHandler& handler;
    ~EndGuard() { handler.EndDocument(); }
  } guard{*handler_};

  char buffer[kChunkSize];
  while (true) {
    const int32_t count = reader.Read(buffer, kChunkSize);
    // Only a negative count means the end; zero just leads to another read. The empty final call
    // lets expat report a document that breaks off, such as one with an unclosed element.
    const bool final = count < 0;
    if (XML_Parse(parser_, buffer, final ? 0 : count, final ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK) {
      // An exceeded limit or any other handler exception also ends here, as expat's abort error;
      // its original type is lost.
      const XML_LChar* text = XML_ErrorString(XML_GetErrorCode(parser_));
      throw XMLParseException(text != nullptr ? text : "Unknown XML_Parse failure",
                              static_cast<int32_t>(XML_GetCurrentLineNumber(parser_)));
    }
    if (final) break;
  }
  document = std::move(result);
}

}  // namespace

XMLHandler* CreateXMLDocHandler(int64_t maxTextBytes, int64_t maxNodes, int64_t maxDepth) {
  return new XMLDocHandlerImpl(maxTextBytes, maxNodes, maxDepth);
}

XMLParser* CreateXMLParser(XMLHandler* handler) { return new XMLParserImpl(handler); }

}  // namespace Saml::Xml
