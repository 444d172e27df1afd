/*
 * Gives each test a uniquely named directory and reads or writes whole files in binary mode. A
 * failed setup or write is recorded as a gtest expectation, so the test carries on. The
 * byte-vector overloads go through the string ones.
 */
#include "support/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace kaven::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kaven-test-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so pattern holds the real name afterwards. On failure
  // path_ stays empty, which is what ok() and the destructor test.
  if (mkdtemp(pattern.data()) != nullptr) {
    path_ = pattern;
  }
  EXPECT_TRUE(ok()) << "no scratch directory";
}

TempDir::~TempDir() {
  if (path_.empty())
    return;
  // The error_code overloads keep filesystem errors from throwing out of a destructor.
  std::error_code ignored;
  // Tests may have taken the owner's rights away to provoke failures.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(std::string_view name, std::string_view content) const {
  const std::filesystem::path file = path_ / name;
  writeFile(file, content);
  return file.string();
}

std::vector<std::string> TempDir::list() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no specified order.
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Bytes readBytes(const std::filesystem::path& path) {
  const std::string text = readFile(path);
  return Bytes(text.begin(), text.end());
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << path;
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
  writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace kaven::test
