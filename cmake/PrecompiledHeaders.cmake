# Headers that nearly every unit of a target includes, parsed once per target instead of once per
# unit. A unit still includes what it uses, so the build works the same without them.
set(QV_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring> <expected> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <optional> <sstream> <string> <string_view> <thread>
  <tuple> <utility> <vector>)
set(QV_PCH_COMMON ${QV_PCH_STD} <nlohmann/json.hpp> <fmt/format.h>)

function(qv_precompile_headers target)
  if(QV_NO_PCH)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${QV_PCH_COMMON} ${ARGN})
  # GCC 12 reports its own inlined std::string copies as writes past the short-string buffer once
  # <string> comes from a precompiled header, where the system-header exemption no longer covers
  # them (its known false positives; the same units compile clean without the header). Builds
  # without precompiled headers, and later compilers, keep both checks.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
  endif()
endfunction()
