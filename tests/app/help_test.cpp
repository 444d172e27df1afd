// --help against the parser and the documents: every option it lists is one
// the parser takes, the README's option table and the man page list the same
// ones with the same defaults, and its example runs as written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/options.h"
#include "support/files.h"
#include "support/process.h"

namespace kaven {
namespace {

namespace fs = std::filesystem;

std::string helpText() {
  std::ostringstream out;
  printHelp(out);
  return out.str();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Each option of a document with the text that describes it.
using Entries = std::map<std::string, std::string>;

// --help's "Options:" block: an entry begins "  -name" and goes on in lines
// indented further.
Entries helpEntries(const std::string& help) {
  Entries entries;
  bool inOptions = false;
  std::string current;
  for (const std::string& line : linesOf(help)) {
    if (line == "Options:") {
      inOptions = true;
    } else if (inOptions && line.empty()) {
      break;
    } else if (inOptions && line.starts_with("  -")) {
      current = line.substr(2, line.find(' ', 2) - 2);
      entries[current] = line;
    } else if (inOptions) {
      entries[current] += line;
    }
  }
  return entries;
}

// The README's option table, in its Usage section:
// | `-name VALUE` | meaning | default |.
Entries readmeEntries(const std::string& readme) {
  Entries entries;
  const std::regex row(R"(^\| `(-[-A-Za-z]+)[^|]*\|([^|]*)\|([^|]*)\|$)");
  bool inUsage = false;
  for (const std::string& line : linesOf(readme)) {
    if (line.starts_with("## ")) {
      inUsage = line == "## Usage";
    }
    std::smatch m;
    if (inUsage && std::regex_match(line, m, row)) {
      entries[m[1]] = m[2].str() + " (default" + m[3].str() + ")";
    }
  }
  return entries;
}

// The man page's OPTIONS section: each .TP, then a line naming the options,
// then their paragraph, up to the next .TP, .PP or section.
Entries manEntries(const std::string& man) {
  Entries entries;
  const std::regex name(R"(\\-(\\-)?[A-Za-z]+)");
  bool inOptions = false;
  bool naming = false;
  std::vector<std::string> current;
  for (const std::string& line : linesOf(man)) {
    if (line.starts_with(".SH") || line == ".TP" || line == ".PP") {
      if (line.starts_with(".SH")) {
        inOptions = line == ".SH OPTIONS";
      }
      naming = inOptions && line == ".TP";
      current.clear();
    } else if (naming) {
      for (std::sregex_iterator it(line.begin(), line.end(), name), end; it != end; ++it) {
        current.push_back(std::regex_replace(it->str(), std::regex(R"(\\-)"), "-"));
        entries[current.back()];
      }
      naming = false;
    } else {
      for (const std::string& option : current) {
        entries[option] += line + " ";
      }
    }
  }
  return entries;
}

std::set<std::string> namesOf(const Entries& entries) {
  std::set<std::string> names;
  for (const auto& [option, text] : entries) {
    names.insert(option);
  }
  return names;
}

// An option the parser does not know is the only one it calls unknown; one
// that takes a value says that it is missing.
TEST(HelpTest, EveryOptionListedIsOneTheParserTakes) {
  const Entries entries = helpEntries(helpText());
  ASSERT_GE(entries.size(), 16u);
  for (const auto& [option, text] : entries) {
    SCOPED_TRACE(option);
    std::vector<const char*> argv = {"kaven", option.c_str(), nullptr};
    Settings settings;
    std::ostringstream out;
    std::ostringstream err;
    parseOptions(2, argv.data(), settings, out, err);
    EXPECT_EQ(out.str().find("Unknown parameter"), std::string::npos) << out.str();
  }
  for (const std::string& line : linesOf(helpText())) {
    EXPECT_LE(line.size(), 80u) << line;
  }
}

// The options with a number for a default state it alike everywhere, and it
// is the one the run starts from.
TEST(HelpTest, TheReadmeAndTheManPageListTheSameOptionsWithTheSameDefaults) {
  const Entries help = helpEntries(helpText());
  const Entries readme = readmeEntries(test::readFile(test::dataPath("../../README.md")));
  const Entries man = manEntries(test::readFile(test::dataPath("../../docs/kaven.1")));
  EXPECT_EQ(namesOf(readme), namesOf(help));
  EXPECT_EQ(namesOf(man), namesOf(help));

  const Settings defaults;
  const std::map<std::string, std::string> numbers = {
      {"-spp", std::to_string(defaults.spp)},
      {"-pps", std::to_string(defaults.pps)},
      {"-s", std::to_string(defaults.slope)},
      {"-threads", std::to_string(defaults.threads)},
      {"-quality", std::to_string(defaults.quality)},
      {"-maxpixels", std::to_string(defaults.maxPixels)},
  };
  const std::regex stated(R"(default:? *`?(\d+))");
  for (const auto& [what, entries] :
       {std::pair{"--help", &help}, std::pair{"README", &readme}, std::pair{"man page", &man}}) {
    for (const auto& [option, value] : numbers) {
      SCOPED_TRACE(std::string(what) + " " + option);
      const auto entry = entries->find(option);
      ASSERT_NE(entry, entries->end());
      std::smatch m;
      ASSERT_TRUE(std::regex_search(entry->second, m, stated)) << entry->second;
      EXPECT_EQ(m[1], value);
    }
  }
}

// The example runs as written, and writes the files the help names.
TEST(HelpTest, TheExampleRunsAndWritesTheFilesNamed) {
  test::TempDir dir;
  fs::copy_file(test::dataPath("image/jpeg/metadata.jpg"), dir / "photo.jpg");
  const std::vector<std::string> lines = linesOf(helpText());
  std::vector<std::string> example;
  std::vector<std::string> named;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "Example:") {
      for (std::size_t j = i + 1; j < lines.size() && !lines[j].empty(); ++j) {
        example.push_back(lines[j].substr(2));
      }
    }
    if (lines[i].starts_with("  photo.jpg_")) {
      named.push_back(lines[i].substr(2));
    }
  }
  ASSERT_EQ(example.size(), 2u);
  ASSERT_EQ(named.size(), 3u);
  for (const std::string& command : example) {
    SCOPED_TRACE(command);
    std::vector<std::string> args;
    std::istringstream words(command);
    std::string program;
    words >> program;
    for (std::string word; words >> word;) {
      args.push_back(word);
    }
    const fs::path binary = fs::path(KAVEN_BINARY).parent_path() / program;
    const auto r = test::runProcess(binary.string(), args, dir.path());
    EXPECT_EQ(r.exitStatus, 0) << r.err;
  }
  // The names are those of a default run; the example's -of png changes the
  // extension alone.
  std::vector<std::string> expected = {"photo.jpg", "sprays.txt"};
  for (std::string name : named) {
    expected.push_back(name.replace(name.size() - 4, 4, ".png"));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.list(), expected);
}

}  // namespace
}  // namespace kaven
