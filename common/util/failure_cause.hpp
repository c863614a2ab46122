#pragma once

#include <string>

namespace qv {

// Whether a failed file operation meant to read or to write.
enum class FileAccess { read, write };

// The cause of a failed file operation in the user's words, from the system's error number:
// "磁盘空间不足" (a full disk or quota), "文件夹只读，无法写入" (a read-only disk), "没有写入权限"
// (a missing permission) and the like; "原因未知（错误码 N）" for a number it does not know.
// The system's own words belong in the log only.
std::string failure_cause(int error, FileAccess access = FileAccess::write);

}  // namespace qv
