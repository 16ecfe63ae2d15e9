/*
 * Exercises the debug log against real files: log_debug is called on a fake shell, and debug.log
 * is then read back as the evidence. The tests cover the record format, a deleted file or folder,
 * the fallback folder under TMPDIR, a target that cannot be opened, the timestamp arithmetic and
 * parallel writers. The last timestamp check goes one level lower, through append_log_line, which
 * takes the folder and a clock and so allows an exact comparison.
 */
#include "core/debug_log.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "fakes/fake_shell.hpp"

namespace tavrine {
namespace {

using namespace std::chrono;
using testing::make_fake_shell;
using testing::read_file;

// A final newline adds no empty entry: "a\nb\n" gives two strings, so the size can be compared
// with the number of single-line records.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(DebugLog, LinesAreTimestampBlankMessage) {
  auto app = make_fake_shell();
  // Truncated to milliseconds like the log's own stamps. A finer reading could lie after the stamp
  // of a line written in the same millisecond.
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  log_debug(app, "hello");
  log_debug(app, "");
  // The newline goes through unescaped, so this one call fills two physical lines and only the
  // first carries a stamp.
  log_debug(app, "two\nlines");
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();

  const std::string text = read_file(app->config_dir() / "debug.log");
  std::smatch m;
  // regex_match must consume the whole text, so stray bytes before, between or after the records
  // fail too.
  ASSERT_TRUE(std::regex_match(text, m, std::regex("([1-9][0-9]*) hello\n([1-9][0-9]*) \n"
                                                   "([1-9][0-9]*) two\nlines\n")))
      << text;
  for (int i = 1; i <= 3; ++i) {
    long long ts = std::stoll(m[i].str());
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
  }
}

TEST(DebugLog, FolderAndFileAreMadeAgain) {
  auto app = make_fake_shell();
  // The shell starts without its settings folder, so the first call has to create it.
  ASSERT_FALSE(std::filesystem::exists(app->config_dir()));
  log_debug(app, "first");
  std::filesystem::remove(app->config_dir() / "debug.log");
  log_debug(app, "second");
  auto second = lines_of(read_file(app->config_dir() / "debug.log"));
  // Exactly one line shows that the path is opened afresh. A handle kept from the first call would
  // write into the deleted file.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].find(" second"), std::string::npos);
  std::filesystem::remove_all(app->root.path() / "config");
  log_debug(app, "third");
  auto lines = lines_of(read_file(app->config_dir() / "debug.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" third"), std::string::npos);
}

// Without a settings folder the log goes to a private folder of the user's own
// in the temporary folder; what another user planted at that name is left
// untouched and the line is dropped.
TEST(DebugLog, FallsBackToAPrivateFolderInTheTemporaryFolder) {
  namespace fs = std::filesystem;
  auto app = make_fake_shell();
  app->config_dir_resolves = false;
  testing::TempDir tmp;
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer from getenv. Afterwards old only tells
  // whether the variable was set.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  const fs::path own = tmp.path() / ("tavrine-" + std::to_string(::getuid()));
  const fs::path planted = tmp.path() / "planted";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool written;
  };
  // The lambdas hold own and planted by reference and run inside the loop, after the cleanup
  // there.
  const Case cases[] = {
      {"nothing there", [] {}, true},
      {"a link to another folder", [&] { fs::create_directory_symlink(planted, own); }, false},
      {"a folder others may enter",
       [&] {
         fs::create_directory(own);
         // Set separately because the umask can strip bits from a newly created folder, which
         // might leave it closed to others.
         fs::permissions(own, fs::perms::all);
       },
       false},
      {"a file", [&] { std::ofstream(own) << "theirs"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link itself and not its target, so planted needs its own removal.
    fs::remove_all(own);
    fs::remove_all(planted);
    fs::create_directory(planted);
    c.arrange();
    log_debug(app, "orphan");
    EXPECT_FALSE(fs::exists(tmp.path() / "debug.log"));
    EXPECT_FALSE(fs::exists(planted / "debug.log")) << "written through the planted link";
    if (c.written) {
      auto lines = lines_of(read_file(own / "debug.log"));
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(" orphan"), std::string::npos);
      EXPECT_EQ(fs::status(own).permissions() & fs::perms::mask, fs::perms::owner_all);
    } else if (fs::is_regular_file(fs::symlink_status(own))) {
      // symlink_status does not follow links, so of the refused cases only the plain file gets
      // here.
      EXPECT_EQ(read_file(own), "theirs");
    }
  }
  if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
}

TEST(DebugLog, UnopenableFileIsSilent) {
  auto app = make_fake_shell();
  std::filesystem::create_directories(app->config_dir() / "debug.log");  // a folder in the way
  log_debug(app, "dropped");  // must neither throw nor crash
  EXPECT_TRUE(std::filesystem::is_directory(app->config_dir() / "debug.log"));
}

TEST(DebugLog, Timestamps) {
  struct Case {
    system_clock::time_point at;
    const char* text;
  };
  // Stamps are whole milliseconds, cut and not rounded: 123,999,999 ns past the second gives 123,
  // not 124. Times before the epoch become 0 instead of a negative number.
  const Case cases[] = {
      {system_clock::time_point{}, "0"},
      {system_clock::time_point{} - seconds(5), "0"},
      {system_clock::time_point{} + nanoseconds(999'999), "0"},
      {system_clock::time_point{} + seconds(1'700'000'000) + nanoseconds(123'999'999),
       "1700000000123"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_timestamp(c.at), c.text);

  testing::TempDir dir;
  append_log_line(dir.path(), "early", [] { return system_clock::time_point{} - hours(1); });
  EXPECT_EQ(read_file(dir.path() / "debug.log"), "0 early\n");
}

TEST(DebugLog, ConcurrentWritersNeverInterleave) {
  auto app = make_fake_shell();
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // The filler letter is tied to the thread number, thread 2 writing 300 times "c", so a
        // line mixed from two writers can be recognised.
        log_debug(app, "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                           std::string(300, 'a' + t));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lines = lines_of(read_file(app->config_dir() / "debug.log"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // The back-reference demands 299 more copies of the captured letter, so a single foreign byte
  // breaks the match.
  const std::regex shape("[0-9]+ thread ([0-7]) line [0-9]+ ([a-h])\\2{299}");
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, shape)) << l;
    EXPECT_EQ(m[2].str()[0], 'a' + (m[1].str()[0] - '0'));
  }
}

}  // namespace
}  // namespace tavrine
