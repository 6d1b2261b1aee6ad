// The views of add, extract, test and list for one small archive, compared
// with the golden files under tests/golden/screens: the plain lines (output
// to files) as they are, and the live screen in a tmux pane of 80 x 25 as
// its characters, colours and attributes. The real mox is run; nothing here
// includes the launcher's headers.
//
// Nothing in the outputs may vary from run to run, and nothing is blurred
// afterwards to make it so:
// - the files have fixed names, contents and times, and mox runs with TZ=UTC;
// - the folder of the run has a long name, so that the workers' status line,
//   which shows a file's folder only while its DOS text is shorter than 53
//   characters, shows the name alone, and the scratch path never appears
//   (each output is checked for it);
// - a live screen is read at the question about a name that exists, which
//   the worker asks before it reads or writes a byte of that file, and the
//   files before it in the walk are empty: no byte has moved, so no rate or
//   time left is shown; the other live screens are read after the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "tests/common/files.h"
#include "tests/golden/golden_file.h"
#include "tests/golden/screen_grid.h"
#include "tests/golden/tmux_pane.h"

namespace mox::golden {
namespace {

namespace fs = std::filesystem;

constexpr int COLS = 80;
constexpr int ROWS = 25;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// The file `name` in `dir` with `data`, last written at the given UTC time.
void make_file(const fs::path& dir, const std::string& name, const std::string& data, int year,
               int month, int day, int hour, int minute, int second) {
    test::write_file(dir / name, data);
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    const timespec times[2] = {{::timegm(&tm), 0}, {::timegm(&tm), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0) << name;
}

// Bytes that do not squeeze: a fixed linear congruential sequence.
std::string noise(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 20240506;
    for (char& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

std::string numbers(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += std::to_string(i) + "\n";
    return s;
}

class Golden : public ::testing::Test {
   protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mox-golden-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        work_ = root_ / "a-folder-name-long-enough-that-the-status-line-leaves-it-out";
        fs::create_directory(work_);
        // Sorted as the walk takes them: the empty file first, so that the
        // question about NOTE.TXT comes before any byte is read or written.
        make_file(work_, "EMPTY.DAT", "", 1980, 1, 1, 0, 0, 0);
        make_file(work_, "NOTE.TXT", "a short note\n", 2024, 5, 6, 7, 8, 10);
        make_file(work_, "NUMBERS.TXT", numbers(3000), 1999, 12, 31, 23, 59, 58);
        make_file(work_, "RANDOM.BIN", noise(1500), 2024, 2, 29, 12, 0, 0);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Runs mox with `args` in the folder of the files, standard input from
    // /dev/null and its outputs into files: the plain view.
    Outcome mox(const std::string& args) {
        const std::string cmd = "cd '" + work_.string() +
                                "' && env -u NO_COLOR -u COLUMNS -u MOX_WORKER_DIR TZ=UTC "
                                "LC_ALL=C.UTF-8 TERM=dumb '" +
                                MOX_BIN_DIR + "/mox' " + args + " >'" + (root_ / "out").string() +
                                "' 2>'" + (root_ / "err").string() + "' </dev/null";
        Outcome o;
        const int w = std::system(cmd.c_str());
        o.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
        o.out = test::read_file(root_ / "out");
        o.err = test::read_file(root_ / "err");
        return o;
    }

    // The shell command that runs the built mox with `args`.
    static std::string mox_command(const std::string& args) {
        std::string command = "'";
        command += MOX_BIN_DIR;
        command += "/mox' ";
        command += args;
        return command;
    }

    // The archive every reading test starts from: the four files, each
    // with the method mox chooses for it.
    void make_archive() {
        const Outcome o = mox("add G.ARK EMPTY.DAT NOTE.TXT NUMBERS.TXT RANDOM.BIN");
        ASSERT_EQ(o.status, 0) << o.err;
    }

    // The plain run of `args` compared with the golden file `name`: the
    // command, its standard output and error, and its status.
    void expect_plain(const std::string& name, const std::string& args) {
        const Outcome o = mox(args);
        const std::string text = "$ mox " + args + "\n" + o.out + "--- standard error\n" + o.err +
                                 "--- status " + std::to_string(o.status) + "\n";
        EXPECT_EQ(text.find(root_.string()), std::string::npos) << text;
        expect_golden(name, text);
    }

    // A pane's screen as the golden files hold it.
    std::string screen(const std::string& args, TmuxPane& pane, const std::string& capture,
                       int status) {
        const Grid g = read_capture(capture, COLS, ROWS);
        EXPECT_TRUE(g.unknown.empty()) << *g.unknown.begin();
        std::string text = "$ mox " + args + "\n";
        text += "title: " + pane.title() + "\n";
        if (status >= 0) text += "status: " + std::to_string(status) + "\n";
        text += grid_text(g);
        EXPECT_EQ(text.find(root_.string()), std::string::npos) << text;
        return text;
    }

    // Runs `args` in a pane; compares the screen at the question about
    // NOTE.TXT with `name`_question, answers `answer`, and the screen after
    // the end with `name`_end.
    void expect_live_question(const std::string& name, const std::string& args,
                              const std::string& answer) {
        if (!tmux_installed()) GTEST_SKIP() << "tmux is not installed";
        TmuxPane pane(root_, work_, mox_command(args), COLS, ROWS);
        ASSERT_TRUE(pane.wait_for_text("Replace \"NOTE.TXT\"?")) << pane.text();
        const std::string asked = pane.settled_capture();
        ASSERT_FALSE(asked.empty());
        expect_golden(name + "_question", screen(args, pane, asked, -1));
        pane.keys(answer);
        const int status = pane.wait_for_end();
        ASSERT_GE(status, 0) << pane.text();
        expect_golden(name + "_end", screen(args, pane, pane.capture(), status));
    }

    // Runs `args` in a pane, answers `answer` at the question about
    // NOTE.TXT, and compares the screen after the end with `name`.
    void expect_live_after(const std::string& name, const std::string& args,
                           const std::string& answer) {
        if (!tmux_installed()) GTEST_SKIP() << "tmux is not installed";
        TmuxPane pane(root_, work_, mox_command(args), COLS, ROWS);
        ASSERT_TRUE(pane.wait_for_text("Replace \"NOTE.TXT\"?")) << pane.text();
        pane.keys(answer);
        const int status = pane.wait_for_end();
        ASSERT_GE(status, 0) << pane.text();
        expect_golden(name, screen(args, pane, pane.capture(), status));
    }

    // Runs `args` in a pane and compares the screen after the end with
    // `name`.
    void expect_live_end(const std::string& name, const std::string& args) {
        if (!tmux_installed()) GTEST_SKIP() << "tmux is not installed";
        TmuxPane pane(root_, work_, mox_command(args), COLS, ROWS);
        const int status = pane.wait_for_end();
        ASSERT_GE(status, 0) << pane.text();
        expect_golden(name, screen(args, pane, pane.capture(), status));
    }

    fs::path root_, work_;
};

TEST_F(Golden, PlainAdd) {
    expect_plain("plain_add", "add G.ARK EMPTY.DAT NOTE.TXT NUMBERS.TXT RANDOM.BIN");
}

// -v is left out: it samples the worker's status line each tick, so where
// its lines fall among the "added" lines depends on the machine's speed.
TEST_F(Golden, PlainAddQuiet) {
    expect_plain("plain_add_quiet", "add -q G.ARK RANDOM.BIN EMPTY.DAT MISSING.TXT");
}

TEST_F(Golden, PlainAddOfNamesThatExist) {
    make_archive();
    test::write_file(work_ / "NOTE.TXT", "a longer note now\n");
    expect_plain("plain_add_skip", "add --existing=skip G.ARK NOTE.TXT RANDOM.BIN");
    expect_plain("plain_add_replace", "add --existing=replace G.ARK NOTE.TXT");
}

TEST_F(Golden, PlainListAndTest) {
    make_archive();
    expect_plain("plain_list", "list G.ARK");
    expect_plain("plain_list_json", "list --json G.ARK");
    expect_plain("plain_test", "test G.ARK");
    expect_plain("plain_list_quiet", "list -q G.ARK");
    expect_plain("plain_list_verbose", "list -v G.ARK");
    expect_plain("plain_test_quiet", "test -q G.ARK");
    expect_plain("plain_test_json", "test --json G.ARK");
}

TEST_F(Golden, PlainExtract) {
    make_archive();
    expect_plain("plain_extract", "extract -C OUT G.ARK");
    test::write_file(work_ / "OUT" / "NOTE.TXT", "mine\n");
    expect_plain("plain_extract_skip", "extract --existing=skip -C OUT G.ARK NOTE.TXT RANDOM.BIN");
    expect_plain("plain_extract_json", "extract --json --existing=replace -C OUT G.ARK NOTE.TXT");
}

TEST_F(Golden, LiveAdd) {
    ASSERT_EQ(mox("add G.ARK NOTE.TXT").status, 0);
    make_file(work_, "NOTE.TXT", "a longer note now\n", 2024, 5, 7, 9, 30, 0);
    expect_live_question("live_add", "add --existing=ask G.ARK", "r");
}

// Quit at the question: the report's lines for what was done, what was not
// reached and the stop, and status 3.
TEST_F(Golden, LiveAddAndExtractQuit) {
    ASSERT_EQ(mox("add G.ARK NOTE.TXT").status, 0);
    make_file(work_, "NOTE.TXT", "a longer note now\n", 2024, 5, 7, 9, 30, 0);
    expect_live_after("live_add_quit_end", "add --existing=ask G.ARK", "q");
    ASSERT_EQ(mox("add --existing=replace G.ARK EMPTY.DAT NOTE.TXT NUMBERS.TXT RANDOM.BIN").status,
              0);
    fs::create_directory(work_ / "OUT");
    make_file(work_ / "OUT", "NOTE.TXT", "mine\n", 2023, 1, 2, 3, 4, 6);
    expect_live_after("live_extract_quit_end", "extract --existing=ask -C OUT G.ARK", "q");
}

TEST_F(Golden, LiveExtract) {
    make_archive();
    fs::create_directory(work_ / "OUT");
    make_file(work_ / "OUT", "NOTE.TXT", "mine\n", 2023, 1, 2, 3, 4, 6);
    expect_live_question("live_extract", "extract --existing=ask -C OUT G.ARK", "r");
}

TEST_F(Golden, LiveListAndTest) {
    make_archive();
    expect_live_end("live_list", "list G.ARK");
    expect_live_end("live_test", "test G.ARK");
}

// The reader of the captures, on what tmux writes: renditions that run on
// over lines, resets, bright and 256-colour forms, and cells a line leaves
// out.
TEST(ScreenGrid, ReadsCellsAndRenditions) {
    const Grid g = read_capture(
        "\x1b[37m\x1b[40mab\x1b[1m\x1b[97;44mC\n"
        "d\x1b[0m\xE2\x96\xBA\x1b[7;38;5;3;48;5;200mz\x1b[27;22mw\n",
        4, 3);
    ASSERT_TRUE(g.unknown.empty());
    struct Case {
        int row, col;
        const char* ch;
        int fg, bg;
        unsigned flags;
    };
    const Case cases[] = {
        {0, 0, "a", 7, 0, 0},
        {0, 2, "C", 15, 4, FLAG_BOLD},
        {0, 3, " ", -1, -1, 0},  // past the line's end
        {1, 0, "d", 15, 4, FLAG_BOLD},
        {1, 1, "\xE2\x96\xBA", -1, -1, 0},
        {1, 2, "z", 3, 200, FLAG_REVERSE},
        {1, 3, "w", 3, 200, 0},
        {2, 0, " ", -1, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.row) + "," + std::to_string(c.col));
        const Cell& cell = g.cells[static_cast<size_t>(c.row)][static_cast<size_t>(c.col)];
        EXPECT_EQ(cell.ch, c.ch);
        EXPECT_EQ(cell.fg, c.fg);
        EXPECT_EQ(cell.bg, c.bg);
        EXPECT_EQ(cell.flags, c.flags);
    }
    EXPECT_EQ(grid_text(g),
              "text, 4 x 3:\n|abC |\n|d\xE2\x96\xBAzw|\n|    |\n"
              "colours (background and foreground of each cell: 0 black, 1 red, 2 green, 3 yellow, "
              "4 blue, 5 magenta, 6 cyan, 7 white, 8-F bright; - the default):\n"
              "07074F--\n4F--?3?3\n--------\n"
              "attributes (1 bold, 2 underline, 4 blink, 8 reverse, summed; . none):\n"
              "..1.\n1.8.\n....\n");
}

TEST(ScreenGrid, UnknownControlIsKept) {
    EXPECT_EQ(read_capture("\x1b[3mx", 2, 1).unknown.count("3"), 1u);
    EXPECT_EQ(read_capture("\x1b[2Jx", 2, 1).unknown.count("[2J"), 1u);
}

}  // namespace
}  // namespace mox::golden
