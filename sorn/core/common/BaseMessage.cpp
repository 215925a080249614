#include "sorn/core/common/BaseMessage.h"

namespace Sorn {

BaseMessage MakeMessageFromDescriptors(std::string id, std::string_view tmpl,
                                       const Format::ArgDescriptor* args, std::size_t count) {
  std::error_code ignored;
  // Without arguments the template is the text as it stands: nothing is
  // substituted, and placeholders and doubled braces stay as written.
  std::string text = count == 0 ? std::string(tmpl) : FormatToString(tmpl, args, count, ignored);
  // Each argument's own text, as "{1}" would print it, whatever spec the
  // template applies to it.
  std::vector<std::string> texts;
  texts.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    texts.push_back(FormatToString("{1}", &args[i], 1, ignored));
  }
  return BaseMessage(std::move(id), std::move(text), std::move(texts));
}

}  // namespace Sorn
