// Cancelling the statement the process waits for, from a signal handler.
#include <atomic>
#include <thread>

#include "qvPG2_internal.h"

namespace qvPG2 {

namespace {
// The cancel requests of the statements in flight, a slot each: threads run
// statements at once on connections of their own, and each may end before or
// after the others. A handler marks a slot busy while it uses the slot's
// request and then puts the request back, so the statement that owns it
// frees it (after waiting out a handler in another thread): a handler never
// uses a freed request, and none is left behind.
constexpr std::size_t kSlots = 64;
std::atomic<PGcancel*> g_running[kSlots];
static_assert(std::atomic<PGcancel*>::is_always_lock_free);
char g_busy_marker;
PGcancel* const kBusy = reinterpret_cast<PGcancel*>(&g_busy_marker);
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
    if (slot_) {
        // a handler in another thread is using the request: it puts it back
        for (PGcancel* mine = cancel_; !slot_->compare_exchange_weak(mine, nullptr); mine = cancel_)
            std::this_thread::yield();
    }
    PQfreeCancel(cancel_);
}

void RunningStatement::cancel() noexcept {
    if (!cancel_) return;
    char why[256];
    if (!slot_) {
        PQcancel(cancel_, why, sizeof why);
        return;
    }
    // a handler holds the request: it is cancelling already
    PGcancel* mine = cancel_;
    if (!slot_->compare_exchange_strong(mine, kBusy)) return;
    PQcancel(cancel_, why, sizeof why);
    slot_->store(cancel_);
}

bool cancel_running_statement() noexcept {
    bool delivered = false;
    for (std::atomic<PGcancel*>& slot : g_running) {
        PGcancel* running = slot.load();
        if (!running || running == kBusy || !slot.compare_exchange_strong(running, kBusy)) continue;
        char why[256];
        if (PQcancel(running, why, sizeof why) == 1) delivered = true;
        slot.store(running);
    }
    return delivered;
}

}  // namespace qvPG2
