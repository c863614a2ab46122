#pragma once

#include <glib.h>

#include "shell/event_bus.hpp"

namespace qv::shell {

// The page's event function's arguments for one delivery, as a reference the caller releases:
// WebKit only reads them, so a floating one handed to it is never freed.
GVariant* event_arguments(const EventBus::Delivery& delivery);

}  // namespace qv::shell
