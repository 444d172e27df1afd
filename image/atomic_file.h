// Whole-or-nothing output files.
//
// An AtomicFile collects its bytes in a temporary file beside the target and
// renames it over the target only once every byte, the flush and the close
// have succeeded. Until then, and after any failure, a file that already
// carries the target's name stays exactly as it was, and no temporary is left
// behind.
//
// A target that exists but is not a regular file (a terminal, /dev/null,
// /dev/full, a FIFO) is written directly: renaming over a device would replace
// the device node, not feed it.
//
// Writes go to the file at once, unbuffered: batch small writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kaven {

// A file that appears under its name only when completely written.
class AtomicFile {
 public:
  // Opens a temporary beside target (or target itself when it exists and is not a regular file).
  // Nothing when the temporary cannot be created or an existing target may not be written;
  // error, when given, then holds the errno of the step that failed.
  static std::optional<AtomicFile> create(std::string_view target, int* error = nullptr);

  // Whether create(target) would write target itself (a device, a pipe) rather than a
  // temporary renamed over it.
  static bool writesInPlace(std::string_view target);

  // Whether create(target) would succeed now: empty when it would, else why
  // not ("is a directory", or the system's reason for the failing step). It
  // creates and removes the temporary that create() would use, and changes
  // nothing else.
  static std::string probe(std::string_view target);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Not committed: the temporary is removed.
  ~AtomicFile();

  // False on any short or failed write; every later write and the commit then fail too.
  [[nodiscard]] bool write(std::span<const std::byte> bytes);

  // The same at a given offset, leaving the position of write() where it was: for a format
  // that goes back to its header once the rest is written. Not for a device or pipe.
  [[nodiscard]] bool writeAt(std::uint64_t offset, std::span<const std::byte> bytes);

  // Makes what is written so far durable ahead of the commit, which then has
  // little left to sync: files finished at once are synced side by side and
  // still put in place in turn. False on failure, and the commit fails too.
  [[nodiscard]] bool sync();

  // Flush, close, rename into place; false on any failure (temporary removed).
  // The file is closed afterwards either way.
  [[nodiscard]] bool commit();

  // The name the bytes are written under until the commit: the temporary, or
  // the target itself when it is written directly. Empty once closed.
  const std::string& workingName() const { return workingName_; }

  // The errno of the first write, sync, close or rename that failed; 0 while none has.
  int error() const { return error_; }

 private:
  AtomicFile(int fd, std::string target, std::string workingName, bool direct);
  void discard() noexcept;
  bool fail(int error) noexcept;
  void wrote(std::size_t bytes) noexcept;

  int fd_ = -1;
  std::string target_;
  std::string workingName_;
  bool direct_ = false;
  bool failed_ = false;
  int error_ = 0;
  std::uint64_t unsent_ = 0;  // bytes written since the system was last asked to send them on
};

}  // namespace kaven
