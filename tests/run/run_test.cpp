// The run every front end shares: its output names, the order in which it
// tells an observer of its stages, and the failures it gives back, each with
// the file it concerns and a reason, before anything is written.
#include "run/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bitmap_bytes.h"
#include "support/files.h"

namespace kaven {
namespace {

// Records what the run tells, in order.
class Recorder : public RunObserver {
 public:
  // One string for each call the run makes, so a test can compare the whole sequence, search it
  // for a word, or count back from its end.
  std::vector<std::string> events;
  std::vector<RunFailure> failures;
  std::vector<RunWarning> warnings;

  void spraysLoaded(const Settings& s) override {
    // The counts come from the settings the run hands over, which the spray file has already
    // capped: a file starting "2 1" gives "sprays spp 2 pps 1" although 20 and 400 were asked for.
    events.push_back("sprays spp " + std::to_string(s.spp) + " pps " + std::to_string(s.pps));
  }
  void loadingPicture() override { events.push_back("loading"); }
  void pictureLoaded(const Settings&, const Picture& p) override {
    events.push_back("picture " + std::to_string(p.width()) + "x" + std::to_string(p.height()));
  }
  void started(std::uint32_t rows) override { events.push_back("filter " + std::to_string(rows)); }
  // The return value tells the filter whether to go on. The hook runs first and inside the call,
  // so the call for that row does not return until the hook is done.
  bool rowReached(std::uint32_t row) override {
    events.push_back("row " + std::to_string(row));
    if (atRow && row == atRowNumber) {
      atRow();
    }
    // With stopAfterRows 20, row 18 gives 19 < 20 and goes on, row 19 gives 20 < 20 and stops.
    return row + 1 < stopAfterRows;
  }
  void writingOutput(const std::string& name) override { events.push_back("write " + name); }
  void outputFailed(const std::string& name, const std::string&,
                    const SaveFailure& failure) override {
    events.push_back("not written " + name + ": " + failure.reason);
  }
  void warned(const RunWarning& w) override {
    // The event is the bare word, which tests look up with std::find to check its neighbours;
    // kind, path and reason are kept in warnings.
    events.push_back("warned");
    warnings.push_back(w);
  }
  void failed(const RunFailure& f) override {
    events.push_back("failed");
    failures.push_back(f);
  }
  void finished() override { events.push_back("finished"); }

  // The largest 32-bit value, so no picture used here reaches it and the filter runs to its end
  // unless a test lowers it.
  std::uint32_t stopAfterRows = ~0u;
  std::function<void()> atRow;  // called once the filter reaches row atRowNumber
  std::uint32_t atRowNumber = 0;
};

// Gives each test a folder of its own with two inputs, in.bmp and s.txt. The file counts the tests
// expect start from these two, so another file written in SetUp would change them.
class RunLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The formulas stay within a byte: the last pixel, x 2 and y 1, is 90, 170, 112.
    test::writeFile(dir_ / "in.bmp", test::bitmapBytes(3, 2, [](int x, int y) {
                      return test::Rgb{static_cast<std::uint8_t>(10 + 40 * x),
                                       static_cast<std::uint8_t>(200 - 30 * y),
                                       static_cast<std::uint8_t>(90 + 11 * x * y)};
                    }));
    // The first line holds the number of sprays, then the points in each: two sprays of one point.
    // This caps the default spp 20 and pps 400 to 2 and 1, the counts seen in the output names.
    test::writeFile(dir_ / "s.txt", "2 1\n0 0\n0 0\n");
    settings_.imageFileName = dir_.file("in.bmp");
    settings_.sprayFileName = dir_.file("s.txt");
    // A fixed seed, so that runs whose outputs are compared byte by byte do not differ by their
    // seed.
    settings_.seedGiven = true;
    settings_.seed = 1;
  }

  // A 67 x 41 bitmap of varied colours: rows enough for several threads.
  void writePatterned(const std::string& name) {
    // No channel wraps: red reaches 3 * 66 + 40 = 238, green falls from 250 to 50, blue stays
    // below 251. The test that widens these samples to 16 bits relies on 250 being the largest.
    test::writeFile(dir_ / name, test::bitmapBytes(67, 41, [](int x, int y) {
                      return test::Rgb{static_cast<std::uint8_t>(3 * x + y),
                                       static_cast<std::uint8_t>(250 - 5 * y),
                                       static_cast<std::uint8_t>(x * y % 251)};
                    }));
  }

  test::TempDir dir_;
  Settings settings_;
};

TEST_F(RunLayerTest, TellsEachStageInOrderAndNamesWhatItWrote) {
  Recorder recorder;
  const RunOutcome outcome = runCorrection(settings_, recorder);
  ASSERT_FALSE(outcome.failure);
  const OutputNames names = outcome.names;
  // The names carry the capped counts, 2 and 1, not the 20 and 400 of the settings passed in.
  EXPECT_EQ(names.kaven, dir_.file("in.bmp_s.txt_KAVEN__s_64_spp_2_pps_1_reg_ON.bmp"));
  // The list is compared whole, so an additional call, such as a warning, fails the test as surely
  // as a missing or misplaced one.
  const std::vector<std::string> expected = {"sprays spp 2 pps 1",
                                             "loading",
                                             "picture 3x2",
                                             "filter 2",
                                             "row 0",
                                             "row 1",
                                             "write " + names.kaven,
                                             "write " + names.ace,
                                             "write " + names.rsr,
                                             "finished"};
  EXPECT_EQ(recorder.events, expected);
  // Two inputs and three outputs; a temporary left behind would make it six.
  EXPECT_EQ(dir_.list().size(), 5u);
}

TEST_F(RunLayerTest, FailuresSayWhichFileAndWhyBeforeWritingAnything) {
  // Both files are written before the loop, for all cases, which makes four files in the folder
  // before the first run.
  test::writeFile(dir_ / "bad.txt", "2 x\n");
  test::writeFile(dir_ / "empty.bmp", "");
  using Kind = RunFailure::Kind;
  // Path and reason are compared exactly. A missing name has no file to point at, so its cases
  // expect both to be empty.
  const struct {
    const char* what;
    std::string image;
    std::string sprays;
    std::string outputDirectory;
    Kind kind;
    std::string path;
    std::string reason;
  } cases[] = {
      {"no spray file name", dir_.file("in.bmp"), "", "", Kind::missingSprayFileName, "", ""},
      {"no image name", "", dir_.file("s.txt"), "", Kind::missingImageFileName, "", ""},
      {"unreadable sprays", dir_.file("in.bmp"), dir_.file("bad.txt"), "", Kind::sprayFile,
       dir_.file("bad.txt"), "line 1: 'x' is not a whole number"},
      {"empty picture", dir_.file("empty.bmp"), dir_.file("s.txt"), "", Kind::picture,
       dir_.file("empty.bmp"), "the file is empty"},
      {"missing folder", dir_.file("in.bmp"), dir_.file("s.txt"), dir_.file("missing"),
       Kind::outputBlocked, dir_.file("missing/in.bmp_s.txt_KAVEN__s_64_spp_2_pps_1_reg_ON.bmp"),
       "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so that one case's names and folder do not carry over into the
    // next.
    Settings s = settings_;
    s.imageFileName = c.image;
    s.sprayFileName = c.sprays;
    s.outputDirectory = c.outputDirectory;
    Recorder recorder;
    const RunOutcome outcome = runCorrection(s, recorder);
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->kind, c.kind);
    EXPECT_EQ(outcome.failure->path, c.path);
    EXPECT_EQ(outcome.failure->reason, c.reason);
    // A failure is told exactly once and nothing is told after it, so an observer can take it as
    // the end of the run.
    ASSERT_EQ(recorder.failures.size(), 1u);
    EXPECT_EQ(recorder.events.back(), "failed");
    EXPECT_EQ(dir_.list().size(), 4u) << "nothing written";
  }
}

// A window that sees nothing is told once, for its first cause, before the
// filter would start, and the run writes copies; or, when the settings ask
// for no copies, it stops before reading the picture.
TEST_F(RunLayerTest, AWindowThatSeesNothingIsToldBeforeAnythingIsWritten) {
  // Sprays come first on the line, points second: "0 7" is no sprays, "4 0" is four sprays without
  // points.
  test::writeFile(dir_ / "none.txt", "0 7\n");
  test::writeFile(dir_ / "empty.txt", "4 0\n");
  using Kind = RunWarning::Kind;
  // When several causes hold, the first in the order spp, pps, spray file is the one told. A count
  // of 0 is a setting, so its path is empty; the causes that lie in the file name the file.
  const struct {
    const char* what;
    std::string sprays;
    std::uint32_t spp, pps;
    Kind kind;
    std::string path;
    std::string reason;  // of the failure without copies
  } cases[] = {
      {"spp 0", dir_.file("s.txt"), 0, 400, Kind::sppZero, "", "spp is 0"},
      {"pps 0", dir_.file("s.txt"), 20, 0, Kind::ppsZero, "", "pps is 0"},
      {"both: spp first", dir_.file("s.txt"), 0, 0, Kind::sppZero, "", "spp is 0"},
      {"no sprays", dir_.file("none.txt"), 20, 400, Kind::noSprays, dir_.file("none.txt"),
       "the spray file holds no sprays"},
      {"no points", dir_.file("empty.txt"), 20, 400, Kind::noPoints, dir_.file("empty.txt"),
       "the sprays of the spray file hold no points"},
      {"a count given as 0 before the file's", dir_.file("empty.txt"), 0, 400, Kind::sppZero, "",
       "spp is 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Settings s = settings_;
    s.sprayFileName = c.sprays;
    s.spp = c.spp;
    s.pps = c.pps;
    Recorder copies;
    const RunOutcome copied = runCorrection(s, copies);
    ASSERT_FALSE(copied.failure);
    ASSERT_EQ(copied.warnings.size(), 1u);
    EXPECT_EQ(copied.warnings[0].kind, c.kind);
    EXPECT_EQ(copied.warnings[0].path, c.path);
    ASSERT_EQ(copies.warnings.size(), 1u);
    // The outcome and the observer must agree, since a front end may read either.
    EXPECT_EQ(copies.warnings[0].kind, c.kind);
    // Told once the outputs are known to be writable, before the rows.
    const auto at = std::find(copies.events.begin(), copies.events.end(), "warned");
    // Must hold before the next two lines, which index one step to each side of the iterator.
    ASSERT_NE(at, copies.events.end());
    EXPECT_EQ(at[-1], "picture 3x2");
    EXPECT_EQ(at[1], "filter 2");
    EXPECT_EQ(copies.events.back(), "finished");
    for (const std::string* name : {&copied.names.kaven, &copied.names.ace, &copied.names.rsr}) {
      // The whole files are compared, header included, which works because the input is a bitmap
      // and the output format is the default one.
      EXPECT_EQ(test::readFile(*name), test::readFile(dir_ / "in.bmp"));
      // Removed so that the next case starts from the inputs alone and the count after the loop
      // holds.
      std::filesystem::remove(*name);
    }

    // The same settings again, now refusing copies: what was a warning above becomes the run's
    // failure, with the same path.
    s.emptyWindowGivesCopies = false;
    Recorder refusal;
    const RunOutcome refused = runCorrection(s, refusal);
    ASSERT_TRUE(refused.failure);
    EXPECT_EQ(refused.failure->kind, RunFailure::Kind::emptyWindow);
    EXPECT_EQ(refused.failure->path, c.path);
    EXPECT_EQ(refused.failure->reason, c.reason);
    EXPECT_TRUE(refused.warnings.empty());
    // One stage and the failure; reading the picture would add "loading" and "picture" to these.
    ASSERT_EQ(refusal.events.size(), 2u) << "the picture is never read";
    EXPECT_EQ(refusal.events.back(), "failed");
  }
  EXPECT_EQ(dir_.list().size(), 4u) << "nothing left but the inputs";
}

// What an output format cannot hold stops the run before the filter starts,
// naming the first output chosen: a JPEG's ICC profile segments hold
// 16,707,345 bytes and its sides 65,500 pixels. Formats that hold the
// picture are written.
TEST_F(RunLayerTest, AnOutputFormatThatCannotHoldThePictureStopsBeforeFiltering) {
  Picture tagged;
  std::string reason;
  ASSERT_TRUE(loadPicture(dir_.file("in.bmp"), tagged, reason)) << reason;
  // One byte too many. An ICC profile in a JPEG is split over at most 255 segments of 65,519 bytes
  // each, and 255 * 65,519 = 16,707,345.
  tagged.metadata.iccProfile.assign(16'707'346, 0x5A);
  std::ostringstream errors;
  // A TIFF serves as the carrier because it can hold this profile; the JPEG limit is then met only
  // when the run picks its output format.
  ASSERT_TRUE(savePicture(dir_.file("tagged.tif"), tagged, {.bytes = &tagged.bytes},
                          {PictureFormat::tiff}, errors));
  // One pixel over the limit in width, and a single row to keep the file small. The cast lets red
  // wrap every 256 pixels, which does no harm here.
  test::writeFile(dir_ / "wide.bmp", test::bitmapBytes(65501, 1, [](int x, int) {
                    return test::Rgb{static_cast<std::uint8_t>(x), 7, 9};
                  }));
  // The second case asks for the third method alone, so the failure must name the RSR output: the
  // path follows the first output chosen, not a fixed one.
  const struct {
    const char* image;
    PictureFormat format;
    ResultChoice methods;
    const char* output;  // the name the failure gives; empty: the run writes
    std::string reason;
  } cases[] = {
      {"tagged.tif",
       PictureFormat::jpeg,
       {},
       "tagged.tif_s.txt_KAVEN__s_64_spp_2_pps_1_reg_ON.jpg",
       "an ICC profile of 16,707,346 bytes; a JPEG holds at most 16,707,345"},
      {"tagged.tif",
       PictureFormat::jpeg,
       {false, false, true},
       "tagged.tif_s.txt_RSR__spp_2_pps_1.jpg",
       "an ICC profile of 16,707,346 bytes; a JPEG holds at most 16,707,345"},
      {"wide.bmp",
       PictureFormat::jpeg,
       {},
       "wide.bmp_s.txt_KAVEN__s_64_spp_2_pps_1_reg_ON.jpg",
       "65501 x 1 pixels; a JPEG has at most 65,500 pixels each way"},
      {"tagged.tif", PictureFormat::png, {}, "", ""},
      {"wide.bmp", PictureFormat::tiff, {false, true, false}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.image) + " as " + std::string(extensionOf(c.format)));
    Settings s = settings_;
    s.imageFileName = dir_.file(c.image);
    s.outputFormat = c.format;
    s.methods = c.methods;
    Recorder recorder;
    // Counted anew for each case, because the cases that succeed leave their outputs in the
    // folder.
    const std::size_t before = dir_.list().size();
    const RunOutcome outcome = runCorrection(s, recorder);
    // The number of outputs depends on the methods chosen, so a successful case asks only for more
    // files than before.
    if (std::string(c.output).empty()) {
      EXPECT_FALSE(outcome.failure);
      EXPECT_GT(dir_.list().size(), before);
      continue;
    }
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->kind, RunFailure::Kind::outputBlocked);
    EXPECT_EQ(outcome.failure->path, dir_.file(c.output));
    EXPECT_EQ(outcome.failure->reason, c.reason);
    // The started call records "filter" and the row count, so no such event means the filter never
    // began.
    EXPECT_EQ(std::count_if(recorder.events.begin(), recorder.events.end(),
                            [](const std::string& e) { return e.starts_with("filter"); }),
              0);
    EXPECT_EQ(dir_.list().size(), before) << "nothing written";
  }
}

TEST_F(RunLayerTest, AnObserverThatStopsTheFilterGetsNoOutputs) {
  Recorder recorder;
  // Row 0 gives 1 < 1, so the very first row reported stops the run.
  recorder.stopAfterRows = 1;
  const RunOutcome outcome = runCorrection(settings_, recorder);
  ASSERT_TRUE(outcome.failure);
  // Stopping counts as a failure with a kind of its own, which lets a front end tell it from an
  // error.
  EXPECT_EQ(outcome.failure->kind, RunFailure::Kind::stopped);
  EXPECT_EQ(dir_.list().size(), 2u);
}

// With threads to spare the outputs are encoded while the filter goes on,
// each row once it is final: a bitmap's temporaries hold the rows the filter
// has finished before it finishes the rest. A run stopped meanwhile leaves
// neither outputs nor temporaries, in every format.
TEST_F(RunLayerTest, OutputsAreEncodedWhileTheFilterGoesOn) {
  writePatterned("tall.bmp");
  Settings s = settings_;
  s.imageFileName = dir_.file("tall.bmp");
  s.threads = 3;
  s.outputDirectory = dir_.file("out");
  std::filesystem::create_directory(s.outputDirectory);
  // Reads the folder afresh at every call and gives the size of each file with ".tmp" in its name.
  // It holds s by reference, so it must not outlive it.
  const auto temporaries = [&s] {
    std::vector<std::uintmax_t> sizes;
    for (const auto& entry : std::filesystem::directory_iterator(s.outputDirectory)) {
      if (entry.path().filename().string().find(".tmp") != std::string::npos) {
        sizes.push_back(entry.file_size());
      }
    }
    return sizes;
  };
  {
    // A bitmap row is padded to a multiple of four bytes: 67 * 3 = 201, and 3 more make 204.
    constexpr std::uintmax_t rowBytes = 67 * 3 + 3;
    // The 54 bytes are the bitmap's file and info headers, 14 + 40. Thirty rows then end at 54 +
    // 6,120 = 6,174 bytes, while the complete file has 8,418.
    constexpr std::uintmax_t thirtyRows = 54 + 30 * rowBytes;
    Recorder recorder;
    recorder.atRowNumber = 30;  // rows 0 to 29, the bitmap's first, are final
    bool seen = false;
    // Holds back the call for row 30 while polling the folder, so the rows found on disk were
    // written before the filter could finish. It gives up after 10,000 waits of at least a
    // millisecond, so a run that writes late fails the test instead of hanging it.
    recorder.atRow = [&] {
      for (int wait = 0; wait < 10000 && !seen; ++wait) {
        const std::vector<std::uintmax_t> sizes = temporaries();
        // The count is needed as well as the sizes: std::all_of is true for an empty list, which
        // would pass before a temporary exists.
        seen = sizes.size() == 3 && std::all_of(sizes.begin(), sizes.end(),
                                                [](std::uintmax_t n) { return n >= thirtyRows; });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    const RunOutcome outcome = runCorrection(s, recorder);
    ASSERT_FALSE(outcome.failure);
    EXPECT_TRUE(seen) << "the rows were not written before the filter finished";
    // The finished file has all 41 rows, so the early writing neither dropped nor repeated one.
    EXPECT_EQ(std::filesystem::file_size(outcome.names.kaven), 54 + 41 * rowBytes);
  }
  for (const char* format : {"bmp", "png", "jpg", "tif"}) {
    SCOPED_TRACE(format);
    // Clears what the run before left, first of all the three finished outputs above, so that the
    // emptiness check below speaks of this run alone.
    std::filesystem::remove_all(s.outputDirectory);
    std::filesystem::create_directory(s.outputDirectory);
    Settings t = s;
    t.outputFormat = formatNamed(format);
    Recorder recorder;
    // Stops at row 19 of 41, with rows both behind and ahead of it.
    recorder.stopAfterRows = 20;
    const RunOutcome outcome = runCorrection(t, recorder);
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->kind, RunFailure::Kind::stopped);
    EXPECT_TRUE(std::filesystem::is_empty(t.outputDirectory));
  }
}

// The output folder taken away while the filter runs: every output is tried,
// each failure is told right after its announcement with the system's reason,
// and the run's failure names the first with its errno. Told the same in
// this order however many threads write the outputs.
TEST_F(RunLayerTest, OutputsThatCannotBeWrittenAfterFilteringSayWhichAndWhy) {
  // One thread leaves none to write beside the filter, three do; both must tell the same story.
  for (const std::uint32_t threads : {1u, 3u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const std::filesystem::path folder = dir_ / "out";
    // Created anew in each round, since the hook below deletes it.
    std::filesystem::create_directory(folder);
    Settings s = settings_;
    s.outputDirectory = folder.string();
    s.threads = threads;
    Recorder recorder;
    recorder.atRowNumber = 1;  // the last of the picture's two
    // The folder still exists when the run checks its outputs and is gone once the rows are done.
    // Removed earlier, it would give outputBlocked instead of writing.
    recorder.atRow = [&folder] { std::filesystem::remove_all(folder); };
    const RunOutcome outcome = runCorrection(s, recorder);
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->kind, RunFailure::Kind::writing);
    EXPECT_EQ(outcome.failure->path, outcome.names.kaven);
    EXPECT_EQ(outcome.failure->reason, "No such file or directory");
    EXPECT_EQ(outcome.failure->error, ENOENT);
    // The last seven events: an announcement and a failure for each of three outputs, then
    // "failed". Six events come before them, so the subtraction stays inside the vector.
    const std::vector<std::string> writes(recorder.events.end() - 7, recorder.events.end());
    std::vector<std::string> expected;
    for (const std::string* name : {&outcome.names.kaven, &outcome.names.ace, &outcome.names.rsr}) {
      expected.push_back("write " + *name);
      expected.push_back("not written " + *name + ": No such file or directory");
    }
    expected.push_back("failed");
    EXPECT_EQ(writes, expected);
    EXPECT_EQ(dir_.list().size(), 2u);
  }
}

// Outputs written at once are the bytes of outputs written one after
// another, in every format and at both depths, and the run tells of them in
// the same order. A name that leads to /dev/full is written in place and
// fails with the device's reason, the others are still written.
TEST_F(RunLayerTest, OutputsWrittenAtOnceAreTheBytesOfOutputsWrittenInTurn) {
  writePatterned("wide.bmp");
  // Only PNG and TIFF appear with sixteen bits; bitmap and JPEG are run at eight.
  const struct {
    const char* format;
    bool sixteen;
  } cases[] = {{"bmp", false}, {"png", false}, {"jpg", false},
               {"tif", false}, {"png", true},  {"tif", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + (c.sixteen ? " 16-bit" : ""));
    Settings s = settings_;
    s.imageFileName = dir_.file("wide.bmp");
    s.outputFormat = formatNamed(c.format);
    if (c.sixteen) {
      // A 16-bit picture of the same pixels, written by the run itself.
      Settings widen = s;
      widen.outputDirectory = dir_.file("sixteen");
      std::filesystem::create_directory(widen.outputDirectory);
      Picture picture;
      std::string reason;
      ASSERT_TRUE(loadPicture(dir_.file("wide.bmp"), picture, reason)) << reason;
      auto words = newWordPlane(picture.width(), picture.height());
      ASSERT_TRUE(words);
      const auto from = picture.bytes.values();
      const auto to = words->values();
      for (std::size_t i = 0; i < from.size(); ++i) {
        // Multiplying by 257 spreads a byte over the 16-bit range, 255 becoming 65,535, and i %
        // 200 makes the low bytes differ from the high ones. The largest sample is 250, so the sum
        // is at most 64,250 + 199 = 64,449 and does not overflow.
        to[i] = static_cast<std::uint16_t>(from[i] * 257 + i % 200);
      }
      // Depth and planes change together: a 16-bit picture has its samples in words and an empty
      // bytes. The old plane may go only now, because the loop above reads it through from.
      picture.bitsPerSample = 16;
      picture.words = std::move(*words);
      picture.bytes = BytePlane();
      std::ostringstream errors;
      const std::string name = dir_.file(std::string("wide16.") + c.format);
      ASSERT_TRUE(savePicture(name, picture, {.words = &picture.words}, {.format = *s.outputFormat},
                              errors));
      s.imageFileName = name;
    }
    std::vector<std::vector<std::string>> contents;
    std::vector<std::vector<std::string>> events;
    for (const std::uint32_t threads : {1u, 3u}) {
      Settings t = s;
      t.threads = threads;
      // Both runs give their outputs the same names, so each thread count needs its own folder.
      // Later cases find the folder already there, which create_directories accepts.
      t.outputDirectory = dir_.file("threads" + std::to_string(threads));
      std::filesystem::create_directories(t.outputDirectory);
      Recorder recorder;
      const RunOutcome outcome = runCorrection(t, recorder);
      ASSERT_FALSE(outcome.failure);
      contents.push_back({test::readFile(outcome.names.kaven), test::readFile(outcome.names.ace),
                          test::readFile(outcome.names.rsr)});
      // Three announcements and "finished"; the row events before them are left out of the
      // comparison.
      const std::vector<std::string> told(recorder.events.end() - 4, recorder.events.end());
      // Cutting at the last slash drops the folder, which differs between the two runs, and keeps
      // the file name, for example "/wide.bmp_s.txt_KAVEN" and what follows.
      events.push_back({told[0].substr(told[0].rfind('/')), told[1].substr(told[1].rfind('/')),
                        told[2].substr(told[2].rfind('/')), told[3]});
    }
    // A plain truth check, as EXPECT_EQ would print whole image files on a mismatch.
    EXPECT_TRUE(contents[0] == contents[1]);
    EXPECT_EQ(events[0], events[1]);
    // Two empty results would also compare equal.
    EXPECT_FALSE(contents[0][0].empty());
  }

  std::error_code ignored;
  const std::filesystem::path folder = dir_ / "full";
  std::filesystem::create_directory(folder);
  Settings s = settings_;
  s.outputDirectory = folder.string();
  // The link must exist before the run, so its name is worked out here. With the defaults the name
  // would say 20 and 400, and the run would never meet the link.
  s.spp = 2;  // as the spray file caps them, for the names
  s.pps = 1;
  const OutputNames names = outputNames(s);
  // The link takes the place of the middle output, so the checks below cover one output written
  // before the failing one and one after it. The error_code form reports a refusal without
  // throwing, and the test is then skipped.
  std::filesystem::create_symlink("/dev/full", names.ace, ignored);
  if (ignored) {
    GTEST_SKIP() << "no symbolic link to /dev/full: " << ignored.message();
  }
  Recorder recorder;
  const RunOutcome outcome = runCorrection(s, recorder);
  ASSERT_TRUE(outcome.failure);
  // The only output that fails is the one named, though it is not the first in order.
  EXPECT_EQ(outcome.failure->path, names.ace);
  EXPECT_EQ(outcome.failure->error, ENOSPC);
  EXPECT_EQ(outcome.failure->reason, "No space left on device");
  EXPECT_FALSE(test::readFile(names.kaven).empty());
  EXPECT_FALSE(test::readFile(names.rsr).empty());
}

TEST(OutputNamesTest, BothInputNamesGoInWhole) {
  Settings s;
  s.imageFileName = "in.bmp";
  s.sprayFileName = "s.txt";
  // Only the settings are used here: neither file exists, so the counts stay at the defaults of 20
  // and 400.
  OutputNames n = outputNames(s);
  EXPECT_EQ(n.kaven, "in.bmp_s.txt_KAVEN__s_64_spp_20_pps_400_reg_ON.bmp");
  EXPECT_EQ(n.ace, "in.bmp_s.txt_ACE__s_64_spp_20_pps_400.bmp");
  EXPECT_EQ(n.rsr, "in.bmp_s.txt_RSR__spp_20_pps_400.bmp");
  // Changes every setting that shows in a name. The slope appears in KAVEN and ACE, the regulator
  // and "ext" in KAVEN alone, "lin" in all three.
  s.slope = 10;
  s.spp = 5;
  s.pps = 100;
  s.regulator = false;
  s.linearize = true;
  s.extend = true;
  n = outputNames(s);
  EXPECT_EQ(n.kaven, "in.bmp_s.txt_KAVEN__s_10_spp_5_pps_100_reg_OFF_lin_ext.bmp");
  EXPECT_EQ(n.ace, "in.bmp_s.txt_ACE__s_10_spp_5_pps_100_lin.bmp");
  EXPECT_EQ(n.rsr, "in.bmp_s.txt_RSR__spp_5_pps_100_lin.bmp");
  // The image name goes in as given; of the spray file only its own name.
  const struct {
    // An output folder replaces the image's own folder, and a slash at its end is not doubled:
    // "/abs/a.bmp" with "/tmp/out/" gives "/tmp/out/a.bmp".
    std::string image;
    std::string sprays;
    std::string outputDirectory;
    std::string kaven;
  } paths[] = {
      {"photos/a.bmp", "sets/s.txt", "", "photos/a.bmp_s.txt_KAVEN__s_64_spp_0_"},
      {"a.bmp", "/abs/sets/s.txt", "", "a.bmp_s.txt_KAVEN__s_64_spp_0_"},
      {"../up/a.bmp", "../s.txt", "", "../up/a.bmp_s.txt_KAVEN__s_64_spp_0_"},
      {"photos/a.bmp", "sets/s.txt", "out", "out/a.bmp_s.txt_KAVEN__s_64_spp_0_"},
      {"/abs/a.bmp", "s.txt", "/tmp/out/", "/tmp/out/a.bmp_s.txt_KAVEN__s_64_spp_0_"},
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p.image + " " + p.sprays + " " + p.outputDirectory);
    // Back to the defaults, or the slope and switches set above would show in these names.
    s = Settings{};
    s.imageFileName = p.image;
    s.sprayFileName = p.sprays;
    s.outputDirectory = p.outputDirectory;
    s.spp = 0;
    const OutputNames names = outputNames(s);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // name begins with the expected text.
    EXPECT_EQ(names.kaven.rfind(p.kaven, 0), 0u) << names.kaven;
    // What precedes "_KAVEN_" is shared by the three names: "photos/a.bmp_s.txt" for the first
    // case.
    const std::string stem = p.kaven.substr(0, p.kaven.find("_KAVEN_"));
    EXPECT_EQ(names.ace, stem + "_ACE__s_64_spp_0_pps_400.bmp");
    EXPECT_EQ(names.rsr, stem + "_RSR__spp_0_pps_400.bmp");
  }
}

// What the picture's metadata loses, on reading it or in the outputs'
// format, is told item by item with the picture it concerns, after the
// output checks and before the rows, and kept in the outcome; after the
// warning of a window that sees nothing, whose copies lose the same.
TEST_F(RunLayerTest, MetadataLeftOutIsToldBeforeTheRows) {
  const test::Bytes photo = test::readBytes(test::dataPath("image/jpeg/metadata.jpg"));
  // The length is given because the signature ends in a zero byte, at which a plain string literal
  // would be cut to 11 characters.
  const std::string signature("ICC_PROFILE\0", 12);
  const auto icc = std::search(photo.begin(), photo.end(), signature.begin(), signature.end());
  ASSERT_NE(icc, photo.end());
  const auto at = static_cast<std::size_t>(icc - photo.begin());
  test::Bytes numberedZero = photo;
  // The byte after the 12 of the signature is the segment's number, which counts from 1, so 0 is
  // invalid.
  numberedZero[at + 12] = 0;
  test::Bytes cmyk = photo;
  // The signature, segment number and segment count take 14 bytes, then the profile starts; its
  // colour space stands at offset 16. The profile now claims CMYK while the pixels stay in colour.
  // Four bytes replace four, so no length in the file changes.
  std::copy_n("CMYK", 4, cmyk.begin() + static_cast<std::ptrdiff_t>(at + 14 + 16));
  test::writeFile(dir_ / "zero.jpg", numberedZero);
  test::writeFile(dir_ / "cmyk.jpg", cmyk);
  using Kind = RunWarning::Kind;
  const struct {
    const char* what;
    const char* input;
    PictureFormat format;
    std::uint32_t spp;
    std::vector<Kind> kinds;
    std::string reason;  // of the last warning, its start
  } cases[] = {
      {"a profile not read",
       "zero.jpg",
       PictureFormat::jpeg,
       2,
       {Kind::metadataNotRead},
       "ICC profile left out: its segments are numbered wrongly"},
      {"a profile PNG refuses",
       "cmyk.jpg",
       PictureFormat::png,
       2,
       {Kind::metadataNotWritten},
       "ICC profile left out: libpng refuses it for colour pixels"},
      {"copies that lose it too",
       "cmyk.jpg",
       PictureFormat::png,
       0,
       {Kind::sppZero, Kind::metadataNotWritten},
       "ICC profile left out: libpng refuses it for colour pixels"},
      {"nothing lost", "cmyk.jpg", PictureFormat::tiff, 2, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Settings s = settings_;
    s.imageFileName = dir_.file(c.input);
    s.outputFormat = c.format;
    s.spp = c.spp;
    // Only the first method, so removing one file at the end of a case clears its output.
    s.methods = ResultChoice{true, false, false};
    Recorder recorder;
    const RunOutcome outcome = runCorrection(s, recorder);
    ASSERT_FALSE(outcome.failure);
    std::vector<Kind> kinds;
    for (const RunWarning& w : outcome.warnings) {
      kinds.push_back(w.kind);
      if (w.kind == Kind::metadataNotRead || w.kind == Kind::metadataNotWritten) {
        EXPECT_EQ(w.path, s.imageFileName);
      }
    }
    // Compared as a sequence: the empty window comes before the metadata, and a case with nothing
    // lost expects no warnings at all.
    EXPECT_EQ(kinds, c.kinds);
    ASSERT_EQ(recorder.warnings.size(), c.kinds.size());
    if (!c.kinds.empty()) {
      EXPECT_TRUE(outcome.warnings.back().reason.starts_with(c.reason))
          << outcome.warnings.back().reason;
      const auto first = std::find(recorder.events.begin(), recorder.events.end(), "warned");
      ASSERT_NE(first, recorder.events.end());
      EXPECT_TRUE(first[-1].starts_with("picture "));
      // The warnings stand together between the picture and the filter: with two of them, first[0]
      // and first[1] are "warned" and first[2] starts the filter.
      EXPECT_TRUE(first[static_cast<std::ptrdiff_t>(c.kinds.size())].starts_with("filter "));
    }
    std::filesystem::remove(outcome.names.kaven);
  }
}

}  // namespace
}  // namespace kaven
