#include "orv/common/memory.hpp"

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "orv/common/format.hpp"

namespace orv::memory {

namespace {

// Sizes of this process from /proc/self/statm, in bytes: (total, data).
std::optional<std::pair<std::uint64_t, std::uint64_t>> process_sizes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
    if (!(statm >> size >> resident >> shared >> text >> lib >> data)) return std::nullopt;
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    return std::make_pair(size * page, data * page);
}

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

std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::optional<std::uint64_t> obtainable_bytes() {
    std::optional<std::uint64_t> cap;
    const auto sizes = process_sizes();
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        lower_to(cap, minus(rl.rlim_cur, sizes ? sizes->first : 0));
    if (::getrlimit(RLIMIT_DATA, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        lower_to(cap, minus(rl.rlim_cur, sizes ? sizes->second : 0));
    struct sysinfo si {};
    const bool have_si = ::sysinfo(&si) == 0;
    const std::uint64_t host_swap = have_si ? static_cast<std::uint64_t>(si.totalswap) * si.mem_unit : 0;
    if (have_si) lower_to(cap, static_cast<std::uint64_t>(si.totalram) * si.mem_unit + host_swap);
    if (const auto limit = cgroup_value("memory.max")) {
        // An unlimited (or unreadable) swap limit lets the group use all host swap.
        const std::uint64_t swap = std::min(cgroup_value("memory.swap.max").value_or(host_swap), host_swap);
        lower_to(cap, minus(*limit + swap, cgroup_value("memory.current").value_or(0)));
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
