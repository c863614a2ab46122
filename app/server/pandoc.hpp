#pragma once

// The document converter the application installs for the daemon, in the override folder.
namespace qv::app {

// True when an entry named "pandoc" exists in the override folder (links followed, any type);
// false without a home folder or when it cannot be examined.
bool pandoc_is_installed();

}  // namespace qv::app
