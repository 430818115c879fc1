// A run's keeper (internal to src/platform): the body of the process that
// starts a run's child and holds its tree (platform/process.h says what it
// does for the run), and the records it exchanges with the application and
// with the keeper helper.
//
// It runs in a forked copy of a process that may have had other threads:
// from the fork on it makes system calls only, and never allocates nor
// takes a lock. Every function here keeps to that.
#pragma once

#include <sys/types.h>

#include "platform/child_start.h"

namespace platform {

// Refused: a leaving helper's answer to a request no keeper took; the run
// was never started, so it may go to another helper.
enum class KeeperReportKind : int { Started, Failed, Exited, Refused };

// One record on the status pipe; a single write, so never torn.
struct KeeperReport {
    KeeperReportKind kind;
    pid_t pid;        // Started: the child
    pid_t keeper;     // Started: the keeper itself
    int error;        // Failed
    SpawnStage stage;
    char what[48];    // Failed: text, as the keeper may run another program's copy of this code
    int code;         // Exited: waitid's si_code and si_status
    int status;
};

// Commands on the control pipe, one byte each. Its end of file means that
// this process is gone.
constexpr char k_keeper_kill_child = 'p';
constexpr char k_keeper_kill_tree = 'k';
constexpr char k_keeper_end = 'e';

// On the line between a helper's keeper and the helper: the keeper has
// taken a run; it is free for another (answered by whether to stay).
constexpr char k_spare_taken = 't';
constexpr char k_spare_free = 'f';
constexpr char k_spare_stay = 's';

struct KeeperSetup {
    ChildSetup* child = nullptr;
    void* stack = nullptr;
    int control_fd = -1; // the reading end
    int status_fd = -1;  // the writing end
    bool kill_on_owner_death = true;
    // Set for a keeper started by the helper: the application's current
    // folder, which the helper's may no longer be; the helper's socket,
    // where the keeper takes its next run once this one is over; and the
    // line that tells the helper when the run has started.
    int cwd_fd = -1;
    int socket_fd = -1;
    int taken_fd = -1;
};

// What a keeper does before it knows its run; a failure is reported once it does.
struct KeeperPrepared {
    SpawnStage stage = SpawnStage::Session;
    const char* what = nullptr; // none when all went well
    int error = 0;
};

void keeper_write(int fd, const KeeperReport& report);

// A signalfd for the signals a keeper or the helper minds (blocked already):
// a child's end, and requests to end. Not SIGHUP: with none of them on a
// terminal, it comes only from the kernel, to the whole process group of
// the helper and its keepers, when one of them ends while a run has one
// stopped; it must not end every other run.
int watch_signals();

// Reads what came on `signals`: whether it held a request to end.
bool asked_to_end(int signals);

// One pass over the tree below `self`, parents first: each process is
// killed before its children are listed, so it can't add one behind the
// list. `own` (ours, not reaped) is killed by its id; the `spared` children
// of `self` and their trees are left alone. What a full queue leaves out
// comes to `self` as an orphan and is found on the next pass. Whether it
// killed anything.
bool kill_tree_below(pid_t self, pid_t own, const pid_t* spared = nullptr, int spared_count = 0);

// `forked_here`: forked from this program rather than from the helper,
// whose signal dispositions are the defaults and whose session is its own.
KeeperPrepared keeper_prepare(bool forked_here);

// Keeps one run. Returns only for a keeper that may take another run: one
// of the helper's, whose run was let go, and whose tree is empty.
void keeper_run(KeeperSetup& setup, const KeeperPrepared& prepared);

// A fork for a keeper: without the fork handlers where no sanitizer needs
// to see it.
pid_t fork_keeper();

// The body of a keeper forked from this program, with its holder (see
// keeper.cpp).
[[noreturn]] void keeper_main(KeeperSetup& setup);

} // namespace platform
