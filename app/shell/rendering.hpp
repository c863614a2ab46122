#pragma once

#include <filesystem>

namespace qv::shell {

// Whether GL here can be a GPU's: a render node exists and software GL is not forced. Without one,
// GL is the software rasteriser, and composited pages cost the web process far more memory and
// paint time than pages painted plainly on the CPU.
bool gpu_rendering_available(const std::filesystem::path& dri = "/dev/dri", const char* force_software = nullptr);

// The same, for this process's environment.
bool gpu_rendering_available_here();

}  // namespace qv::shell
