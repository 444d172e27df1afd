// Scratch folders and whole-file reads and writes, for every test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kaven::test {

using Bytes = std::vector<std::uint8_t>;

// A fresh empty directory, removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Writes content byte for byte and returns the file's path.
  std::string write(std::string_view name, std::string_view content) const;
  // Names in the directory, sorted.
  std::vector<std::string> list() const;

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);
Bytes readBytes(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, std::string_view bytes);
void writeFile(const std::filesystem::path& path, const Bytes& bytes);

// The absolute path of a file under tests/data.
inline std::string dataPath(const std::string& relative) {
  return std::string(KAVEN_TEST_DATA) + "/" + relative;
}

}  // namespace kaven::test
