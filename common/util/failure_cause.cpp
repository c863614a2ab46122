/*
 * Turns a system error number into a short cause for the user; only EROFS, EACCES and EPERM get
 * different words for reading and writing.
 */
#include "util/failure_cause.hpp"

#include <cerrno>

namespace qv {

std::string failure_cause(int error, FileAccess access) {
    const bool write = access == FileAccess::write;
    switch (error) {
        // Zero carries no error to name, so no number is shown.
        case 0:
            return "原因未知";
        case ENOSPC:
        case EDQUOT:
            return "磁盘空间不足";
        case EROFS:
            return write ? "文件夹只读，无法写入" : "文件夹只读";
        case EACCES:
        case EPERM:
            return write ? "没有写入权限" : "没有读取权限";
        case ENOENT:
            return "文件或文件夹不存在";
        case ENOTDIR:
            return "路径中有一项不是文件夹";
        case EISDIR:
            return "目标是一个文件夹";
        case EEXIST:
            return "同名文件已存在";
        case ENAMETOOLONG:
            return "文件名过长";
        case ELOOP:
            return "路径中的链接过多";
        case EFBIG:
            return "文件过大";
        case EMFILE:
        case ENFILE:
            return "打开的文件过多";
        case ENOMEM:
            return "系统内存不足";
        case EIO:
            return "磁盘读写出错";
        case EBUSY:
        case ETXTBSY:
            return "文件正被占用";
        default:
            break;
    }
    // Any other number is kept in the words, so the user's report still tells which error it was.
    return "原因未知（错误码 " + std::to_string(error) + "）";
}

}  // namespace qv
