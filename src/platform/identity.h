// Who and where this process runs: the user, their home folder, the machine's name.
#pragma once

#include <string>

namespace ovelis::platform {

// The user's id as text ("1000"; a SID on Windows), for names that must differ between users.
std::string UserIdText();
// The home folder the account database names; empty when there is none.
std::string AccountHomeDir();
// The machine's host name; empty when it cannot be read.
std::string HostName();
// The folder for this user's temporary files, without a trailing separator: $TMPDIR, else /tmp;
// on Windows the system's answer for the user (%TMP%, %TEMP%, else the profile's), since a
// rooted "/tmp" there names a folder on the current drive that seldom exists.
std::string TempDir();

}  // namespace ovelis::platform
