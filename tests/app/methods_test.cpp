// -methods: a run that writes only some of KAVEN, ACE and RSR writes exactly
// those files of the whole run, under the same names and with the same bytes,
// and announces and checks only them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "support/bitmap_bytes.h"
#include "support/files.h"

namespace kaven {
namespace {

struct RunRecord {
  int status = 0;
  std::string out;
  std::string err;
  std::map<std::string, std::string> outputs;  // the files the run added, by name
};

class MethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::writeFile(dir_ / "in.bmp", test::bitmapBytes(13, 9, [](int x, int y) {
                      const auto v = [&](int a, int b) {
                        return static_cast<std::uint8_t>((a * x + b * y + 3 * x * y) % 256);
                      };
                      return test::Rgb{v(37, 11), v(5, 29), v(13, 3)};
                    }));
    std::filesystem::copy_file(test::dataPath("image/tiff/rgb16-deflate-predictor-mm.tif"),
                               dir_ / "in16.tif");
    std::filesystem::copy_file(test::dataPath("image/jpeg/metadata.jpg"), dir_ / "in.jpg");
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> offset(-0.7, 0.7);
    std::string sprays = "6 20\n";
    for (int i = 0; i < 6 * 20 * 2; ++i) {
      sprays += std::to_string(offset(rng)) + " ";
    }
    test::writeFile(dir_ / "s.txt", sprays);
    inputs_ = dir_.list();
  }

  // Runs kaven in the folder and takes away what it wrote, so that every run
  // starts from the inputs alone.
  RunRecord run(std::vector<std::string> args, Engine engine = Engine::fast) {
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    args.insert(args.begin(), "kaven");
    std::vector<const char*> argv;
    for (const std::string& a : args) {
      argv.push_back(a.c_str());
    }
    std::ostringstream out;
    std::ostringstream err;
    RunRecord r;
    r.status = runKaven(static_cast<int>(argv.size()), argv.data(), out, err, engine);
    std::filesystem::current_path(before);
    r.out = out.str();
    r.err = err.str();
    for (const std::string& name : dir_.list()) {
      if (std::find(inputs_.begin(), inputs_.end(), name) == inputs_.end()) {
        r.outputs[name] = test::readFile(dir_ / name);
        std::filesystem::remove_all(dir_ / name);
      }
    }
    return r;
  }

  test::TempDir dir_;
  std::vector<std::string> inputs_;
};

// The "Writing output file" lines of a run's report, in order.
std::vector<std::string> announced(const std::string& out) {
  std::vector<std::string> names;
  const std::string mark = "\nWriting output file: ";
  for (std::size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
    const std::size_t start = at + mark.size();
    names.push_back(out.substr(start, out.find('\n', start) - start));
  }
  return names;
}

TEST_F(MethodsTest, OnlyTheChosenOutputsAreWrittenWithTheWholeRunsBytes) {
  const struct {
    std::vector<std::string> args;
    std::string methods;
    std::vector<std::string> chosen;  // of "KAVEN", "ACE", "RSR", in the order written
  } cases[] = {
      {{"-if", "in.bmp"}, "KAVEN", {"KAVEN"}},
      {{"-if", "in.bmp"}, "rsr,Ace", {"ACE", "RSR"}},
      // The stretched KAVEN result, which the filter holds in doubles.
      {{"-if", "in.bmp", "-extend", "-linearize"}, "kaven,RSR", {"KAVEN", "RSR"}},
      {{"-if", "in.bmp", "-extend"}, "ACE", {"ACE"}},
      {{"-if", "in16.tif", "-linearize"}, "RSR,KAVEN,RSR", {"KAVEN", "RSR"}},
      {{"-if", "in16.tif", "-extend", "-of", "png"}, "KAVEN", {"KAVEN"}},
      {{"-if", "in.jpg", "-noRegulator", "-quality", "70"}, "ace", {"ACE"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-sf", "s.txt", "-seed", "4"});
    std::string line;
    for (const std::string& a : args) {
      line += a + " ";
    }
    SCOPED_TRACE(line + "-methods " + c.methods);
    const RunRecord whole = run(args);
    ASSERT_EQ(whole.status, 0) << whole.err;
    const std::vector<std::string> all = announced(whole.out);
    ASSERT_EQ(all.size(), 3u);
    std::vector<std::string> expected;
    for (const std::string& method : c.chosen) {
      const std::size_t index = method == "KAVEN" ? 0 : method == "ACE" ? 1 : 2;
      expected.push_back(all[index]);
    }
    args.insert(args.end(), {"-methods", c.methods});
    for (const Engine engine : {Engine::fast, Engine::reference}) {
      const RunRecord some = run(args, engine);
      EXPECT_EQ(some.status, 0) << some.err;
      EXPECT_EQ(some.err, "");
      EXPECT_EQ(announced(some.out), expected);
      // The report is the whole run's but for the outputs left out.
      std::string report = whole.out;
      for (const std::string& name : all) {
        if (std::find(expected.begin(), expected.end(), name) == expected.end()) {
          const std::string line = "\nWriting output file: " + name + "\n";
          report.erase(report.find(line), line.size());
        }
      }
      EXPECT_EQ(some.out, report);
      ASSERT_EQ(some.outputs.size(), expected.size());
      for (const std::string& name : expected) {
        ASSERT_EQ(some.outputs.count(name), 1u) << name;
        EXPECT_TRUE(some.outputs.at(name) == whole.outputs.at(name)) << name << " differs";
      }
    }
  }
}

// Only the chosen outputs are checked before the filter: one left out may be
// blocked, one chosen may not.
TEST_F(MethodsTest, AnOutputLeftOutMayBeBlocked) {
  const RunRecord whole = run({"-if", "in.bmp", "-sf", "s.txt", "-seed", "1"});
  const std::vector<std::string> names = announced(whole.out);
  ASSERT_EQ(names.size(), 3u);
  std::filesystem::create_directory(dir_ / names[1]);  // the ACE output's place
  inputs_.push_back(names[1]);
  RunRecord r = run({"-if", "in.bmp", "-sf", "s.txt", "-seed", "1", "-methods", "KAVEN,RSR"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(announced(r.out), (std::vector<std::string>{names[0], names[2]}));
  r = run({"-if", "in.bmp", "-sf", "s.txt", "-seed", "1", "-methods", "rsr,ace"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "\nERROR: cannot write the output file " + names[1] + ": is a directory\n\n");
  EXPECT_TRUE(r.outputs.empty());
}

TEST_F(MethodsTest, AnUnknownOrEmptyMethodStopsTheRun) {
  for (const std::string list : {"KAVEN,foo", "KAVEN ACE", "", "ace,", ",rsr"}) {
    SCOPED_TRACE(list);
    const RunRecord r = run({"-if", "in.bmp", "-sf", "s.txt", "-methods", list});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "\nERROR: -methods needs KAVEN, ACE or RSR, or several separated by commas, "
              "not \"" +
                  list + "\".\n\n");
    EXPECT_TRUE(r.outputs.empty());
  }
  const RunRecord r = run({"-if", "in.bmp", "-sf", "s.txt", "-methods"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\nMissing value for parameter: -methods");
}

}  // namespace
}  // namespace kaven
