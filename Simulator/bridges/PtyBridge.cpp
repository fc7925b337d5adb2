/*
 * Creates a pseudo-terminal and hands its master to a CdcBridge as both the read and the write
 * descriptor. open() makes the terminal first, then the optional symlink, then the bridge, and
 * returns false when the terminal or the symlink cannot be made; the master then stays open until
 * close() or the destructor. Starting the bridge is left to the caller.
 */
#include "bridges/PtyBridge.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

PtyBridge::~PtyBridge() { close(); }

bool PtyBridge::open(const std::string& link, std::string& error) {
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) {
        error = std::string("pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    char name[128] = {};
    if (::ptsname_r(m_master, name, sizeof name) != 0) {
        error = std::string("ptsname: ") + std::strerror(errno);
        return false;
    }
    m_path = name;
    ::chmod(m_path.c_str(), 0600);
    // Raw once, so the device's replies are never echoed back to it as input; a client
    // program sets its own modes on top.
    int const slave = ::open(m_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave >= 0) {
        termios t{};
        if (::tcgetattr(slave, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(slave, TCSANOW, &t);
        }
        ::close(slave);
    }
    // A symlink already under this name is replaced, wherever it points; anything else there is
    // left alone and fails the call.
    if (!link.empty()) {
        struct stat st{};
        if (::lstat(link.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                error = "--pty-link " + link + " exists and is not a symlink";
                return false;
            }
            ::unlink(link.c_str());
        }
        if (::symlink(m_path.c_str(), link.c_str()) != 0) {
            error = "--pty-link " + link + ": " + std::strerror(errno);
            return false;
        }
        // Set only once the symlink exists, so close() does not touch a name this object failed to
        // create.
        m_link = link;
    }
    CdcBridge::Options options;
    options.readFd = m_master;
    options.writeFd = m_master;
    options.bTerminal = true;
    m_pBridge = std::make_unique<CdcBridge>(std::move(options));
    return true;
}

void PtyBridge::close() {
    // The bridge works on m_master, so it has to stop before that descriptor is closed below.
    if (m_pBridge) m_pBridge->stop();
    if (!m_link.empty()) {
        char target[256] = {};
        ssize_t const n = ::readlink(m_link.c_str(), target, sizeof target - 1);
        // Only our own link goes; another simulator may have taken the name meanwhile.
        if (n > 0 && m_path == std::string(target, static_cast<size_t>(n))) ::unlink(m_link.c_str());
        m_link.clear();
    }
    if (m_master >= 0) ::close(m_master);
    m_master = -1;
}
