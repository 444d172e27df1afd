// How many CPUs this process may use: the ones its affinity mask allows, and no
// more than a cgroup CPU quota grants, so that a run confined by taskset, a CPU
// set or a container's CPU limit does not start a thread per hardware thread
// and have them take turns.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kaven {

// The CPUs this process may use now, at least 1.
std::uint32_t availableCpus();

// The CPUs a cgroup v2 "cpu.max" text grants ("quota period", or "max period"
// for none): nothing when there is no limit or the text is not understood.
std::optional<double> cpuQuotaV2(std::string_view cpuMax);
// The same for cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us texts (a
// quota of -1 is no limit).
std::optional<double> cpuQuotaV1(std::string_view quota, std::string_view period);

// affinity CPUs, limited by a quota rounded up: 1.5 CPUs of time keep two
// threads busy more than one.
std::uint32_t cpusWithin(std::uint32_t affinity, std::optional<double> quota);

}  // namespace kaven
