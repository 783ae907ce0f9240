/*
 * Checks 64-bit arithmetic that returns no value on overflow, and a memory estimate that honours
 * the address-space limit. The second test lowers that limit for the whole process, then puts it
 * back.
 */
#include "orv/common/memory.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>

namespace {

namespace mem = orv::memory;

TEST(Memory, CheckedArithmeticReportsOverflow) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(mem::checked_mul(1u << 20, 1u << 20), std::uint64_t{1} << 40);
    EXPECT_EQ(mem::checked_mul(kMax, 2), std::nullopt);
    EXPECT_EQ(mem::checked_mul(kMax, 0), 0u);
    EXPECT_EQ(mem::checked_add(kMax, 1), std::nullopt);
    EXPECT_EQ(mem::checked_add(kMax - 1, 1), kMax);
}

TEST(Memory, ObtainableBytesFollowsTheAddressSpaceLimit) {
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
    const auto without = mem::obtainable_bytes();
    ASSERT_TRUE(without.has_value());  // physical memory at least is always known on Linux
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    ASSERT_TRUE(statm >> pages);
    const std::uint64_t mapped = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    struct rlimit tight = saved;
    // Leaves 256 MiB above what is already mapped, so the process can still allocate under the
    // lowered limit.
    tight.rlim_cur = mapped + (256ull << 20);
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
    const auto with_limit = mem::obtainable_bytes();
    // Restored before the result is checked, since a failed ASSERT returns at once and would leave
    // the limit lowered.
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
    ASSERT_TRUE(with_limit.has_value());
    // The whole limit is expected, not the room left under it.
    EXPECT_EQ(*with_limit, std::min<std::uint64_t>(tight.rlim_cur, *without));
}

}  // namespace
