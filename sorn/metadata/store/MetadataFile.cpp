/*
 * Loads one metadata file on first demand and keeps the document and its fingerprint for the
 * callers that follow.
 */
#include "sorn/metadata/store/MetadataFile.h"

#include <utility>

namespace Sorn::Provider::Metadata {

MetadataFile::MetadataFile(std::string path) : path_(std::move(path)) {}

MetadataFile::~MetadataFile() = default;

bool MetadataFile::Parsed() {
  if (tried_) return document_ != nullptr;
  // Set before the attempt, so a failure is remembered as well and later calls answer false
  // without touching the file.
  tried_ = true;
  std::string bytes;
  if (ReadSourceFile(path_, bytes) != FileRead::kRead) return false;
  auto document = std::make_unique<JsonDocument>();
  // These messages are dropped: the caller loads the file again and reports for itself.
  BaseMessageList messages;
  if (!ParseDocument(bytes, *document, messages) || document->HasParseError()) return false;
  fingerprint_ = Fingerprint(bytes);
  document_ = std::move(document);
  return true;
}

}  // namespace Sorn::Provider::Metadata
