#include "shell/event_arguments.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using qv::shell::event_arguments;

std::string member(GVariant* args, const char* name) {
    const gchar* text = nullptr;
    return g_variant_lookup(args, name, "&s", &text) ? std::string(text) : std::string("(missing)");
}

// Every event the page is sent passes through here; a reference nobody owned was one payload
// kept for good per event.
TEST(EventArguments, AreAReferenceTheCallerReleases) {
    GVariant* args = event_arguments({"publish:event", R"({"b":1,"a":"周"})", {3, 7}});
    EXPECT_FALSE(g_variant_is_floating(args));
    EXPECT_EQ(member(args, "event"), "publish:event");
    EXPECT_EQ(member(args, "payload"), R"({"b":1,"a":"周"})");
    EXPECT_EQ(member(args, "handlers"), "[3,7]");
    g_variant_unref(args);
}

}  // namespace
