#pragma once

// Pages (ListPages) that write their own elements as JSON text, for lists
// whose elements have a fixed shape and are many: the writer copies each
// element's text instead of walking a value tree made for it. Next (the
// values) stays the meaning: the text of an element is exactly what the
// writer makes of the value Next would give for it, in either form.

#include <cstddef>
#include <string>
#include <string_view>

#include "sorn/core/data/DataValue.h"

namespace Sorn::Protocol::Json {

class JsonListPages : public Data::ListPages {
 public:
  // Appends the texts of the next page's elements to `out`, in the tagged
  // or the clean form, each but the first after a comma (as they stand in
  // the list); false once every page was given, with nothing appended.
  // Called by one writer at a time, on the writer's thread, instead of
  // Next. The writer hands the page's text on in one piece.
  virtual bool NextText(bool tagged, std::string& out) = 0;
};

// A JSON string of the bytes, escaped as the writer escapes (control bytes,
// the quote and the backslash; every other byte as it is), appended to out.
void AppendJsonString(std::string_view text, std::string& out);

}  // namespace Sorn::Protocol::Json
