// Cancelling the statement the process waits for, from a signal handler.
#include <atomic>

#include "qvPG2_internal.h"

namespace qvPG2 {

namespace {
// The cancel requests of the statements in flight, a slot each: threads run
// statements at once on connections of their own, and each may end before or
// after the others. A slot's request belongs to its statement until a handler
// takes it out; then the handler uses it and leaves it to the process's end,
// so a handler never uses a freed request.
constexpr std::size_t kSlots = 64;
std::atomic<PGcancel*> g_running[kSlots];
static_assert(std::atomic<PGcancel*>::is_always_lock_free);
}  // namespace

RunningStatement::RunningStatement(PGconn* conn) noexcept : cancel_(PQgetCancel(conn)) {
    if (!cancel_) return;
    for (std::atomic<PGcancel*>& slot : g_running) {
        PGcancel* free_slot = nullptr;
        if (slot.compare_exchange_strong(free_slot, cancel_)) {
            slot_ = &slot;
            return;
        }
    }
    // more statements at once than slots: this one cannot be cancelled
}

RunningStatement::~RunningStatement() {
    if (!cancel_) return;
    PGcancel* mine = cancel_;
    if (slot_ && !slot_->compare_exchange_strong(mine, nullptr)) return;  // a handler has it
    PQfreeCancel(cancel_);
}

bool cancel_running_statement() noexcept {
    bool delivered = false;
    for (std::atomic<PGcancel*>& slot : g_running) {
        PGcancel* running = slot.exchange(nullptr);
        if (!running) continue;
        char why[256];
        if (PQcancel(running, why, sizeof why) == 1) delivered = true;
    }
    return delivered;
}

}  // namespace qvPG2
