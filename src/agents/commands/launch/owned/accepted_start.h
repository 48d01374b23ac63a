#pragma once

// The records an accepted start brings up to date: the used working folder,
// the account's last use and the session's index row.

namespace corvane::agents {
class SessionsState;
}
namespace corvane::agents::journal {
struct IndexEntry;
}
namespace corvane::agents::profiles {
struct Profiles;
class ProfilesState;
}
namespace corvane::agents::repos {
class ReposState;
}

namespace corvane::agents::commands {

enum class TouchFolder : bool { no, yes };

// `profiles` is the registry of `accounts`: the caller holds its lock for the
// whole call; this takes the folder-records lock and then the index lock,
// never both, and never waits on anything but file writes. Failed saves are
// logged and leave the in-memory records changed for the next save. The
// records are saved in the sessions' data folder.
void record_accepted_start(SessionsState& sessions, repos::ReposState& folders,
                           profiles::ProfilesState& accounts, profiles::Profiles& profiles,
                           const journal::IndexEntry& entry, TouchFolder touch_folder);

}  // namespace corvane::agents::commands
