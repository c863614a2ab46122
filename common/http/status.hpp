#pragma once

#include <string>
#include <string_view>

namespace qv::http {

// The standard reason phrase of a status code ("Not Found"), empty for an unknown code.
std::string_view reason_phrase(int status);

// The code and its reason phrase as a status line shows them: "404 Not Found". An unknown code
// stands alone ("599").
std::string status_line(int status);

}  // namespace qv::http
