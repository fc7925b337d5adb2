/*
 * Prepares folders and writes small files that other programs read. runtimeFolder() picks and
 * checks a private folder, and runtimeFileName() names the file in it. canWrite() tries out early
 * the temporary file that writeAtomically() later fills and renames, so both must keep using
 * temporaryName().
 */
#include "desk/InfoFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace infofiles {

namespace {

// Next to the target, since rename() cannot cross filesystems; the process ID keeps two simulators
// apart.
std::string temporaryName(const std::string& path) {
    return path + ".tmp." + std::to_string(::getpid());
}

// A folder only this user may use: its own, a real directory, no access for group or others.
bool privateFolder(const std::string& folder, std::string& error) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = folder + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a directory is refused as well.
    if (::lstat(folder.c_str(), &st) != 0) {
        error = folder + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = folder + ": not a directory";
    } else if (st.st_uid != ::geteuid()) {
        error = folder + ": owned by user " + std::to_string(st.st_uid) + ", not by this user";
    } else if ((st.st_mode & 077) != 0) {
        // The test masks the group and other bits: 0755 leaves 055 and is refused, 0700 leaves 0.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
        error = folder + ": mode " + mode + ", open to group or others (0700 expected)";
    } else {
        return true;
    }
    return false;
}

}  // namespace

std::string runtimeFolder(std::string& error) {
    std::string folder;
    // A relative XDG_RUNTIME_DIR counts as unset. The variable's own folder must exist, as just
    // the last level is created.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/')
        folder = std::string(runtime) + "/tessarin";
    else
        folder = "/tmp/tessarin-" + std::to_string(::geteuid());
    return privateFolder(folder, error) ? folder : std::string();
}

std::string runtimeFileName(const std::string& folder, int pid) {
    return folder + "/sim-" + std::to_string(pid) + ".json";
}

bool canWrite(const std::string& path, std::string& error) {
    struct stat st {};
    // A rename cannot put a file in place of a directory, so this is refused before the trial.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = std::strerror(EISDIR);
        return false;
    }
    std::string const temp = temporaryName(path);
    int const fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    ::close(fd);
    ::unlink(temp.c_str());
    return true;
}

bool writeAtomically(const std::string& path, const std::string& text, std::string& error) {
    std::string const temp = temporaryName(path);
    FILE* f = std::fopen(temp.c_str(), "w");
    if (f == nullptr) {
        error = std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // The call stands before "&& ok" so that it runs even after a failed write; the same order
    // below makes sure the file is closed.
    ok = std::fflush(f) == 0 && ok;
    int const cause = errno;
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
        error = std::strerror(ok ? errno : cause);
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

bool makeParents(const std::string& path, std::string& error) {
    // Starts at 1 to skip the leading slash. "/a/b/c.bin" makes "/a" and "/a/b"; the last part is
    // left to the caller. Folders that exist keep their mode.
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        std::string const dir = path.substr(0, i);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            error = dir + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace infofiles
