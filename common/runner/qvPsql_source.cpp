// A script's text while it runs: large files are mapped instead of copied, and
// the part already run is given back as the run goes on.
//
// A mapped file that shrinks while it is mapped (or whose disk fails) raises
// SIGBUS on the first access past its new end. For the mappings made here the
// handler puts a page of zeros in place of the lost one and marks the source
// damaged; the runner asks before it processes a line and stops. Faults
// elsewhere go to whatever handled SIGBUS before.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "qvFiles.h"
#include "qvPsql.h"

namespace qvPsql {

namespace {

// One per source mapped at a time: a run and its nested includes.
struct MappedRange {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> damaged{false};
};
std::array<MappedRange, Psql::max_include_depth + 2> g_ranges;
struct sigaction g_previous_sigbus {};
std::uintptr_t g_page_size = 4096;

void on_sigbus(int, siginfo_t* info, void*) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (auto& range : g_ranges) {
        const std::uintptr_t begin = range.begin.load(), end = range.end.load();
        if (begin == 0 || address < begin || address >= end) continue;
        void* page = reinterpret_cast<void*>(address & ~(g_page_size - 1));
        if (::mmap(page, g_page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
            MAP_FAILED) {
            range.damaged.store(true);
            return;  // the access is repeated and reads zeros
        }
    }
    // not ours: the fault repeats under the previous disposition
    ::sigaction(SIGBUS, &g_previous_sigbus, nullptr);
}

void install_sigbus_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_page_size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        struct sigaction action {};
        action.sa_sigaction = on_sigbus;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &g_previous_sigbus);
    });
}

MappedRange* claim_range(const void* base, std::size_t length) {
    const auto begin = reinterpret_cast<std::uintptr_t>(base);
    for (auto& range : g_ranges) {
        std::uintptr_t free = 0;
        if (!range.begin.compare_exchange_strong(free, begin)) continue;
        range.damaged.store(false);
        range.end.store(begin + length);
        return &range;
    }
    return nullptr;
}

}  // namespace

Source::Source(std::string text) : owned_(std::move(text)), text_(owned_) {}

Source::Source(Source&& other) noexcept
    : owned_(std::move(other.owned_)),
      text_(other.map_ ? other.text_ : std::string_view(owned_)),
      map_(std::exchange(other.map_, nullptr)),
      map_length_(std::exchange(other.map_length_, 0)),
      released_(std::exchange(other.released_, 0)),
      range_(std::exchange(other.range_, nullptr)) {
    other.text_ = {};
}

Source::~Source() {
    if (!map_) return;
    // the handler must no longer take faults here as ours
    if (range_) static_cast<MappedRange*>(range_)->begin.store(0);
    ::munmap(map_, map_length_);
}

std::optional<Source> Source::map_file(const std::string& path) {
    qvFiles::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    const bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
    if (!regular || st.st_size < static_cast<off_t>(map_threshold)) return std::nullopt;
    install_sigbus_handler();
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    fd.reset();  // the mapping stays without it
    if (map == MAP_FAILED) return std::nullopt;
    const std::size_t length = (size + g_page_size - 1) & ~(g_page_size - 1);
    MappedRange* range = claim_range(map, length);
    if (!range) {  // more mappings than includes can nest: never ours to guard
        ::munmap(map, size);
        return std::nullopt;
    }
    ::madvise(map, size, MADV_SEQUENTIAL);
    Source source;
    source.map_ = map;
    source.map_length_ = size;
    source.range_ = range;
    source.text_ = std::string_view(static_cast<const char*>(map), size);
    return source;
}

void Source::release_before(std::size_t offset) {
    if (!map_ || offset <= released_) return;
    const std::size_t upto = offset & ~(g_page_size - 1);
    if (upto <= released_) return;
    ::madvise(static_cast<char*>(map_) + released_, upto - released_, MADV_DONTNEED);
    released_ = upto;
}

bool Source::damaged() const { return range_ && static_cast<MappedRange*>(range_)->damaged.load(); }

}  // namespace qvPsql
