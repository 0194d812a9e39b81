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

namespace {
// Sends the request in slot unless a handler holds it (and so is cancelling
// already), and puts it back. Answers whether the server took the request.
bool cancel_through(std::atomic<PGcancel*>& slot) noexcept {
    PGcancel* request = slot.load();
    if (!request || request == kBusy || !slot.compare_exchange_strong(request, kBusy)) return false;
    char why[256];
    const bool delivered = PQcancel(request, why, sizeof why) == 1;
    slot.store(request);
    return delivered;
}
}  // namespace

void RunningStatement::cancel() noexcept {
    if (!cancel_) return;
    if (slot_) {
        cancel_through(*slot_);
        return;
    }
    char why[256];
    PQcancel(cancel_, why, sizeof why);
}

bool cancel_running_statement() noexcept {
    bool delivered = false;
    for (std::atomic<PGcancel*>& slot : g_running)
        if (cancel_through(slot)) delivered = true;
    return delivered;
}

}  // namespace qvPG2
