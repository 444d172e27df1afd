/*
 * Checks how the number of usable processors is worked out: cgroup quota texts become a processor
 * count, that count caps the affinity, and the engine's thread count follows the result. The
 * parsing and capping tests use fixed texts and numbers, so they do not depend on the machine. The
 * last test narrows the calling thread's real affinity through an object that restores it at the
 * end of its scope, so availableCpus is read both while it lives and afterwards.
 */
#include "filter/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <string_view>
#include <vector>

#include "filter/fast_engine.h"

namespace kaven {
namespace {

TEST(Cpus, CgroupTwoQuotaTexts) {
  struct Case {
    std::string_view text;
    std::optional<double> cpus;
  };
  // A text is a quota and a period, and the result is their quotient: 150000 / 100000 = 1.5.
  // "max", a quota or period that is not above 0, a third number or a value too large gives no
  // limit.
  const Case cases[] = {
      {"max 100000\n", std::nullopt},
      {"max\n", std::nullopt},
      {"200000 100000\n", 2.0},
      {"150000 100000", 1.5},
      {"50000 100000\n", 0.5},
      {"400000 200000\n", 2.0},
      {"  300000\t100000  \n", 3.0},
      {"250000\n", 2.5},  // the period left at its default
      {"", std::nullopt},
      {"0 100000\n", std::nullopt},
      {"-1 100000\n", std::nullopt},
      {"100000 0\n", std::nullopt},
      {"lots 100000\n", std::nullopt},
      {"100000 100000 7\n", std::nullopt},
      {"99999999999999999999 100000\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(cpuQuotaV2(c.text), c.cpus);
  }
}

TEST(Cpus, CgroupOneQuotaTexts) {
  EXPECT_EQ(cpuQuotaV1("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(cpuQuotaV1("300000\n", "100000\n"), 3.0);
  EXPECT_EQ(cpuQuotaV1("50000\n", "100000\n"), 0.5);
  EXPECT_EQ(cpuQuotaV1("300000\n", "0\n"), std::nullopt);
  EXPECT_EQ(cpuQuotaV1("\n", "100000\n"), std::nullopt);
}

TEST(Cpus, QuotaIsRoundedUpAndNeverRaisesTheAffinity) {
  EXPECT_EQ(cpusWithin(15, std::nullopt), 15u);
  EXPECT_EQ(cpusWithin(15, 2.0), 2u);
  EXPECT_EQ(cpusWithin(15, 1.5), 2u);
  EXPECT_EQ(cpusWithin(15, 0.25), 1u);
  EXPECT_EQ(cpusWithin(4, 32.0), 4u);
  EXPECT_EQ(cpusWithin(0, std::nullopt), 1u);
  EXPECT_EQ(cpusWithin(0, 3.0), 1u);
}

// The affinity is the calling thread's; narrowing it and putting it back
// leaves the rest of the test program as it was.
class NarrowedAffinity {
 public:
  explicit NarrowedAffinity(std::size_t keep) {
    CPU_ZERO(&saved_);
    if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) {
      return;
    }
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    std::size_t kept = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && kept < keep; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &narrowed);
        ++kept;
      }
    }
    // False when the thread may use fewer than keep processors or the call fails; the destructor
    // then has nothing to restore.
    narrowed_ = kept == keep && ::sched_setaffinity(0, sizeof narrowed, &narrowed) == 0;
  }
  ~NarrowedAffinity() {
    if (narrowed_) {
      ::sched_setaffinity(0, sizeof saved_, &saved_);
    }
  }
  NarrowedAffinity(const NarrowedAffinity&) = delete;
  NarrowedAffinity& operator=(const NarrowedAffinity&) = delete;
  bool narrowed() const { return narrowed_; }

 private:
  cpu_set_t saved_;
  bool narrowed_ = false;
};

TEST(Cpus, FollowTheAffinityMask) {
  const std::uint32_t before = availableCpus();
  ASSERT_GE(before, 1u);
  {
    const NarrowedAffinity one(1);
    ASSERT_TRUE(one.narrowed());
    EXPECT_EQ(availableCpus(), 1u);
    // A request of 0 means as many threads as there are processors, here 1; the 1000 is far too
    // large to be the limit.
    EXPECT_EQ(fastEngineThreads(0, 1000), 1u);
  }
  if (before >= 2) {
    const NarrowedAffinity two(2);
    ASSERT_TRUE(two.narrowed());
    EXPECT_EQ(availableCpus(), 2u);
    EXPECT_EQ(fastEngineThreads(0, 1000), 2u);
    EXPECT_EQ(fastEngineThreads(5, 1000), 5u);  // a count asked for is kept
  }
  EXPECT_EQ(availableCpus(), before);
}

}  // namespace
}  // namespace kaven
