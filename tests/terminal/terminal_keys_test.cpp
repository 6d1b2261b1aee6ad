// Keys on a person's terminal, in tmux panes of 80 x 25 (the screen, the
// progress on row 22), 80 x 24 (too small: plain lines) and 120 x 40 (the
// screen, the progress under it): Esc is acknowledged while the run goes on
// and stops it after the file in work (status 3); Q at the question stops
// the run (status 3); nothing typed during a run reaches the shell after it.
// Every wait is bounded; none is a timing goal.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/common/files.h"
#include "tests/golden/tmux_pane.h"

namespace mox::golden {
namespace {

namespace fs = std::filesystem;

constexpr int STOPPED_BY_THE_USER = 3;

struct Size {
    int cols, rows;
    bool live;  // the screen fits: the live view, else plain lines
};
const Size SIZES[] = {{80, 25, true}, {80, 24, false}, {120, 40, true}};

class TerminalKeys : public ::testing::Test {
   protected:
    void SetUp() override {
        if (!tmux_installed()) GTEST_SKIP() << "tmux is not installed";
        char tmpl[] = "/tmp/mox-keys-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        if (!root_.empty()) fs::remove_all(root_);
    }

    // A folder of `n` files of text that squeezes (about 250 KB each).
    fs::path many_files(const std::string& name, int n) {
        const fs::path dir = root_ / name;
        fs::create_directory(dir);
        for (int i = 0; i < n; ++i) {
            std::string text;
            for (int line = i; line < i + 45000; ++line) text += std::to_string(line) + "\n";
            test::write_file(dir / ("T" + std::to_string(100 + i) + ".TXT"), text);
        }
        return dir;
    }

    // `args` for mox, then what the shell finds typed after it: a line
    // "LEAKED=[...]" with what it could read at once.
    static std::string with_leak_probe(const std::string& args) {
        return "'" + std::string(MOX_BIN_DIR) + "/mox' " + args +
               "; s=$?; read -r -t 1 -n 64 k; printf 'LEAKED=[%s]\\n' \"$k\"; (exit $s)";
    }

    fs::path root_;
};

TEST_F(TerminalKeys, EscIsAcknowledgedAndStopsTheRunAtEverySize) {
    const fs::path src = many_files("src", 150);
    for (const Size& size : SIZES) {
        SCOPED_TRACE(std::to_string(size.cols) + " x " + std::to_string(size.rows));
        const std::string arc = "L" + std::to_string(size.cols) + "x" + std::to_string(size.rows);
        TmuxPane pane(root_, root_, with_leak_probe("add --squeeze -j 1 -C src " + arc + ".ARK"),
                      size.cols, size.rows);
        // The run is under way once the worker's status line (live) or the
        // first file line (plain) shows.
        const fs::path shown = root_ / (arc + ".bytes");
        pane.record(shown);
        ASSERT_TRUE(pane.wait_for_text(size.live ? "Squeezing :" : "added T100.TXT"))
            << pane.text();
        pane.keys("x y z Escape");
        EXPECT_EQ(pane.wait_for_end(), STOPPED_BY_THE_USER) << pane.text();
        // Said while the run went on (on the progress row, in the title, or
        // as a line of the plain view): the stop that follows may be so quick
        // that no capture of the pane would catch it, so the bytes written
        // to the terminal are read.
        const std::string bytes = test::read_file(shown);
        EXPECT_NE(bytes.find("stopping after T"), std::string::npos) << pane.history();
        const std::string after = pane.history();
        EXPECT_NE(after.find("stopped by the user: Esc, after the file in work"), std::string::npos)
            << after;
        EXPECT_NE(after.find("(not reached)"), std::string::npos) << after;
        EXPECT_NE(after.find("LEAKED=[]"), std::string::npos) << after;
    }
}

TEST_F(TerminalKeys, QuitAtTheQuestionStopsTheRun) {
    const fs::path src = many_files("q", 3);
    for (const Size& size : SIZES) {
        if (!size.live) continue;  // no question without the screen
        SCOPED_TRACE(std::to_string(size.cols) + " x " + std::to_string(size.rows));
        const std::string arc = "Q" + std::to_string(size.cols) + ".ARK";
        ASSERT_EQ(std::system(("cd '" + src.string() + "' && '" + MOX_BIN_DIR + "/mox' add -q " +
                               arc + " T101.TXT >/dev/null")
                                  .c_str()),
                  0);
        TmuxPane pane(root_, src, with_leak_probe("add --existing=ask " + arc), size.cols,
                      size.rows);
        ASSERT_TRUE(pane.wait_for_text("Replace \"T101.TXT\"?")) << pane.text();
        pane.keys("q");
        EXPECT_EQ(pane.wait_for_end(), STOPPED_BY_THE_USER) << pane.text();
        const std::string after = pane.text();
        EXPECT_NE(after.find("stopped by the user: Quit at the question about T101.TXT"),
                  std::string::npos)
            << after;
        EXPECT_NE(after.find("not added T101.TXT (already in the archive)"), std::string::npos)
            << after;
        EXPECT_NE(after.find("LEAKED=[]"), std::string::npos) << after;
    }
}

// An extract through a name map runs the worker in a stage folder: its
// status line names each file by its own path, never by the stage's.
TEST_F(TerminalKeys, TheWorkerScreenNamesTheFilesOwnPath) {
    const fs::path src = many_files("m", 80);
    ASSERT_EQ(std::system(("cd '" + src.string() + "' && '" + MOX_BIN_DIR +
                           "/mox' add -q ../M.ARK >/dev/null")
                              .c_str()),
              0);
    std::string map;
    for (int i = 0; i < 80; ++i) {
        map += "T" + std::to_string(100 + i) + ".TXT\tdeep/folder/file " + std::to_string(i) +
               ".txt\n";
    }
    test::write_file(root_ / "M.MAP", map);
    fs::create_directory(root_ / "out");
    TmuxPane pane(root_, root_, with_leak_probe("extract --map M.MAP -C out M.ARK"), 80, 28, true);
    const fs::path shown = root_ / "m.bytes";
    pane.record(shown);
    pane.start();
    EXPECT_EQ(pane.wait_for_end(), 0) << pane.history();
    const std::string bytes = test::read_file(shown);
    EXPECT_NE(bytes.find("Unsqueezing :  deep/folder/file "), std::string::npos);
    EXPECT_EQ(bytes.find(".mox-stage"), std::string::npos);
    EXPECT_TRUE(fs::exists(root_ / "out" / "deep" / "folder" / "file 79.txt"));
}

// add --move shows its files to the worker through a folder of links: its
// status line names each file in the files' own folder, as a run in that
// folder names it, never by the folder of links.
TEST_F(TerminalKeys, TheWorkerScreenOfAMoveNamesTheFilesFolder) {
    const fs::path src = many_files("m", 20);
    std::string dos = "C:" + fs::canonical(src).string();
    for (char& c : dos) c = c == '/' ? '\\' : c;
    ASSERT_LT(dos.size(), 53u) << "the worker would leave a folder this long out";
    TmuxPane pane(root_, root_, "cd m && " + with_leak_probe("add --move ../M.ARK"), 80, 28, true);
    const fs::path shown = root_ / "m.bytes";
    pane.record(shown);
    pane.start();
    EXPECT_EQ(pane.wait_for_end(), 0) << pane.history();
    const std::string bytes = test::read_file(shown);
    EXPECT_NE(bytes.find("Squeezing :  " + dos + "\\T1"), std::string::npos) << dos;
    EXPECT_EQ(bytes.find("mox-add-"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(src));
}

}  // namespace
}  // namespace mox::golden
