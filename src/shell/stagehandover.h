#pragma once

class Configuration;

// What a stage hands on when it ends: the next program it starts, with its command line, and
// the notices the client reads in the temporary directory. The window decides what the user
// sees of it.
namespace StageHandover {

// After a successful stage: the client stage starts the client's run script in the
// installation (its start is not checked); the updater stage starts the new updater from the
// session directory with the client stage's command line (UpdaterCommandLine). False when
// the new updater did not start; the session then stays for the next start to continue.
bool startNextStage(const Configuration &config);

// What the client finds after an install command asked for a reboot: "hrw_force_update" when
// the user restarts now, "hrw_force_update_check" when not. False when it could not be stored
// (a name planted there is never written through).
bool storeRebootNotice(bool restartNow);

// The updater stage removes the notices an earlier run left; the client stage keeps them.
void removeRebootNotices(const Configuration &config);

} // namespace StageHandover
