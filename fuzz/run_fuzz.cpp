// A whole run, from the command line to the three outputs, over a fuzzed
// spray file and bitmap, once with each filter engine: both must end with the
// same status, print the same bytes and write the same files. Input: one byte
// of options, the spray file up to the first NUL byte, then the bitmap. The
// counts are capped small on the command line, so every input costs at most a
// few thousand sprays.
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/command_line.h"

namespace {

namespace fs = std::filesystem;

struct Scratch {
  fs::path dir;
  std::string image;
  std::string sprays;
  fs::path outputDir;  // the run's -outdir; outputs are looked for anywhere below dir
};

constexpr std::string_view kPrefix = "kaven-fuzz-run-";

// libFuzzer ends a timed session without running exit handlers, so the
// folders of earlier sessions whose process is gone are removed here.
void removeAbandoned(const fs::path& base) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(base, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kPrefix))
      continue;
    const int pid = std::atoi(name.c_str() + kPrefix.size());
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH)
      fs::remove_all(entry.path(), ec);
  }
}

// The scratch folder's names. The folder itself lives only while one input
// runs: made before it, removed with everything in it after, so that a
// session that ends (libFuzzer ends timed ones without exit handlers)
// leaves nothing behind but the folder of an input it was killed in, which
// the next session removes.
const Scratch& scratch() {
  static const Scratch s = [] {
    Scratch made;
    // The temporary folder ($TMPDIR), never /dev/shm, which is shared
    // memory and no place for files.
    std::error_code noTemp;
    fs::path base = fs::temp_directory_path(noTemp);
    if (noTemp) {
      base = "/tmp";
    }
    made.dir = base / (std::string(kPrefix) + std::to_string(::getpid()));
    made.image = (made.dir / "i").string();
    made.sprays = (made.dir / "s").string();
    made.outputDir = made.dir / "out";
    removeAbandoned(base);
    return made;
  }();
  return s;
}

// Owns the scratch folder for the length of one input.
struct ScratchFolder {
  const Scratch& s;
  explicit ScratchFolder(const Scratch& scratch) : s(scratch) {
    std::error_code ec;
    fs::create_directories(s.outputDir, ec);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(s.dir, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
};

// What one run did: everything it printed, its status, and every file it left.
struct RunRecord {
  int status = 0;
  std::string out;
  std::string err;
  std::map<std::string, std::string> files;  // path below the scratch folder -> bytes
};

std::string readAll(const fs::path& path) {
  std::string bytes;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
      bytes.append(buffer, n);
    std::fclose(f);
  }
  return bytes;
}

RunRecord runOnce(const Scratch& s, const std::vector<std::string>& args, kaven::Engine engine) {
  std::vector<const char*> argv;
  for (const std::string& a : args)
    argv.push_back(a.c_str());
  argv.push_back(nullptr);

  RunRecord record;
  std::ostringstream out;
  std::ostringstream err;
  record.status = kaven::runKaven(static_cast<int>(args.size()), argv.data(), out, err, engine);
  record.out = out.str();
  record.err = err.str();

  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(s.dir, ec)) {
    if (!entry.is_regular_file() || entry.path() == s.image || entry.path() == s.sprays)
      continue;
    record.files[fs::relative(entry.path(), s.dir, ec).string()] = readAll(entry.path());
  }
  // The next run starts from the two inputs alone.
  for (const auto& entry : fs::directory_iterator(s.dir, ec)) {
    if (entry.path() != s.image && entry.path() != s.sprays)
      fs::remove_all(entry.path(), ec);
  }
  fs::create_directories(s.outputDir, ec);

  // A complete run leaves exactly its three results; a failed one leaves
  // nothing, and neither leaves a temporary behind.
  const bool saidDone = record.out.find("Exiting successfully") != std::string::npos;
  if ((record.status != 0 && record.status != 1) ||
      record.files.size() != (record.status == 0 ? 3u : 0u) || saidDone != (record.status == 0) ||
      (record.status == 1 && record.err.empty())) {
    std::abort();
  }
  return record;
}

bool writeAll(const std::string& name, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(name.c_str(), "wb");
  if (f == nullptr)
    return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const Scratch& s = scratch();
  const ScratchFolder folder(s);
  const std::uint8_t flags = data[0];
  const std::uint8_t* rest = data + 1;
  std::size_t restSize = size - 1;
  std::size_t sprayLength = 0;
  while (sprayLength < restSize && rest[sprayLength] != 0)
    ++sprayLength;
  const std::size_t bitmapStart = sprayLength < restSize ? sprayLength + 1 : restSize;
  if (!writeAll(s.sprays, rest, sprayLength) ||
      !writeAll(s.image, rest + bitmapStart, restSize - bitmapStart)) {
    return 0;
  }

  std::vector<std::string> args = {"kaven",
                                   "-if",
                                   s.image,
                                   "-sf",
                                   s.sprays,
                                   "-spp",
                                   std::to_string(1 + (flags & 3)),
                                   "-pps",
                                   std::to_string(1 + ((flags >> 2) & 7)),
                                   "-seed",
                                   std::to_string(flags),
                                   "-s",
                                   std::to_string(1 + flags % 128),
                                   "-outdir",
                                   s.outputDir.string()};
  if (flags & 0x20)
    args.push_back("-noRegulator");
  if (flags & 0x40)
    args.push_back("-linearize");
  if (flags & 0x80)
    args.push_back("-extend");
  const RunRecord reference = runOnce(s, args, kaven::Engine::reference);
  const RunRecord fast = runOnce(s, args, kaven::Engine::fast);
  if (fast.status != reference.status || fast.out != reference.out || fast.err != reference.err ||
      fast.files != reference.files) {
    std::abort();
  }
  return 0;
}
