#include "shell/event_arguments.hpp"

#include <nlohmann/json.hpp>

namespace qv::shell {

// Builds a string-valued dictionary of event name, payload text and handler ids, with the ids as a
// JSON array text.
GVariant* event_arguments(const EventBus::Delivery& delivery) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(delivery.event.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(delivery.payload.c_str()));
    g_variant_builder_add(&args, "{sv}", "handlers",
                          g_variant_new_string(nlohmann::json(delivery.handlers).dump().c_str()));
    // builder_end returns a floating variant; ref_sink turns it into a full reference owned by the
    // caller.
    return g_variant_ref_sink(g_variant_builder_end(&args));
}

}  // namespace qv::shell
