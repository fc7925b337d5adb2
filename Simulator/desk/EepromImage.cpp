/*
 * Opens an image file and returns a descriptor that holds a write lock, or -1 with the reason. The
 * file is created or found, then its type, the lock and its size are checked in that order, so
 * content is written only under the lock. The shorter open() passes an all-0xFF image to the
 * longer one. The lock is a POSIX record lock owned by the process: closing another descriptor of
 * the same file in this process drops it too.
 */
#include "desk/EepromImage.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "board/SimBoard.h"

namespace eepromimage {

namespace {

// F_GETLK overwrites `probe` with a lock that blocks the request, or sets F_UNLCK if the holder
// let go meanwhile; then no process can be named.
std::string lockHolder(int fd) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK && probe.l_pid > 0)
        return "in use by process " + std::to_string(probe.l_pid) + " (another simulator?)";
    return "in use by another process";
}

// F_SETLK returns at once instead of waiting for the holder. POSIX allows either EACCES or EAGAIN
// for a conflict, so both lead to the holder's name.
bool lock(int fd, std::string& error) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file
    if (::fcntl(fd, F_SETLK, &whole) == 0) return true;
    error = errno == EACCES || errno == EAGAIN ? lockHolder(fd)
                                               : std::string("cannot lock: ") + std::strerror(errno);
    return false;
}

// Writes `content` to an empty file, reserving its space first; false with the reason.
bool writeContent(int fd, const std::vector<uint8_t>& content, std::string& error) {
    // Space first, so that a full filesystem refuses it now and not as a fault of the mapping
    // later; filesystems without fallocate get the bytes written out below.
    int const rc = ::posix_fallocate(fd, 0, static_cast<off_t>(content.size()));
    // posix_fallocate returns its error and does not set errno, hence strerror(rc).
    if (rc != 0 && rc != EOPNOTSUPP && rc != EINVAL) {
        error = "cannot reserve " + std::to_string(content.size()) + " bytes: " + std::strerror(rc);
        return false;
    }
    size_t done = 0;
    while (done < content.size()) {
        ssize_t const n = ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 sets no errno, so it is reported as ENOSPC; retrying it could loop
        // forever.
        if (n <= 0) {
            error = "cannot write " + std::to_string(content.size()) + " bytes: " +
                    std::strerror(n < 0 ? errno : ENOSPC);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // EINVAL means the file does not support syncing, which does not count as a failed write.
    if (::fsync(fd) != 0 && errno != EINVAL) {
        error = std::string("cannot write: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

int open(const std::string& path, std::string& error) {
    return open(path, std::vector<uint8_t>(sim::kEepromSize, 0xFF), error);
}

int open(const std::string& path, const std::vector<uint8_t>& fresh, std::string& error) {
    bool bCreated = true;
    // O_EXCL makes bCreated reliable: fail() may unlink only a file that this call made.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0 && errno == EEXIST) {
        bCreated = false;
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    }
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    // Callers set `error` first. Only a failed write passes true, which cuts a file found empty
    // back to zero bytes so that the next start fills it again.
    auto fail = [&](bool bEmptyAgain) {
        if (bCreated) {
            ::unlink(path.c_str());
        } else if (bEmptyAgain && ::ftruncate(fd, 0) != 0) {
            // It stays as it was found; the reason already says why it cannot be used.
        }
        ::close(fd);
        return -1;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        return fail(false);
    }
    if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return fail(false);
    }
    if (!lock(fd, error)) return fail(false);
    if (st.st_size == 0) {
        if (!writeContent(fd, fresh, error)) return fail(true);
    } else if (st.st_size != static_cast<off_t>(fresh.size())) {
        error = std::to_string(st.st_size) + " bytes, not an image of " +
                std::to_string(fresh.size()) + " (left unchanged; an empty file is a new chip)";
        return fail(false);
    }
    return fd;
}

}  // namespace eepromimage
