/*
 * Checks that a file written through AtomicFile appears under its target name whole or not at all:
 * the bytes collect in a temporary beside the target until commit() puts them in place. Most tests
 * follow one path, from create() through write() or writeAt() to commit() or destruction, and
 * judge the outcome by the directory listing, the bytes read back and the mode bits. Devices are
 * the exception and are written directly. Umask, file size limit and user id belong to the whole
 * process, so tests change them only within a scope or in a child process.
 */
#include "image/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "image_test_support.h"

namespace {

using kaven::AtomicFile;
using namespace kaven::test;

// Returns a view of the caller's characters, not a copy, so the text must outlive its use; string
// literals do. The terminating NUL is not part of it.
std::span<const std::byte> asBytes(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Uses lstat, so a symbolic link would report its own mode and not its target's. The result still
// holds the file type bits, which is why callers mask it with 07777.
mode_t modeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode;
}

// The umask belongs to the process, so the destructor puts the old one back even when a failed
// ASSERT leaves the test early. A copy would restore it a second time, hence no copying.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t previous_;
};

// GoogleTest builds a new fixture for each test, so the exact directory listings below see only
// what their own test created.
class AtomicFileTest : public testing::Test {
 protected:
  TempDir dir;
};

TEST_F(AtomicFileTest, BytesAppearUnderTheTargetNameOnlyAtTheCommit) {
  auto file = AtomicFile::create(dir.file("out.bin"));
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write(asBytes("abc")));
  // An empty write succeeds and adds nothing: the final content is "abcdef".
  ASSERT_TRUE(file->write(asBytes("")));
  ASSERT_TRUE(file->write(asBytes("def")));
  const std::vector<std::string> during = dir.list();
  ASSERT_EQ(during.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(during[0].rfind("out.bin.tmp", 0), 0u) << during[0];
  EXPECT_EQ(during[0].size(), std::string("out.bin.tmp").size() + 6);
  EXPECT_EQ(dir.file(during[0]), file->workingName());

  ASSERT_TRUE(file->commit());
  EXPECT_EQ(dir.list(), std::vector<std::string>{"out.bin"});
  EXPECT_EQ(readBytes(dir.file("out.bin")), bytesOf("abcdef"));
  // A committed file is finished: neither another write nor a second commit succeeds.
  EXPECT_FALSE(file->write(asBytes("x")));
  EXPECT_FALSE(file->commit());
}

TEST_F(AtomicFileTest, ANewFileGetsTheModeOfAnyNewFile) {
  // The expected modes are 0644, 0640, 0600 and 0666 in turn. A temporary left at a private 0600
  // would pass for 077 alone.
  for (const mode_t mask : {022, 027, 077, 0}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
    const UmaskScope scope(mask);
    // Both files must go before each round, because a replaced file keeps its permissions and
    // would carry over the mode of the previous umask. On the first round there is nothing to
    // remove, which is not an error.
    std::filesystem::remove(dir.file("out.bin"));
    std::filesystem::remove(dir.file("plain.bin"));
    auto file = AtomicFile::create(dir.file("out.bin"));
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(asBytes("x")));
    ASSERT_TRUE(file->commit());
    writeFile(dir.file("plain.bin"), bytesOf("x"));
    EXPECT_EQ(modeOf(dir.file("out.bin")) & 07777, 0666 & ~mask);
    EXPECT_EQ(modeOf(dir.file("out.bin")) & 07777, modeOf(dir.file("plain.bin")) & 07777);
  }
}

TEST_F(AtomicFileTest, AReplacedFileKeepsItsPermissions) {
  writeFile(dir.file("out.bin"), bytesOf("old"));
  // Under the common umask 022 a new file would get 0644, so 0640 can be told apart from a
  // default.
  ASSERT_EQ(::chmod(dir.file("out.bin").c_str(), 0640), 0);
  auto file = AtomicFile::create(dir.file("out.bin"));
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write(asBytes("new")));
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(readBytes(dir.file("out.bin")), bytesOf("new"));
  EXPECT_EQ(modeOf(dir.file("out.bin")) & 07777, 0640u);
}

TEST_F(AtomicFileTest, WithoutACommitTheExistingFileStaysAndNoTemporaryRemains) {
  writeFile(dir.file("out.bin"), bytesOf("the earlier result"));
  {
    // The inner block destroys the file without a commit, and that destruction is what must remove
    // the temporary.
    auto file = AtomicFile::create(dir.file("out.bin"));
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(asBytes("half of a new")));
    EXPECT_EQ(dir.list().size(), 2u);
  }
  EXPECT_EQ(dir.list(), std::vector<std::string>{"out.bin"});
  EXPECT_EQ(readBytes(dir.file("out.bin")), bytesOf("the earlier result"));
}

TEST_F(AtomicFileTest, AFailedWriteFailsTheCommitAndLeavesTheExistingFile) {
  writeFile(dir.file("out.bin"), bytesOf("the earlier result"));
  auto file = AtomicFile::create(dir.file("out.bin"));
  ASSERT_TRUE(file);
  {
    // The write of 20 bytes exceeds the limit of 4. The limit ends with this block, so the
    // failures after it come from the remembered error and not from the limit.
    const FileSizeLimit limit(4);
    ASSERT_TRUE(limit.active());
    EXPECT_FALSE(file->write(asBytes("more than four bytes")));
  }
  EXPECT_EQ(file->error(), EFBIG);
  EXPECT_FALSE(file->write(asBytes("x"))) << "a failed file stays failed";
  EXPECT_FALSE(file->commit());
  EXPECT_EQ(file->error(), EFBIG) << "the first failure is the one told";
  // The temporary is already gone here although the object is still alive.
  EXPECT_EQ(dir.list(), std::vector<std::string>{"out.bin"});
  EXPECT_EQ(readBytes(dir.file("out.bin")), bytesOf("the earlier result"));
}

// 250 characters leave no room for the temporary's suffix within the usual
// 255-byte limit on a name.
TEST_F(AtomicFileTest, ANameAtTheLengthLimitIsStillWritten) {
  // The usual suffix, ".tmp" and six more characters, would make 250 + 10 = 260.
  const std::string name(250, 'n');
  auto file = AtomicFile::create(dir.file(name));
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write(asBytes("long")));
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(dir.list(), std::vector<std::string>{name});
  EXPECT_EQ(readBytes(dir.file(name)), bytesOf("long"));
}

TEST_F(AtomicFileTest, NoFileIsCreatedInAMissingDirectory) {
  const struct {
    std::string target;
    int error;
  } cases[] = {
      {dir.file("missing/out.bin"), ENOENT},
      {"", ENOENT},
      {dir.file("out") + std::string(1, '\0') + "x", EINVAL},
      {dir.path().string(), EISDIR},  // a directory is not written into
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Reset for each case, so a refusal that sets no error code is noticed.
    int error = 0;
    EXPECT_FALSE(AtomicFile::create(c.target, &error));
    EXPECT_EQ(error, c.error);
  }
  EXPECT_EQ(dir.list(), std::vector<std::string>{});
}

// A format that writes its header last: the bytes at an offset land there,
// and the file written in order around them is whole.
TEST_F(AtomicFileTest, BytesWrittenAtAnOffsetLandThere) {
  auto file = AtomicFile::create(dir.file("out.bin"));
  ASSERT_TRUE(file);
  // Fills offsets 0 to 7, so the next piece begins at 8 without a gap; the last call then replaces
  // only the four dots.
  ASSERT_TRUE(file->writeAt(0, asBytes("....body")));
  ASSERT_TRUE(file->writeAt(8, asBytes(" and tail")));
  ASSERT_TRUE(file->writeAt(0, asBytes("HEAD")));
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(readBytes(dir.file("out.bin")), bytesOf("HEADbody and tail"));
  EXPECT_FALSE(AtomicFile::writesInPlace(dir.file("out.bin")));
  EXPECT_FALSE(AtomicFile::writesInPlace(dir.file("missing.bin")));
}

// Permission bits do not bind root, which is how CI runs: root checks them
// in a child that has dropped to the unprivileged "nobody" (65534), in a
// folder that user owns.
void expectProtectedFilesAndDirectoriesAreNotWritten(const TempDir& dir) {
  writeFile(dir.file("locked.bin"), bytesOf("keep"));
  ASSERT_EQ(::chmod(dir.file("locked.bin").c_str(), 0444), 0);
  EXPECT_FALSE(AtomicFile::create(dir.file("locked.bin")));
  EXPECT_EQ(AtomicFile::probe(dir.file("locked.bin")), "Permission denied");
  EXPECT_EQ(readBytes(dir.file("locked.bin")), bytesOf("keep"));

  std::filesystem::create_directory(dir.file("readonly"));
  writeFile(dir.file("readonly/out.bin"), bytesOf("keep"));
  ASSERT_EQ(::chmod(dir.file("readonly").c_str(), 0555), 0);
  // The file's own mode is not what stops this: a temporary beside it and the rename over it both
  // need write permission on the directory.
  EXPECT_FALSE(AtomicFile::create(dir.file("readonly/out.bin")));
  EXPECT_FALSE(AtomicFile::create(dir.file("readonly/new.bin")));
  EXPECT_EQ(AtomicFile::probe(dir.file("readonly/new.bin")), "Permission denied");
  EXPECT_EQ(readBytes(dir.file("readonly/out.bin")), bytesOf("keep"));
  // Write permission must return before the directory can be emptied during cleanup by an ordinary
  // user.
  ASSERT_EQ(::chmod(dir.file("readonly").c_str(), 0755), 0);
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"locked.bin", "readonly"}));
}

TEST_F(AtomicFileTest, ProtectedFilesAndDirectoriesAreNotWritten) {
  if (::geteuid() != 0) {
    expectProtectedFilesAndDirectoriesAreNotWritten(dir);
    return;
  }
  constexpr uid_t nobody = 65534;
  // A separate folder is handed to the unprivileged user while the process is still root; the
  // parent keeps the object and outlives the child.
  const TempDir owned;
  ASSERT_EQ(::chown(owned.path().c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chmod(owned.path().c_str(), 0755), 0);
  // The parent of the folder must let nobody through, as /tmp does.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group must change first, since after setuid the process no longer has the right to
    // change it.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
      ::_exit(3);
    }
    // Failures recorded in the child stay in its memory, so its exit status carries the verdict to
    // the parent. Leaving through _exit skips destructors and the rest of the test run, which
    // belong to the parent.
    expectProtectedFilesAndDirectoriesAreNotWritten(owned);
    ::_exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status has a meaning only after a normal exit; a child killed by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not become nobody; 1: a check failed (above)";
}

// probe() answers what create() would do, and leaves nothing behind.
TEST_F(AtomicFileTest, AProbeTellsWhetherAFileCanBeCreatedAndWhyNot) {
  std::filesystem::create_directory(dir.file("folder"));
  writeFile(dir.file("old.bin"), bytesOf("keep"));
  // The relative link target is resolved from the link's own directory, not from the working
  // directory.
  ASSERT_EQ(::symlink("old.bin", dir.file("link.bin").c_str()), 0);
  const struct {
    std::string target;
    std::string reason;
  } cases[] = {
      {dir.file("new.bin"), ""},
      {dir.file("old.bin"), ""},
      {dir.file("link.bin"), ""},
      {dir.file("folder"), "is a directory"},
      {dir.file("missing/new.bin"), "No such file or directory"},
      {dir.file("old.bin/new.bin"), "Not a directory"},
      {dir.file(std::string(250, 'n')), ""},  // the temporary gets a short name
      {dir.file(std::string(300, 'n')), "File name too long"},
      {"", "No such file or directory"},
      {dir.file("a") + std::string(1, '\0'), "the name holds a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(AtomicFile::probe(c.target), c.reason);
  }
  if (std::filesystem::is_character_file("/dev/null")) {
    EXPECT_EQ(AtomicFile::probe("/dev/null"), "");
  }
  EXPECT_EQ(readBytes(dir.file("old.bin")), bytesOf("keep"));
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"folder", "link.bin", "old.bin"}));
}

// Renaming over a device would replace the device node: devices are written
// directly, and every write is still checked.
TEST(AtomicFileDeviceTest, DevicesAreWrittenInPlace) {
  if (!std::filesystem::is_character_file("/dev/null") ||
      !std::filesystem::is_character_file("/dev/full")) {
    GTEST_SKIP() << "needs /dev/null and /dev/full";
  }
  auto null = AtomicFile::create("/dev/null");
  ASSERT_TRUE(null);
  // The working name is the device itself, so no temporary is involved.
  EXPECT_EQ(null->workingName(), "/dev/null");
  EXPECT_TRUE(null->write(asBytes("discarded")));
  EXPECT_TRUE(null->commit());

  auto full = AtomicFile::create("/dev/full");
  ASSERT_TRUE(full);
  // Every write to /dev/full fails with ENOSPC, which makes a full disk easy to reproduce.
  EXPECT_FALSE(full->write(asBytes("no space")));
  EXPECT_EQ(full->error(), ENOSPC);
  EXPECT_FALSE(full->commit());
  EXPECT_TRUE(AtomicFile::writesInPlace("/dev/full"));

  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
}

TEST_F(AtomicFileTest, ASymbolicLinkStaysAndItsFileIsReplaced) {
  std::filesystem::create_directory(dir.file("real"));
  writeFile(dir.file("real/out.bin"), bytesOf("old"));
  // The link and its file lie in different directories, so the final listing also shows that no
  // temporary stays beside the link.
  std::filesystem::create_symlink(dir.file("real/out.bin"), dir.file("link.bin"));
  auto file = AtomicFile::create(dir.file("link.bin"));
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write(asBytes("new")));
  ASSERT_TRUE(file->commit());
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.bin")));
  EXPECT_EQ(readBytes(dir.file("real/out.bin")), bytesOf("new"));
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"link.bin", "real"}));
}

TEST_F(AtomicFileTest, MovingHandsOverTheTemporary) {
  auto first = AtomicFile::create(dir.file("a.bin"));
  auto second = AtomicFile::create(dir.file("b.bin"));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->write(asBytes("a")));
  AtomicFile moved = std::move(*first);
  first.reset();  // the moved-from file must not remove what it handed over
  // Both temporaries still exist: the first now belongs to the moved object, the second to its
  // own.
  ASSERT_EQ(dir.list().size(), 2u);
  // Assigning over an uncommitted file discards that file's temporary.
  moved = std::move(*second);
  second.reset();
  // Only the temporary for b.bin is left. The target name moves along with it, so the commit below
  // creates b.bin and a.bin never appears.
  ASSERT_EQ(dir.list().size(), 1u);
  ASSERT_TRUE(moved.write(asBytes("b")));
  ASSERT_TRUE(moved.commit());
  EXPECT_EQ(dir.list(), std::vector<std::string>{"b.bin"});
  EXPECT_EQ(readBytes(dir.file("b.bin")), bytesOf("b"));
}

}  // namespace
