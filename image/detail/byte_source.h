// Where a decoder reads a picture file's bytes from: an open file, read only
// as far as the decoder asks (so that what follows the picture costs
// nothing), or bytes already in memory (for fuzzers and tests).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kaven::detail {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // The file's length when it was opened.
  virtual std::uint64_t size() const = 0;
  // Copies up to into.size() bytes from offset; fewer only at the end of the
  // file or on a read error (then failed() holds its errno). Several threads
  // may read at once: a read keeps no position of its own.
  virtual std::size_t read(std::uint64_t offset, std::span<std::uint8_t> into) = 0;
  // The errno of the first read that failed, 0 when none did.
  int failed() const { return error_.load(std::memory_order_relaxed); }

 protected:
  // Keeps the first error only, whichever thread read it.
  void fail(int error) {
    int none = 0;
    error_.compare_exchange_strong(none, error, std::memory_order_relaxed);
  }

 private:
  std::atomic<int> error_{0};
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::size_t read(std::uint64_t offset, std::span<std::uint8_t> into) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// Reads with pread from a descriptor the caller keeps open. A file cut
// shorter while it is read just ends early for the decoder.
class FileSource final : public ByteSource {
 public:
  FileSource(int fd, std::uint64_t length) : fd_(fd), length_(length) {}
  std::uint64_t size() const override { return length_; }
  std::size_t read(std::uint64_t offset, std::span<std::uint8_t> into) override;

 private:
  int fd_;
  std::uint64_t length_;
};

}  // namespace kaven::detail
