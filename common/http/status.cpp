/*
 * Turns status codes and failed transfers into text. `reason_phrase` is a lookup table,
 * `status_line` builds on it, and `failure_text` picks a message for the user from the fields of
 * an `Error`, optionally naming the host parsed from the request's address.
 */
#include "http/status.hpp"

#include <fmt/format.h>

#include "http/client.hpp"
#include "http/url.hpp"

namespace qv::http {

// Any code not listed, including ones in known ranges such as 599, gives an empty view, which
// callers treat as "no phrase".
std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

// For example, 404 gives "404 Not Found", and 599, which has no phrase, gives just "599".
std::string status_line(int status) {
    std::string_view reason = reason_phrase(status);
    if (reason.empty()) return fmt::format("{}", status);
    return fmt::format("{} {}", status, reason);
}

// The checks run in a fixed order: the error kind first, then `refused`, then `cause`. A refused
// connection therefore wins over any cause, and only `ErrorKind::send` reaches the later checks.
std::string failure_text(const Error& error, std::string_view url) {
    std::string host;
    // When `url` is empty or does not parse as an absolute address, `host` stays empty and every
    // message below simply goes without it.
    if (auto parts = parse_url(url)) host = "（" + parts->host + "）";
    const std::string check = "，请检查网络连接";
    switch (error.kind) {
        case ErrorKind::cancelled:
            return "已取消";
        case ErrorKind::status:
            // With `fail_on_status`, `message` already holds the status line, so this reads for
            // example "服务器返回 HTTP 404 Not Found".
            return "服务器返回 HTTP " + error.message;
        case ErrorKind::too_large:
            return "服务器返回的内容超过大小上限";
        case ErrorKind::body:
            return "连接中途断开";
        case ErrorKind::timeout:
            switch (error.timeout) {
                case TimeoutKind::connect:
                    return "连接服务器超时" + host + check;
                case TimeoutKind::idle:
                    return "连接长时间无响应";
                // Total, head and `none` all land here, so each of them is reported as a wait for
                // the reply.
                default:
                    return "等待服务器响应超时" + host;
            }
        case ErrorKind::send:
            break;
    }
    // Checked before `cause`, so a refusal gets its own wording even when the cause is also
    // `connect`.
    if (error.refused) return "服务器拒绝连接" + host;
    switch (error.cause) {
        case FailureCause::resolve:
            return "无法解析服务器地址" + host + check;
        case FailureCause::connect:
            return "无法连接服务器" + host + check;
        case FailureCause::proxy:
            return "无法连接代理服务器" + check;
        case FailureCause::tls:
            return "与服务器建立安全连接失败" + host;
        case FailureCause::reset:
            // The `+ host` binds only to the second branch. A reset after the head is worded like
            // a body break and carries no host.
            return error.head_received ? "连接中途断开" : "服务器未作回复就断开了连接" + host;
        case FailureCause::other:
            break;
    }
    return "网络请求失败" + host;
}

}  // namespace qv::http
