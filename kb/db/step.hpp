#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace qv::kb::db {

// Runs one database step; an exception of it comes back as an error wrapped in `prefix`, so each
// step of a multi-statement change reports its own failure text.
template <class F>
Status step(std::string_view prefix, F&& f) {
    try {
        f();
        return {};
    } catch (const std::exception& e) {
        return fail_wrap(std::string(prefix), Error(e.what()));
    }
}

}  // namespace qv::kb::db
