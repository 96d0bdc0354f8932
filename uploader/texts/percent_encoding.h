// The form's encoding of a value, which the masking of the password also looks for.
#pragma once

#include <string>
#include <string_view>

namespace gsm {

// Letters, digits and "-._~" stay; every other byte becomes %XX (upper-case hex).
std::string percentEncode(std::string_view text);

} // namespace gsm
