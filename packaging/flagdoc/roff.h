// Escaping for text placed in a manual page (groff man macros).
#pragma once

#include <string>
#include <string_view>

namespace flagdoc {

// Running text: backslashes escaped, and a line that would begin with "." or
// "'" (a request to groff) protected.
std::string roffText(std::string_view text);

// Something typed as is (a flag, a path, a value): also every "-" as a minus
// sign, so that the text copied from the rendered page works in a shell.
std::string roffLiteral(std::string_view text);

}  // namespace flagdoc
