// The CDC function on a pseudo-terminal (mode 0600, raw), with an optional stable symlink.
#pragma once

#include <memory>
#include <string>

#include "bridges/CdcBridge.h"

class PtyBridge {
public:
    PtyBridge() = default;
    ~PtyBridge();
    PtyBridge(const PtyBridge&) = delete;
    PtyBridge& operator=(const PtyBridge&) = delete;

    // Makes the pseudo-terminal (and the symlink when `link` is not empty); false and `error`
    // when that fails.
    bool open(const std::string& link, std::string& error);
    const std::string& path() const { return m_path; }
    CdcBridge& bridge() { return *m_pBridge; }
    // Stops the bridge, removes the symlink and closes the pseudo-terminal.
    void close();

    int masterFd() const { return m_master; }

private:
    int m_master = -1;
    std::string m_path;
    std::string m_link;
    std::unique_ptr<CdcBridge> m_pBridge;
};
