// The kaven binary against a hostile world: files that fail to be written,
// inputs that change between runs, sizes that overflow, odd bytes and odd
// command lines. Every case ends with the run's own messages and status, and
// the folder holds nothing the run did not mean to leave.
//
// The spray file "2 1 / 0 0 / 0 0" makes every spray hit the pixel itself
// alone, so the results follow by hand from an input whose bytes are all
// non-zero: KAVEN is the input (the one-hit deviation is 0, so is the
// regulator weight), ACE is 0.5 (byte 127) and RSR is P / P = 1 (byte 255).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "image/image_test_support.h"
#include "support/bitmap_bytes.h"
#include "support/files.h"
#include "support/process.h"

namespace kaven {
namespace {

namespace fs = std::filesystem;
using test::Rgb;

const std::string kE1 = "\nERROR: missing the spray file name parameter. Set with \"-sf\".\n\n";
// The spray file's error, with the line that says why.
std::string e3(const std::string& reason) {
  return "\nERROR: could not load the spray file. Check both the filename and the file itself.\n" +
         reason + "\n\n";
}
// The load error, with the line that says why.
std::string e4(const std::string& reason) {
  return "\nERROR: could not load the image file. Check both the filename and the file itself.\n" +
         reason + "\n\n";
}
// The export's error, with the line that names the file and says why.
std::string exportError(const std::string& name, const std::string& reason) {
  return "\nERROR: Could not write correctly the output file.\n" + name + ": " + reason + "\n\n";
}
const std::string kOpenError = "Error in opening the Spray File!\n";

const std::string kCentreSprays = "2 1\n0 0\n0 0\n";
const std::string kKaven = "_KAVEN__s_64_spp_2_pps_1_reg_ON.bmp";
const std::string kAce = "_ACE__s_64_spp_2_pps_1.bmp";
const std::string kRsr = "_RSR__spp_2_pps_1.bmp";
const std::string kKavenOut = "in.bmp_s.txt" + kKaven;
const std::string kAceOut = "in.bmp_s.txt" + kAce;
const std::string kRsrOut = "in.bmp_s.txt" + kRsr;
const std::string kTooLarge = "File too large";
const std::string kNoSpace = "No space left on device";

std::string reportAndLoading(const std::string& sprayFile) {
  return "\n\nLoaded Spray File: " + sprayFile +
         "\n\nSlope: 64\n\nThreshold: 0.0078125\n\nspp (Sprays Per Pixel): 2"
         "\n\nPPS (Pixels Per Spray): 1\n\nLoading the image file\n";
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// No channel is 0 and every channel varies, so the deviation ratio is above 0.
Rgb pixelOf(int x, int y) {
  return {static_cast<std::uint8_t>(1 + (7 * x + 3 * y) % 250),
          static_cast<std::uint8_t>(250 - (5 * x + y) % 240),
          static_cast<std::uint8_t>(20 + (x * y) % 200)};
}

struct Expected {
  std::string kaven, ace, rsr;
};

// The three outputs for an input made by test::bitmapBytes, by the route above.
Expected expectedFor(const std::string& input, int width, int height) {
  Expected e{input, input, input};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::size_t at = test::pixelOffset(width, x, y);
      for (std::size_t c = 0; c < 3; ++c) {
        e.ace[at + c] = static_cast<char>(127);
        e.rsr[at + c] = static_cast<char>(255);
      }
    }
  }
  return e;
}

// A tmpfs mounted on a directory for as long as the object lives. Mounting
// needs root (CAP_SYS_ADMIN); where it is refused, ok() is false and why()
// says so.
class ScratchMount {
 public:
  ScratchMount(const fs::path& where, const std::string& options) : where_(where) {
    fs::create_directories(where);
    if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    }
  }
  ~ScratchMount() {
    if (mounted_)
      ::umount2(where_.c_str(), MNT_DETACH);
  }
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;

  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  bool remountReadOnly() {
    return ::mount("tmpfs", where_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  fs::path where_;
  bool mounted_ = false;
  std::string why_;
};

class RunFaultsTest : public ::testing::Test {
 protected:
  // Writes in.bmp (width x height) and s.txt into folder.
  void writeInputs(const fs::path& folder, int width, int height) {
    width_ = width;
    height_ = height;
    input_ = test::bitmapBytes(width, height, pixelOf);
    test::writeFile(folder / "in.bmp", input_);
    test::writeFile(folder / "s.txt", kCentreSprays);
  }

  test::ProcessResult run(const std::vector<std::string>& args, const fs::path& folder,
                          const test::ProcessLimits& limits = {}) {
    return test::runProcess(KAVEN_BINARY, args, folder, limits);
  }

  test::ProcessResult runDefault(const fs::path& folder, const test::ProcessLimits& limits = {}) {
    return run({"-if", "in.bmp", "-sf", "s.txt", "-seed", "1"}, folder, limits);
  }

  // Stand-ins for the results of an earlier run, which a failed run must keep.
  void writeEarlierOutputs(const fs::path& folder) {
    for (const std::string& tag : {kKaven, kAce, kRsr})
      test::writeFile(folder / ("in.bmp_s.txt" + tag), "earlier result" + tag);
  }

  void expectEarlierOutputs(const fs::path& folder) {
    for (const std::string& tag : {kKaven, kAce, kRsr})
      EXPECT_EQ(test::readFile(folder / ("in.bmp_s.txt" + tag)), "earlier result" + tag) << tag;
  }

  static std::vector<std::string> inputsAndOutputs() {
    return sorted(
        {"in.bmp", "s.txt", "in.bmp_s.txt" + kKaven, "in.bmp_s.txt" + kAce, "in.bmp_s.txt" + kRsr});
  }

  // Standard output of a run that got to its exports but not to its end.
  static bool endsWithTheThreeExports(const std::string& out) {
    return out.ends_with("\nWriting output file: in.bmp_s.txt" + kKaven +
                         "\n\nWriting output file: in.bmp_s.txt" + kAce +
                         "\n\nWriting output file: in.bmp_s.txt" + kRsr + "\n");
  }

  test::TempDir dir_;
  std::string input_;
  int width_ = 0;
  int height_ = 0;
};

// Writes that fail part-way, for any user: the file-size cap makes the write
// that crosses it fail. Width 101 gives rows of 303 pixel bytes and 1 padding
// byte; the cap stays above what the run prints, whose capture it also limits.
TEST_F(RunFaultsTest, AFailedWriteKeepsTheEarlierOutputsAndLeavesNoTemporary) {
  constexpr int kRow = 3 * 101 + 1;
  const std::string rowError = "\nERROR: Could not write the number of pad bytes for row 5!\n\n";
  const struct {
    const char* why;
    rlim_t cap;
    std::string err;
  } cases[] = {
      {"cap inside the pixels of row 4", 54 + 4 * kRow + 100,
       exportError(kKavenOut, kTooLarge) + exportError(kAceOut, kTooLarge) +
           exportError(kRsrOut, kTooLarge)},
      {"cap right before the padding of row 5", 54 + 5 * kRow + 303,
       rowError + exportError(kKavenOut, kTooLarge) + rowError + exportError(kAceOut, kTooLarge) +
           rowError + exportError(kRsrOut, kTooLarge)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    writeInputs(dir_.path(), 101, 12);
    writeEarlierOutputs(dir_.path());
    const auto r = runDefault(dir_.path(), {.fileSize = c.cap});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(endsWithTheThreeExports(r.out)) << r.out;
    expectEarlierOutputs(dir_.path());
    EXPECT_EQ(dir_.list(), inputsAndOutputs());
  }
}

// The outputs go next to the image: into a folder that cannot be written.
// Permission bits do not bind root, so root gets a read-only file system.
// The run stops before it filters, and the earlier outputs stay.
TEST_F(RunFaultsTest, AReadOnlyOutputFolderFailsBeforeFiltering) {
  const fs::path folder = dir_ / "ro";
  std::optional<ScratchMount> mount;
  if (::geteuid() == 0) {
    mount.emplace(folder, "size=1m");
    if (!mount->ok())
      GTEST_SKIP() << "root ignores permissions and " << mount->why();
  } else {
    fs::create_directory(folder);
  }
  writeInputs(folder, 6, 5);
  writeEarlierOutputs(folder);
  if (mount) {
    ASSERT_TRUE(mount->remountReadOnly()) << std::strerror(errno);
  } else {
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  }
  const auto r = runDefault(folder);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "\nERROR: cannot write the output file in.bmp_s.txt" + kKaven + ": " +
                       (mount ? "Read-only file system" : "Permission denied") + "\n\n");
  EXPECT_EQ(r.out, reportAndLoading("s.txt") + "\nLoaded Bitmap: in.bmp");
  expectEarlierOutputs(folder);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(sorted(names), inputsAndOutputs());
  if (!mount)
    fs::permissions(folder, fs::perms::owner_all);  // so that the folder can be removed
}

// A disk that fills up during the exports: a tmpfs of 33 pages of 4 KiB holds
// the inputs (12 + 1 pages) and the three earlier outputs (1 page each) with
// room for one new 12-page result, not for a second. Written one after
// another, the first export replaces its earlier output; the other two fail
// and keep theirs. Written at once, the three share the room, so which of
// them fit is a matter of timing; but each is either the new result whole or
// the earlier one, each failure is told in its place with the file and the
// reason, and no temporary stays.
TEST_F(RunFaultsTest, AFullDiskKeepsTheOutputsItCouldNotReplace) {
  const fs::path folder = dir_ / "disk";
  ScratchMount mount(folder, "size=132k");
  if (!mount.ok())
    GTEST_SKIP() << mount.why();
  writeInputs(folder, 128, 122);  // 46,902 bytes: 12 pages
  ASSERT_EQ(input_.size(), 46902u);
  const Expected expected = expectedFor(input_, width_, height_);
  for (const char* threads : {"1", "3"}) {
    SCOPED_TRACE(std::string("-threads ") + threads);
    writeEarlierOutputs(folder);
    const auto r =
        run({"-if", "in.bmp", "-sf", "s.txt", "-seed", "1", "-threads", threads}, folder);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_TRUE(endsWithTheThreeExports(r.out)) << r.out;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(sorted(names), inputsAndOutputs());
    if (std::string(threads) == "1") {
      EXPECT_EQ(r.err, exportError(kAceOut, kNoSpace) + exportError(kRsrOut, kNoSpace));
      EXPECT_TRUE(test::readFile(folder / kKavenOut) == expected.kaven);
      EXPECT_EQ(test::readFile(folder / kAceOut), "earlier result" + kAce);
      EXPECT_EQ(test::readFile(folder / kRsrOut), "earlier result" + kRsr);
      continue;
    }
    std::string errors;
    int written = 0;
    for (const auto& [tag, result] :
         {std::pair{kKaven, expected.kaven}, std::pair{kAce, expected.ace},
          std::pair{kRsr, expected.rsr}}) {
      const std::string name = "in.bmp_s.txt" + tag;
      const std::string held = test::readFile(folder / name);
      if (held == result) {
        ++written;
      } else {
        EXPECT_EQ(held, "earlier result" + tag);
        errors += exportError(name, kNoSpace);
      }
    }
    EXPECT_LE(written, 1);
    EXPECT_EQ(r.err, errors);
  }
}

// Each run reads its inputs afresh; one that can no longer read them ends with
// its error and leaves the results of the run before it as they were.
TEST_F(RunFaultsTest, InputsThatChangeOrVanishBetweenRuns) {
  const std::string image = dir_.file("in.bmp");
  const std::string sprays = dir_.file("s.txt");
  const struct {
    const char* why;
    std::function<void()> change;
    std::string out;
    std::string err;
  } cases[] = {
      {"image removed", [&] { fs::remove(image); }, reportAndLoading("s.txt"),
       e4("cannot open the file: No such file or directory")},
      {"image cut inside its last row", [&] { fs::resize_file(image, input_.size() - 5); },
       reportAndLoading("s.txt"), e4("truncated: the file holds 121 of its 126 bytes")},
      {"image emptied", [&] { test::writeFile(image, ""); }, reportAndLoading("s.txt"),
       e4("the file is empty")},
      {"image replaced by a folder",
       [&] {
         fs::remove(image);
         fs::create_directory(image);
       },
       reportAndLoading("s.txt"), e4("not a regular file")},
      {"spray file removed", [&] { fs::remove(sprays); }, kOpenError,
       e3("cannot open the file: No such file or directory")},
      {"spray file emptied", [&] { test::writeFile(sprays, ""); },
       "Error parsing Spray File: couldn't read the numebr of sprays!\n", e3("the file is empty")},
      {"spray file cut inside its last point", [&] { test::writeFile(sprays, "2 1\n0 0\n0"); },
       "Error parsing Spray File: couldn't read the 0-ith y coordinate of spray 1!\n",
       e3("the file ends after 3 of the 4 numbers its counts ask for")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::error_code ignored;
    fs::remove_all(dir_.path(), ignored);
    fs::create_directory(dir_.path());
    writeInputs(dir_.path(), 7, 3);
    ASSERT_EQ(runDefault(dir_.path()).exitStatus, 0);
    const Expected first = expectedFor(input_, 7, 3);

    c.change();
    const std::vector<std::string> before = dir_.list();
    const auto r = runDefault(dir_.path());
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(test::readFile(dir_ / ("in.bmp_s.txt" + kKaven)), first.kaven);
    EXPECT_EQ(test::readFile(dir_ / ("in.bmp_s.txt" + kAce)), first.ace);
    EXPECT_EQ(test::readFile(dir_ / ("in.bmp_s.txt" + kRsr)), first.rsr);
    EXPECT_EQ(dir_.list(), before);
  }
}

TEST_F(RunFaultsTest, AnImageReplacedBetweenRunsGivesTheNewResults) {
  writeInputs(dir_.path(), 7, 3);
  ASSERT_EQ(runDefault(dir_.path()).exitStatus, 0);
  const std::string second = test::bitmapBytes(5, 4, [](int x, int y) {
    return Rgb{static_cast<std::uint8_t>(200 - 9 * x), static_cast<std::uint8_t>(3 + 11 * y),
               static_cast<std::uint8_t>(77 + x + y)};
  });
  test::writeFile(dir_ / "in.bmp", second);
  const auto r = runDefault(dir_.path());
  ASSERT_EQ(r.exitStatus, 0);
  const Expected e = expectedFor(second, 5, 4);
  EXPECT_EQ(test::readFile(dir_ / ("in.bmp_s.txt" + kKaven)), e.kaven);
  EXPECT_EQ(test::readFile(dir_ / ("in.bmp_s.txt" + kAce)), e.ace);
  EXPECT_EQ(test::readFile(dir_ / ("in.bmp_s.txt" + kRsr)), e.rsr);
  EXPECT_EQ(dir_.list(), inputsAndOutputs());
}

// Headers and counts that claim far more than the file holds: refused from
// the sizes alone, before anything of that size is allocated (under the
// sanitizers such an allocation would itself end the run).
TEST_F(RunFaultsTest, SizesThatOverflowAreRefusedWithoutAllocating) {
  const auto withPixels = [](test::Bytes bytes) {
    bytes.insert(bytes.end(), 96, 0x11);
    return bytes;
  };
  const struct {
    const char* why;
    test::Bytes bitmap;
    std::string reason;
  } bitmaps[] = {
      {"3 x 2^30 x 4 pixel bytes: 0 in 32-bit arithmetic",
       withPixels(test::buildBitmap({.width = 1 << 30, .height = 4})),
       "truncated: the file holds 150 of its 12884901942 bytes"},
      {"2^31 - 1 squared pixels",
       withPixels(test::buildBitmap({.width = INT32_MAX, .height = INT32_MAX})),
       "truncated: the file holds 150 of its 13835058048839712822 bytes"},
      {"padded rows of 2^32 + 4 bytes: 4 in 32-bit arithmetic",
       withPixels(test::buildBitmap({.width = 1431655766, .height = 1})),
       "truncated: the file holds 150 of its 4294967354 bytes"},
  };
  for (const auto& c : bitmaps) {
    SCOPED_TRACE(c.why);
    writeInputs(dir_.path(), 2, 2);
    test::writeFile(dir_ / "in.bmp", c.bitmap);
    const auto r = runDefault(dir_.path());
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, reportAndLoading("s.txt"));
    EXPECT_EQ(r.err, e4(c.reason));
    EXPECT_EQ(dir_.list(), sorted({"in.bmp", "s.txt"}));
  }

  const std::string coordinate = "Error parsing Spray File: couldn't read the ";
  const struct {
    const char* why;
    std::string sprays;
    std::string out;
    std::string reason;
  } sprayFiles[] = {
      {"2^16 x 2^16 points: 0 in 32-bit arithmetic", "65536 65536\n0 0 0 0 0 0\n",
       coordinate + "3-ith x coordinate of spray 0!\n",
       "the file ends after 6 of the 8589934592 numbers its counts ask for"},
      {"(2^31 - 1) squared points", "2147483647 2147483647\n0.1 0.2\n",
       coordinate + "1-ith x coordinate of spray 0!\n",
       "the file ends after 2 of the 9223372028264841218 numbers its counts ask for"},
      {"2^27 x 2 points of 16 bytes: 2^32 bytes", "134217728 2\n0 0\n",
       coordinate + "1-ith x coordinate of spray 0!\n",
       "the file ends after 2 of the 536870912 numbers its counts ask for"},
      {"a spray count beyond 32 bits", "4294967297 1\n0 0\n",
       "Error parsing Spray File: invalid number of sprays or points per spray!\n",
       "line 1: the number of sprays, 4294967297, is more than 2147483647"},
      {"a negative point count", "2 -1\n0 0\n",
       "Error parsing Spray File: invalid number of sprays or points per spray!\n",
       "line 1: the number of points per spray, -1, is negative"},
  };
  for (const auto& c : sprayFiles) {
    SCOPED_TRACE(c.why);
    writeInputs(dir_.path(), 2, 2);
    test::writeFile(dir_ / "s.txt", c.sprays);
    const auto r = runDefault(dir_.path());
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, e3(c.reason));
    EXPECT_EQ(dir_.list(), sorted({"in.bmp", "s.txt"}));
  }
}

// Memory runs out: for the input plane, which the loader reports as a failed
// load; for anything after it, or for a spray table that grows with its file,
// the run's own message. The input is a sparse file of 8000 x 8000 pixels
// (192 MB), each result plane far larger; the spray file holds three million
// points (48 MB in memory).
TEST_F(RunFaultsTest, RunningOutOfMemoryIsAFatalErrorWithItsMessage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitized binary cannot run with a capped address space";
#else
  constexpr rlim_t kMiB = 1 << 20;
  const std::string noMemory = "\nERROR: not enough memory.\n\n";
  const struct {
    const char* why;
    bool bigImage;
    bool bigSprays;
    rlim_t addressSpace;
    std::string out;
    std::string err;
  } cases[] = {
      {"no room for the input plane", true, false, 64 * kMiB, reportAndLoading("s.txt"),
       e4("not enough memory for 8000 x 8000 pixels")},
      {"no room for the result planes", true, false, 512 * kMiB,
       reportAndLoading("s.txt") + "\nLoaded Bitmap: in.bmp", noMemory},
      {"no room for the spray table", false, true, 32 * kMiB, "", noMemory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    test::TempDir folder;
    writeInputs(folder.path(), 3, 2);
    if (c.bigImage) {
      test::writeFile(folder / "in.bmp", test::buildBitmap({.width = 8000, .height = 8000}));
      fs::resize_file(folder / "in.bmp", 54 + 8000 * 8000 * 3);
    }
    if (c.bigSprays) {
      std::string points;
      for (int i = 0; i < 3000000; ++i)
        points += "0 0 ";
      test::writeFile(folder / "s.txt", "1 3000000\n" + points);
    }
    const auto r = runDefault(folder.path(), {.addressSpace = c.addressSpace});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(folder.list(), sorted({"in.bmp", "s.txt"}));
  }
#endif
}

// White space of any kind, a missing last line end and bytes after the last
// needed number change nothing; a NUL byte where a number is needed stops the
// load like any other character that is not part of a number.
TEST_F(RunFaultsTest, SprayFilesWithOddBytes) {
  const struct {
    const char* why;
    std::string sprays;
    std::string failure;  // empty: the run completes
    std::string reason;
  } cases[] = {
      {"no final line end", "2 1\n0 0\n0 0", "", ""},
      {"CRLF line ends", "2 1\r\n0 0\r\n0 0\r\n", "", ""},
      {"CR line ends", "2 1\r0 0\r0 0\r", "", ""},
      {"NUL bytes after the last number", std::string("2 1\n0 0\n0 0\0\0\0junk\0", 20), "", ""},
      {"NUL where the last y is needed",
       std::string("2 1\n0 0\n0 \0"
                   "0",
                   12),
       "Error parsing Spray File: couldn't read the 0-ith y coordinate of spray 1!\n",
       "line 3: '\\x000' is not a number"},
      {"NUL as the first byte",
       std::string("\0"
                   "2 1\n0 0\n0 0\n",
                   13),
       "Error parsing Spray File: couldn't read the numebr of sprays!\n",
       "line 1: '\\x002' is not a whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    test::TempDir folder;
    writeInputs(folder.path(), 3, 2);
    test::writeFile(folder / "s.txt", c.sprays);
    const auto r = runDefault(folder.path());
    if (c.failure.empty()) {
      EXPECT_EQ(r.exitStatus, 0);
      EXPECT_EQ(r.err, "");
      const Expected e = expectedFor(input_, 3, 2);
      EXPECT_EQ(test::readFile(folder / ("in.bmp_s.txt" + kKaven)), e.kaven);
      EXPECT_EQ(test::readFile(folder / ("in.bmp_s.txt" + kAce)), e.ace);
      EXPECT_EQ(test::readFile(folder / ("in.bmp_s.txt" + kRsr)), e.rsr);
      EXPECT_EQ(folder.list(), inputsAndOutputs());
    } else {
      EXPECT_EQ(r.exitStatus, 1);
      EXPECT_EQ(r.out, c.failure);
      EXPECT_EQ(r.err, e3(c.reason));
      EXPECT_EQ(folder.list(), sorted({"in.bmp", "s.txt"}));
    }
  }
}

TEST_F(RunFaultsTest, ImagesOfNulBytesOrTextAreNotBitmaps) {
  const struct {
    const char* why;
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"NUL bytes only", std::string(200, '\0'),
       "not a picture kaven reads: not a BMP, PNG, JPEG or TIFF file"},
      {"text with CRLF line ends", "BM text\r\nthat is\r\nno bitmap\r\n",
       "truncated: the file holds 29 of the 168653687 bytes its headers need"},
      {"\"BM\" and NUL bytes", "BM" + std::string(100, '\0'),
       "an information header of 0 bytes; only 12-byte (OS/2) and 40-byte or larger headers are "
       "read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    writeInputs(dir_.path(), 2, 2);
    test::writeFile(dir_ / "in.bmp", c.bytes);
    const auto r = runDefault(dir_.path());
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, reportAndLoading("s.txt"));
    EXPECT_EQ(r.err, e4(c.reason));
    EXPECT_EQ(dir_.list(), sorted({"in.bmp", "s.txt"}));
  }
}

// Values the shell can pass but nobody means: empty, far too long, beyond
// the integer range.
TEST_F(RunFaultsTest, CommandLineValuesThatAreEmptyOrHuge) {
  const std::string longName(100000, 'n');
  const struct {
    const char* why;
    std::vector<std::string> args;
    int status;
    std::string out;  // for a complete run: the output every name must appear in
    std::string err;
  } cases[] = {
      {"empty spray file name", {"-if", "in.bmp", "-sf", ""}, 1, "", kE1},
      {"100,000-character image name",
       {"-if", longName, "-sf", "s.txt"},
       1,
       reportAndLoading("s.txt"),
       e4("cannot open the file: File name too long")},
      {"100,000-character spray file name",
       {"-if", "in.bmp", "-sf", longName},
       1,
       kOpenError,
       e3("cannot open the file: File name too long")},
      {"empty slope: 0, clamped to 1",
       {"-if", "in.bmp", "-sf", "s.txt", "-s", ""},
       0,
       "\nWriting output file: in.bmp_s.txt_ACE__s_1_spp_2_pps_1.bmp\n",
       ""},
      {"empty spp: 0, so copies of the picture",
       {"-if", "in.bmp", "-sf", "s.txt", "-spp", ""},
       0,
       "\nWriting output file: in.bmp_s.txt_RSR__spp_0_pps_1.bmp\n",
       "\nWARNING: -spp reads as 0, so no spray looks at any pixel: the three outputs are copies "
       "of the picture.\n"},
      {"empty seed: refused",
       {"-if", "in.bmp", "-sf", "s.txt", "-seed", ""},
       1,
       "",
       "\nERROR: -seed needs a whole number from 0 to 4294967295, not \"\".\n\n"},
      {"100,000-digit spp: saturated, then capped",
       {"-if", "in.bmp", "-sf", "s.txt", "-spp", std::string(100000, '9')},
       0,
       "\nWriting output file: in.bmp_s.txt_RSR__spp_2_pps_1.bmp\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    test::TempDir folder;
    writeInputs(folder.path(), 3, 2);
    const auto r = run(c.args, folder.path());
    EXPECT_EQ(r.exitStatus, c.status);
    EXPECT_EQ(r.err, c.err);
    if (c.status == 0) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
      EXPECT_TRUE(r.out.ends_with("\nExiting successfully\n\n"));
      EXPECT_EQ(folder.list().size(), 5u);
    } else {
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(folder.list(), sorted({"in.bmp", "s.txt"}));
    }
  }
}

// Output names hold the image name whole: an image name that the file system
// takes can still make output names it does not. The run says so before it
// filters, and leaves no temporary.
TEST_F(RunFaultsTest, OutputNamesBeyondTheFileSystemsLimitFailBeforeFiltering) {
  const std::string image = std::string(246, 'i') + ".bmp";  // 250 bytes: within the limit of 255
  writeInputs(dir_.path(), 3, 2);
  fs::rename(dir_ / "in.bmp", dir_ / image);
  const auto r = run({"-if", image, "-sf", "s.txt"}, dir_.path());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "\nERROR: cannot write the output file " + image + "_s.txt" + kKaven +
                       ": File name too long\n\n");
  EXPECT_TRUE(r.out.ends_with("\nLoaded Bitmap: " + image)) << r.out;
  EXPECT_EQ(dir_.list(), sorted({image, "s.txt"}));
}

TEST_F(RunFaultsTest, NonAsciiFileNamesWorkEndToEnd) {
  const std::string image = "Bild äöü 画像.bmp";
  const std::string sprays = "Sprüh-Datei 😀.txt";
  writeInputs(dir_.path(), 4, 3);
  fs::rename(dir_ / "in.bmp", dir_ / image);
  fs::rename(dir_ / "s.txt", dir_ / sprays);
  const auto r = run({"-if", image, "-sf", sprays}, dir_.path());
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.out.find("\nLoaded Spray File: " + sprays + "\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nLoaded Bitmap: " + image), std::string::npos);
  const Expected e = expectedFor(input_, 4, 3);
  const std::string stem = image + "_" + sprays;
  EXPECT_EQ(test::readFile(dir_ / (stem + kKaven)), e.kaven);
  EXPECT_EQ(test::readFile(dir_ / (stem + kAce)), e.ace);
  EXPECT_EQ(test::readFile(dir_ / (stem + kRsr)), e.rsr);
  EXPECT_EQ(dir_.list(), sorted({image, sprays, stem + kKaven, stem + kAce, stem + kRsr}));
}

}  // namespace
}  // namespace kaven
