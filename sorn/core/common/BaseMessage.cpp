#include "sorn/core/common/BaseMessage.h"

namespace Sorn {

std::string BoundedMessageArgument(std::string text) {
  if (text.size() <= kMaxMessageArgumentBytes) return text;
  std::size_t keep = kMaxMessageArgumentBytes;
  // Back to the start of a character: half of one would make the answer no UTF-8.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xc0) == 0x80) --keep;
  text.resize(keep);
  text.append(kCutArgumentMark);
  return text;
}

BaseMessage MakeMessageFromDescriptors(std::string id, std::string_view tmpl,
                                       const Format::ArgDescriptor* args, std::size_t count) {
  std::error_code ignored;
  // Each argument's own text, as "{1}" would print it, whatever spec the
  // template applies to it.
  std::vector<std::string> texts;
  texts.reserve(count);
  // An argument that was cut goes into the text cut as well; the others keep
  // their descriptors, and with them the template's specs.
  std::vector<Format::ArgDescriptor> bounded(args, args + count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string full = FormatToString("{1}", &args[i], 1, ignored);
    const bool cut = full.size() > kMaxMessageArgumentBytes;
    texts.push_back(BoundedMessageArgument(std::move(full)));
    if (cut) bounded[i] = Format::MakeArg(texts.back());
  }
  // Without arguments the template is the text as it stands: nothing is
  // substituted, and placeholders and doubled braces stay as written.
  std::string text =
      count == 0 ? std::string(tmpl) : FormatToString(tmpl, bounded.data(), count, ignored);
  return BaseMessage(std::move(id), std::move(text), std::move(texts));
}

}  // namespace Sorn
