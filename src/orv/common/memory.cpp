#include "orv/common/memory.hpp"

#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <fstream>

#include "orv/common/format.hpp"

namespace orv::memory {

namespace {

// A cgroup v2 value ("max" or a byte count) of this process's group.
std::optional<std::uint64_t> cgroup_value(const char* file) {
    std::ifstream in(std::string("/sys/fs/cgroup/") + file);
    std::string text;
    if (!(in >> text) || text == "max") return std::nullopt;
    try {
        return std::stoull(text);
    } catch (...) {
        return std::nullopt;
    }
}

void lower_to(std::optional<std::uint64_t>& cap, std::uint64_t v) { cap = cap ? std::min(*cap, v) : v; }

}  // namespace

std::optional<std::uint64_t> obtainable_bytes() {
    std::optional<std::uint64_t> cap;
    struct rlimit rl {};
    // The limits themselves, not the limit minus the current size: memory the
    // allocator holds freed stays mapped and counts as in use, yet new data can
    // reuse it.
    if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) lower_to(cap, rl.rlim_cur);
    if (::getrlimit(RLIMIT_DATA, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) lower_to(cap, rl.rlim_cur);
    struct sysinfo si {};
    const bool have_si = ::sysinfo(&si) == 0;
    const std::uint64_t host_swap = have_si ? static_cast<std::uint64_t>(si.totalswap) * si.mem_unit : 0;
    if (have_si) lower_to(cap, static_cast<std::uint64_t>(si.totalram) * si.mem_unit + host_swap);
    if (const auto limit = cgroup_value("memory.max")) {
        // An unlimited (or unreadable) swap limit lets the group use all host swap.
        const std::uint64_t swap = std::min(cgroup_value("memory.swap.max").value_or(host_swap), host_swap);
        lower_to(cap, *limit + swap);
    }
    return cap;
}

std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

std::string gib_text(std::uint64_t bytes) {
    return format::fixed(static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0), 1) + " GiB";
}

}  // namespace orv::memory
