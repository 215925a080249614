#pragma once

#include <string>
#include <string_view>

// The built-in catalog of English message templates, one per framework
// message id. Constant data: callable from any thread.
namespace Sorn::L10n {

// The template of the first catalog entry whose id equals id exactly, else
// "Unknown message.".
std::string GetDefaultMessageTemplate(std::string_view id);

}  // namespace Sorn::L10n
