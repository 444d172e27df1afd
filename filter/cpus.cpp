/*
 * Works out a thread count from two limits: the scheduler's affinity mask and the CPU quotas of
 * the process's cgroups. The quota side finds the process's cgroup paths, reads the quota files
 * from there up to the mount, parses each text into a number of CPUs and keeps the smallest. An
 * empty optional means "no limit known" throughout, so a missing file or an unreadable text drops
 * out instead of failing the run. Nothing is cached: each call reads the system again.
 */
#include "filter/cpus.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace kaven {
namespace {

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// A whole decimal number filling the text, or nothing.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
  // The kernel's files end in a newline, which would otherwise fail the check that parsing stopped
  // at the end. A minus sign is accepted, so "-1" parses; a number too large for 64 bits gives
  // nothing.
  text = trimmed(text);
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc{} || stop != end) {
    return std::nullopt;
  }
  return value;
}

std::optional<double> quotient(std::int64_t quota, std::int64_t period) {
  // This is where v1's quota of -1 becomes "no limit"; it also keeps a zero period out of the
  // division.
  if (quota <= 0 || period <= 0) {
    return std::nullopt;
  }
  return static_cast<double>(quota) / static_cast<double>(period);
}

std::optional<std::string> readSmallFile(const std::string& name) {
  std::ifstream in(name);
  if (!in) {
    return std::nullopt;
  }
  std::string text(256, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the stream's fail bit, so the count of characters read,
  // not the stream's state, gives the length.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// The smaller of two limits, where an empty one does not count as zero: it yields to the other,
// and two empty ones stay empty.
std::optional<double> lesser(std::optional<double> a, std::optional<double> b) {
  if (!a) {
    return b;
  }
  if (!b) {
    return a;
  }
  return std::min(*a, *b);
}

// The cgroup of this process under each hierarchy it belongs to, as
// /proc/self/cgroup lists them: "0::/path" for v2, "N:cpu,cpuacct:/path" for v1.
struct CgroupPaths {
  std::optional<std::string> unified;
  std::optional<std::string> cpu;
};

CgroupPaths ownCgroups() {
  CgroupPaths paths;
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    const auto first = line.find(':');
    // Only the first two colons separate fields, so a path that itself contains colons stays
    // whole.
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) {
      continue;
    }
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      paths.unified = path;
      continue;
    }
    std::istringstream names(controllers);
    std::string name;
    while (std::getline(names, name, ',')) {
      // Whole names are compared, so "cpuset" or "cpuacct" alone does not match.
      if (name == "cpu") {
        paths.cpu = path;
      }
    }
  }
  return paths;
}

// A quota set on any cgroup from this one up to the root limits this process;
// the tightest counts. Inside a container the path may name a cgroup the
// container cannot see, so the mount's own root is tried too.
template <typename ReadQuota>
std::optional<double> tightestQuota(const std::string& mount, std::string path,
                                    const ReadQuota& read) {
  std::optional<double> quota = read(mount);
  // For "/a/b" this reads mount/a/b, then mount/a, and stops once the path is empty, the mount
  // itself having been read above.
  while (!path.empty() && path != "/") {
    quota = lesser(quota, read(mount + path));
    const auto slash = path.find_last_of('/');
    path = slash == std::string::npos ? std::string{} : path.substr(0, slash);
  }
  return quota;
}

std::optional<double> cgroupQuota() {
  const CgroupPaths paths = ownCgroups();
  std::optional<double> quota;
  if (paths.unified) {
    quota = lesser(quota, tightestQuota("/sys/fs/cgroup", *paths.unified,
                                        [](const std::string& dir) -> std::optional<double> {
                                          const auto text = readSmallFile(dir + "/cpu.max");
                                          return text ? cpuQuotaV2(*text) : std::nullopt;
                                        }));
  }
  if (paths.cpu) {
    // The v1 controller may be mounted under either name; a directory that does not exist adds no
    // limit.
    for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
      quota = lesser(
          quota,
          tightestQuota(mount, *paths.cpu, [](const std::string& dir) -> std::optional<double> {
            const auto q = readSmallFile(dir + "/cpu.cfs_quota_us");
            const auto p = readSmallFile(dir + "/cpu.cfs_period_us");
            return q && p ? cpuQuotaV1(*q, *p) : std::nullopt;
          }));
    }
  }
  return quota;
}

std::uint32_t affinityCpus() {
#if defined(__linux__)
  // The mask may be larger than the default cpu_set_t on machines of many CPUs.
  for (std::size_t cpus = CPU_SETSIZE; cpus <= (std::size_t{1} << 20); cpus *= 2) {
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    // Whole unsigned longs give the mask the alignment cpu_set_t needs.
    std::vector<unsigned long> mask((bytes + sizeof(unsigned long) - 1) / sizeof(unsigned long));
    auto* const set = reinterpret_cast<cpu_set_t*>(mask.data());
    if (::sched_getaffinity(0, bytes, set) == 0) {
      return static_cast<std::uint32_t>(CPU_COUNT_S(bytes, set));
    }
    // EINVAL means the mask is smaller than the kernel's, so a doubled one is tried; any other
    // error will not go away with size.
    if (errno != EINVAL) {
      break;
    }
  }
#endif
  // This may be 0 when the count is unknown; cpusWithin raises it to 1.
  return std::thread::hardware_concurrency();
}

}  // namespace

std::optional<double> cpuQuotaV2(std::string_view cpuMax) {
  cpuMax = trimmed(cpuMax);
  const auto space = cpuMax.find_first_of(" \t");
  const std::string_view quota = cpuMax.substr(0, space);
  if (quota == "max") {
    return std::nullopt;
  }
  const auto q = wholeNumber(quota);
  // The period may be left out; the kernel's default is then 100 ms.
  const auto p = space == std::string_view::npos ? std::optional<std::int64_t>{100000}
                                                 : wholeNumber(cpuMax.substr(space + 1));
  if (!q || !p) {
    return std::nullopt;
  }
  // "150000 100000" gives 1.5.
  return quotient(*q, *p);
}

std::optional<double> cpuQuotaV1(std::string_view quota, std::string_view period) {
  const auto q = wholeNumber(quota);
  const auto p = wholeNumber(period);
  if (!q || !p) {
    return std::nullopt;
  }
  return quotient(*q, *p);
}

std::uint32_t cpusWithin(std::uint32_t affinity, std::optional<double> quota) {
  std::uint32_t count = std::max(affinity, 1u);
  if (quota && *quota > 0.0) {
    const double granted = std::ceil(*quota);
    // Compared as doubles before the cast, so a quota too large for 32 bits is never converted.
    // With 8 CPUs, 1.5 gives 2, 0.5 gives 1, and 12 leaves 8.
    if (granted < static_cast<double>(count)) {
      count = static_cast<std::uint32_t>(granted);
    }
  }
  return std::max(count, 1u);
}

std::uint32_t availableCpus() {
  return cpusWithin(affinityCpus(), cgroupQuota());
}

}  // namespace kaven
