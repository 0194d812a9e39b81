// Cancelling the statement the process waits for, from a signal handler.
#include <atomic>

#include "qvPG2_internal.h"

namespace qvPG2 {

namespace {
// The cancel request of the statement in flight. Whoever takes it out owns
// it: the slot that put it there, or a handler that uses it (and leaves it
// to the process's end), so a handler never uses a freed request.
std::atomic<PGcancel*> g_running{nullptr};
static_assert(std::atomic<PGcancel*>::is_always_lock_free);
}  // namespace

RunningStatement::RunningStatement(PGconn* conn) noexcept : cancel_(PQgetCancel(conn)) {
    previous_ = g_running.exchange(cancel_);
}

RunningStatement::~RunningStatement() {
    PGcancel* mine = g_running.exchange(previous_);
    if (mine == cancel_ && cancel_) PQfreeCancel(cancel_);
}

bool cancel_running_statement() noexcept {
    PGcancel* running = g_running.exchange(nullptr);
    if (!running) return false;
    char why[256];
    return PQcancel(running, why, sizeof why) == 1;
}

}  // namespace qvPG2
