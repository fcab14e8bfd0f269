/*
 * Gives a record file owner-only rights without following a symlink. A missing path is created
 * exclusively and then set to 0600; an existing file is stripped of group and other bits only when
 * asked. Returns an empty string on success, else strerror's text.
 */
#include "records/owner_only.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace lumo::records {

#ifdef _WIN32

std::string MakeOwnerOnly(const std::string&, bool) { return {}; }

#else

std::string MakeOwnerOnly(const std::string& path, bool tighten) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        // O_CREAT's mode is masked by the umask; fchmod's is not.
        const int set = fchmod(fd, 0600);
        // Saved before close, which may change errno.
        const int why = errno;
        close(fd);
        return set == 0 ? std::string() : std::strerror(why);
    }
    if (errno != EEXIST) return std::strerror(errno);
    if (!tighten) return {};
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::strerror(errno);
    struct stat st {};
    std::string why;
    // Only a regular file of the effective user that has some group or other bit is changed;
    // st_mode & 0700 keeps the owner's bits.
    if (fstat(fd, &st) != 0) {
        why = std::strerror(errno);
    } else if (S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) != 0 &&
               fchmod(fd, st.st_mode & 0700) != 0) {
        why = std::strerror(errno);
    }
    close(fd);
    return why;
}

#endif

}  // namespace lumo::records
