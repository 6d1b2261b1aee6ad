// An add of several workers side by side (-j N) on a person's terminal, in
// tmux panes: the live screen shows one worker's screen, the earliest
// running, says which in its progress line and puts the others' progress on
// the rows under it (on exactly 25 rows, the progress row alone, summed);
// Esc stops every worker at its next entry (status 3, the report of what was
// left, a sound archive), as does a signal, and the terminal's modes are
// what they were.
//
// What a screen shows while workers run depends on how far they got, so the
// workers are held (SIGSTOP) where they are before the screen is read, and
// what is checked is its shape: which rows say what, and the counts that do
// not move (the total of every file's bytes). Every wait is bounded; none is
// a timing goal.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/files.h"
#include "tests/golden/tmux_pane.h"

namespace mox::golden {
namespace {

namespace fs = std::filesystem;

constexpr int STOPPED_BY_THE_USER = 3;
constexpr int FILES = 100;

// The worker processes (mox1) that `parent` started and that have not
// ended.
std::set<pid_t> workers_of(pid_t parent) {
    std::set<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (const dirent* e = ::readdir(proc)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state != 'Z' && line.substr(open + 1, close - open - 1) == "mox1") {
            out.insert(pid);
        }
    }
    ::closedir(proc);
    return out;
}

// Holds every worker of `parent` where it is: stops each, again until a
// look finds none it did not stop (one that ended may have let the next
// start). The workers held, all of them that have not ended.
std::set<pid_t> hold_workers(pid_t parent) {
    std::set<pid_t> held;
    for (int round = 0; round < 100; ++round) {
        bool more = false;
        for (pid_t pid : workers_of(parent)) {
            if (held.insert(pid).second) {
                ::kill(pid, SIGSTOP);
                more = true;
            }
        }
        if (!more && round > 2) break;
        ::usleep(20000);
    }
    // Those that ended before their stop are not running.
    return workers_of(parent);
}

void release(const std::set<pid_t>& held) {
    for (pid_t pid : held) ::kill(pid, SIGCONT);
}

// The workers of the mox whose process id `pid_file` holds, held as soon as
// the first starts, then let go on a little at a time until the pane's
// characters hold every one of `needles` (with the workers held, what the
// pane shows stays). The workers held; none when that never came.
std::set<pid_t> hold_when(TmuxPane& pane, const fs::path& pid_file,
                          const std::vector<std::string>& needles) {
    pid_t mox = 0;
    for (int i = 0; i < 3000 && mox <= 0; ++i) {
        mox = std::atoi(test::read_file(pid_file).c_str());
        if (mox <= 0) ::usleep(10000);
    }
    for (int i = 0; i < 30000 && workers_of(mox).empty(); ++i) ::usleep(1000);
    std::set<pid_t> held = hold_workers(mox);

    for (int round = 0; round < 300 && !held.empty(); ++round) {
        const std::string shown = pane.settled_capture().empty() ? "" : pane.text();
        bool all = true;
        for (const std::string& n : needles) all = all && shown.find(n) != std::string::npos;
        if (all) return held;
        release(held);
        ::usleep(5000);
        held = hold_workers(mox);
    }
    release(held);
    return {};
}

std::string group_digits(uint64_t n) {
    std::string s = std::to_string(n);
    for (int at = static_cast<int>(s.size()) - 3; at > 0; at -= 3) {
        s.insert(static_cast<size_t>(at), ",");
    }
    return s;
}

std::vector<std::string> rows_of(const std::string& text) {
    std::vector<std::string> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) rows.push_back(line);
    return rows;
}

// The number of a "worker K of N" that leads `row`, 0 when none does.
int worker_number(const std::string& row, int of) {
    static const std::regex label("^worker ([0-9]+) of ([0-9]+)  ");
    std::smatch m;
    if (!std::regex_search(row, m, label) || std::stoi(m[2]) != of) return 0;
    return std::stoi(m[1]);
}

class SideBySide : public ::testing::Test {
   protected:
    void SetUp() override {
        if (!tmux_installed()) GTEST_SKIP() << "tmux is not installed";
        char tmpl[] = "/tmp/mox-side-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        const fs::path dir = root_ / "src";
        fs::create_directory(dir);
        for (int i = 0; i < FILES; ++i) {
            std::string text;
            for (int line = i; line < i + 45000; ++line) text += std::to_string(line) + "\n";
            test::write_file(dir / ("T" + std::to_string(100 + i) + ".TXT"), text);
            total_ += text.size();
        }
    }
    void TearDown() override {
        if (!root_.empty()) fs::remove_all(root_);
    }

    // The shell command: the terminal's modes before and after (files), and
    // mox with `args`, whose process id goes to a file first (none before).
    std::string command(const std::string& args) const {
        fs::remove(root_ / "mox.pid");
        return "stty -a >'" + (root_ / "before.stty").string() +
               "'; sh -c 'echo $$ >\"$0\"; exec \"$@\"' '" + (root_ / "mox.pid").string() + "' '" +
               MOX_BIN_DIR + "/mox' " + args + "; s=$?; stty -a >'" +
               (root_ / "after.stty").string() + "'; (exit $s)";
    }
    // The files of src/ in two folders, tree/even and tree/odd.
    void make_two_folder_tree() const {
        for (int i = 0; i < FILES; ++i) {
            const std::string name = "T" + std::to_string(100 + i) + ".TXT";
            const fs::path dir = root_ / "tree" / (i % 2 == 0 ? "even" : "odd");
            fs::create_directories(dir);
            fs::copy_file(root_ / "src" / name, dir / name);
        }
    }
    // Runs mox with `args` in a 120x40 pane to its end (status 0 expected)
    // and gives the bytes the screen showed before it gave the terminal's
    // normal screen back (rmcup), after which the report names the paths.
    std::string shown_on_screen(const std::string& args, const std::string& record) const {
        TmuxPane pane(root_, root_, command(args), 120, 40, true);
        const fs::path bytes = root_ / record;
        pane.record(bytes);
        pane.start();
        EXPECT_EQ(pane.wait_for_end(), 0) << pane.history();
        std::string shown = test::read_file(bytes);
        const size_t normal = shown.find("\x1b[?1049l");
        EXPECT_NE(normal, std::string::npos);
        if (normal != std::string::npos) shown.resize(normal);
        return shown;
    }
    // An archive of the same files by one worker: the bytes any -j gives.
    std::string one_worker_archive() const {
        const std::string cmd = "cd '" + root_.string() + "' && '" + MOX_BIN_DIR +
                                "/mox' add -q --squeeze -j 1 -C src ONE.ARK </dev/null >/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return test::read_file(root_ / "ONE.ARK");
    }
    void expect_modes_back() const {
        const std::string before = test::read_file(root_ / "before.stty");
        EXPECT_FALSE(before.empty());
        EXPECT_EQ(test::read_file(root_ / "after.stty"), before);
    }

    fs::path root_;
    uint64_t total_ = 0;
};

struct Shown {
    int cols, rows, jobs;
};

TEST_F(SideBySide, TheScreenOfOneWorkerAndTheOthersProgress) {
    const std::string one = one_worker_archive();
    const Shown cases[] = {{120, 40, 4}, {80, 25, 2}};
    for (const Shown& c : cases) {
        SCOPED_TRACE(std::to_string(c.cols) + " x " + std::to_string(c.rows));
        const std::string arc = "J" + std::to_string(c.jobs) + ".ARK";
        TmuxPane pane(root_, root_,
                      command("add --squeeze -j " + std::to_string(c.jobs) + " -C src " + arc),
                      c.cols, c.rows, true);
        pane.start();
        // Held where the shown worker is squeezing a file.
        const std::set<pid_t> held = hold_when(pane, root_ / "mox.pid", {"worker ", "Squeezing :"});
        ASSERT_FALSE(held.empty()) << pane.text();
        const std::vector<std::string> rows = rows_of(pane.text());
        ASSERT_GE(rows.size(), 25u);
        // How many slices: the number after "of" on the progress row.
        const int progress_row = c.rows > 25 ? 25 : 22;
        static const std::regex of("^worker [0-9]+ of ([0-9]+)  ");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(rows[progress_row], m, of)) << pane.text();
        const int slices = std::stoi(m[1]);
        EXPECT_GE(slices, 2);
        const int shown = worker_number(rows[progress_row], slices);
        // The line sums every worker's bytes: the total is every file's.
        EXPECT_NE(rows[progress_row].find("/" + group_digits(total_)), std::string::npos)
            << rows[progress_row];
        // The shown worker's own screen, as one worker's is shown: its
        // panel of names and its status line.
        EXPECT_NE(rows[3].find(".TXT"), std::string::npos) << pane.text();
        EXPECT_EQ(rows[23].rfind("Squeezing :", 0), 0u) << pane.text();
        // The others, under it, each once, all started after the one shown.
        std::set<int> others;
        for (size_t r = 26; r < rows.size(); ++r) {
            if (rows[r].find_first_not_of(' ') == std::string::npos) continue;
            const int n = worker_number(rows[r], slices);
            EXPECT_GT(n, shown) << rows[r];
            EXPECT_TRUE(others.insert(n).second) << rows[r];
            EXPECT_NE(rows[r].find('%'), std::string::npos) << rows[r];
        }
        if (c.rows > 25) {
            EXPECT_EQ(others.size() + 1, held.size()) << pane.text();
            EXPECT_LE(others.size(), static_cast<size_t>(c.jobs - 1));
        }
        release(held);
        EXPECT_EQ(pane.wait_for_end(), 0) << pane.history();
        expect_modes_back();
        EXPECT_TRUE(test::read_file(root_ / arc) == one) << arc << " differs from -j 1's";
        EXPECT_NE(pane.history().find(std::to_string(FILES) + " files added"), std::string::npos);
    }
}

// A tree's files reach its workers through folders of links: the shown
// worker's status line names each by its own path, as a run of one worker
// does, never by the folder of links.
TEST_F(SideBySide, TheStatusLineNamesEachFileByItsOwnPath) {
    make_two_folder_tree();
    const std::string shown = shown_on_screen("add --squeeze -r -j 4 T.ARK tree", "tree.bytes");
    EXPECT_NE(shown.find("worker "), std::string::npos);
    EXPECT_NE(shown.find("Squeezing :"), std::string::npos);
    // Curses writes only the cells that change: a path, not the label.
    EXPECT_TRUE(shown.find("tree/even/T1") != std::string::npos ||
                shown.find("tree/odd/T1") != std::string::npos);
    EXPECT_EQ(shown.find("mox-add-"), std::string::npos);
}

// The same for an extract side by side: each slice's worker writes into a
// stage folder of its own, and its status line names each file by the path
// it goes to.
TEST_F(SideBySide, TheExtractStatusLineNamesEachFileByItsPath) {
    make_two_folder_tree();
    const std::string add = "cd '" + root_.string() + "' && '" + MOX_BIN_DIR +
                            "/mox' add -q -r -j 1 T.ARK tree </dev/null >/dev/null";
    ASSERT_EQ(std::system(add.c_str()), 0);
    fs::create_directory(root_ / "out");
    const std::string shown = shown_on_screen("extract -j 4 -C out T.ARK", "extract.bytes");
    EXPECT_NE(shown.find("worker "), std::string::npos);
    EXPECT_NE(shown.find("Unsqueezing :"), std::string::npos);
    EXPECT_TRUE(shown.find("tree/even/T1") != std::string::npos ||
                shown.find("tree/odd/T1") != std::string::npos);
    EXPECT_EQ(shown.find(".mox-stage"), std::string::npos);
    EXPECT_TRUE(fs::exists(root_ / "out" / "tree" / "odd" / "T199.TXT"));
}

// Esc with the workers held: each finishes the file in work and stops; no
// later slice starts; the report says what was left.
TEST_F(SideBySide, EscStopsEveryWorkerAtItsNextEntry) {
    struct Case {
        int cols, rows;
        bool live;
    };
    const Case cases[] = {{120, 40, true}, {80, 24, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cols) + " x " + std::to_string(c.rows));
        const std::string arc = "E" + std::to_string(c.rows) + ".ARK";
        TmuxPane pane(root_, root_, command("add --squeeze -j 4 -C src " + arc), c.cols, c.rows,
                      true);
        const fs::path bytes = root_ / (arc + ".bytes");
        pane.record(bytes);
        pane.start();
        // Held while the shown worker has a file in work (the screen's
        // status line, or the plain progress line naming it), which it
        // finishes after the Esc.
        const std::vector<std::string> under_way =
            c.live ? std::vector<std::string>{"worker ", "Squeezing :"}
                   : std::vector<std::string>{".TXT  ", "all "};
        const std::set<pid_t> held = hold_when(pane, root_ / "mox.pid", under_way);
        ASSERT_FALSE(held.empty()) << pane.text();
        pane.keys("Escape");
        ASSERT_TRUE(pane.wait_until([&] {
            return test::read_file(bytes).find("stopping after") != std::string::npos;
        })) << pane.text();
        if (c.live) {
            // Every worker's row says it stops too (after its file, or
            // before its first where it has none yet).
            ASSERT_FALSE(pane.settled_capture().empty());
            const std::vector<std::string> rows = rows_of(pane.text());
            for (size_t r = 25; r < rows.size(); ++r) {
                if (rows[r].find_first_not_of(' ') == std::string::npos) continue;
                EXPECT_NE(rows[r].find("  stopping "), std::string::npos) << rows[r];
            }
        }
        release(held);
        EXPECT_EQ(pane.wait_for_end(), STOPPED_BY_THE_USER) << pane.history();
        expect_modes_back();
        const std::string after = pane.history();
        EXPECT_NE(after.find("stopped by the user: Esc, after the file in work"), std::string::npos)
            << after;
        EXPECT_NE(after.find("(not reached)"), std::string::npos) << after;
        // The archive is sound and holds fewer than all the files.
        const std::string test_cmd = "'" + std::string(MOX_BIN_DIR) + "/mox' test -q '" +
                                     (root_ / arc).string() + "' </dev/null >/dev/null 2>&1";
        EXPECT_EQ(std::system(test_cmd.c_str()), 0);
        const std::string listing = output_of("'" + std::string(MOX_BIN_DIR) + "/mox' list '" +
                                              (root_ / arc).string() + "' </dev/null");
        size_t entries = 0;
        for (const std::string& row : rows_of(listing)) entries += row.rfind("T1", 0) == 0;
        EXPECT_GT(entries, 0u) << listing;
        EXPECT_LT(entries, static_cast<size_t>(FILES)) << listing;
    }
}

// Ctrl-C, or SIGTERM to mox alone, with the workers held: every worker
// ends by it, the entries the first slice finished are kept, the archive
// is sound, the report says the stop and what was left, and the terminal
// is given back.
TEST_F(SideBySide, ASignalStopsEveryWorker) {
    struct Case {
        const char* how;
        int status;
        const char* line;
    };
    const Case cases[] = {{"C-c", 130, "stopped by SIGINT"}, {"TERM", 143, "stopped by SIGTERM"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        const std::string arc = std::string("S") + c.how + ".ARK";
        TmuxPane pane(root_, root_, command("add --squeeze -j 4 -C src " + arc), 120, 40, true);
        pane.start();
        const std::set<pid_t> held = hold_when(pane, root_ / "mox.pid", {"worker ", "Squeezing :"});
        ASSERT_FALSE(held.empty()) << pane.text();
        if (std::string(c.how) == "C-c") {
            pane.keys("C-c");
        } else {
            ASSERT_EQ(::kill(std::atoi(test::read_file(root_ / "mox.pid").c_str()), SIGTERM), 0);
        }
        release(held);
        EXPECT_EQ(pane.wait_for_end(), c.status) << pane.history();
        expect_modes_back();
        const std::string after = pane.history();
        EXPECT_NE(after.find(c.line), std::string::npos) << after;
        EXPECT_NE(after.find("(not reached)"), std::string::npos) << after;
        // A stop before the first slice was joined leaves no new archive,
        // and nothing said added.
        if (!fs::exists(root_ / arc)) {
            EXPECT_EQ(after.find("\nadded "), std::string::npos) << after;
            continue;
        }
        const std::string test_cmd = "'" + std::string(MOX_BIN_DIR) + "/mox' test -q '" +
                                     (root_ / arc).string() + "' </dev/null >/dev/null 2>&1";
        EXPECT_EQ(std::system(test_cmd.c_str()), 0) << after;
    }
}

}  // namespace
}  // namespace mox::golden
