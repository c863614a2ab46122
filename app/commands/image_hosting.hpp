#pragma once

namespace qv::app {

class CommandRegistry;

// The image-hosting settings the daemon keeps: read, replace, and a trial upload with unsaved ones.
void install_image_hosting_commands(CommandRegistry& registry);

}  // namespace qv::app
