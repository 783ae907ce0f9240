#include "orv/common/memory.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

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
    ASSERT_TRUE(mem::obtainable_bytes().has_value());  // physical memory at least is always known on Linux
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    ASSERT_TRUE(statm >> pages);
    const std::uint64_t mapped = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // A soft limit 256 MiB above what is mapped now leaves at most that much.
    struct rlimit tight = saved;
    tight.rlim_cur = mapped + (256ull << 20);
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
    const auto with_limit = mem::obtainable_bytes();
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
    ASSERT_TRUE(with_limit.has_value());
    EXPECT_LE(*with_limit, 256ull << 20);
    EXPECT_GT(*with_limit, 128ull << 20);
}

}  // namespace
