#pragma once

#include <string>
#include <string_view>

namespace qv::http {

struct Error;

// The standard reason phrase of a status code ("Not Found"), empty for an unknown code.
std::string_view reason_phrase(int status);

// The code and its reason phrase as a status line shows them: "404 Not Found". An unknown code
// stands alone ("599").
std::string status_line(int status);

// A failed transfer in the user's words, never the transfer library's English: "连接超时",
// "无法解析服务器地址（host），请检查网络连接" and the like, the host taken from `url` where it helps.
std::string failure_text(const Error& error, std::string_view url = {});

}  // namespace qv::http
