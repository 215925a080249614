#pragma once

// A metadata file added to the containers of several areas, read and parsed
// once for all of them. The start adds each of the two files to the three
// areas; loaded area by area, each file was read and parsed three times
// (two passes each: the nesting check, then the document), which was most
// of the API's assembly. What an area keeps is what its own load keeps: the
// same document read by the area's reader, the fingerprint of the same
// bytes, the FILE source that a reload reads again. When the file cannot be
// read or is not a well-formed document, each area loads it on its own, so
// the error is that area's, word for word. One thread at a time.

#include <memory>
#include <string>

#include "sorn/metadata/store/Errors.h"
#include "sorn/metadata/store/detail/Json.h"
#include "sorn/metadata/store/detail/SourceStore.h"

namespace Sorn::Provider::Metadata {

class MetadataFile {
 public:
  explicit MetadataFile(std::string path);
  ~MetadataFile();

  // As AddFileSource(id, path, container) (SourceStore.h); the file is read
  // at the first call.
  template <typename Spec, typename Info>
  ErrorPtr AddTo(const std::string& id, SourceOperations<Spec, Info>& container) {
    if (!Parsed()) return AddFileSource(id, path_, container);
    return container.CreateFromDocument(id, {document_.get(), fingerprint_},
                                        FileSpec<Spec>(id, path_));
  }

 private:
  // Reads and parses the file once; true when it gave a document to share.
  bool Parsed();

  std::string path_;
  bool tried_ = false;
  std::unique_ptr<JsonDocument> document_;
  std::string fingerprint_;
};

}  // namespace Sorn::Provider::Metadata
