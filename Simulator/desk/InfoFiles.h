// Files that tell other programs where this simulator's ways in are: the --info-file and the
// runtime info file a host tool finds without being told (sim-<pid>.json in the user's runtime
// folder), and the folders they and the default EEPROM image live in.
#pragma once

#include <string>

namespace infofiles {

// The folder of runtime info files: $XDG_RUNTIME_DIR/tessarin, or /tmp/tessarin-<uid> without
// XDG_RUNTIME_DIR; created mode 0700. A folder that is not a directory of this user's, or that
// the group or others may enter, is refused. Empty with the reason in `error` on failure.
std::string runtimeFolder(std::string& error);
// sim-<pid>.json in `folder`.
std::string runtimeFileName(const std::string& folder, int pid);

// Whether a file can be written atomically at `path` (its folder takes a new file); checked at
// start, so that a bad path ends the program before anyone waits for the file.
bool canWrite(const std::string& path, std::string& error);
// Writes through a temporary file in the same folder and a rename, so a reader never sees half.
bool writeAtomically(const std::string& path, const std::string& text, std::string& error);

// Creates the folders above `path` (mode 0700) as far as they are missing.
bool makeParents(const std::string& path, std::string& error);

}  // namespace infofiles
