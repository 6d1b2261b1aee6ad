// The manager driven key by key in process, its jobs the real commands and
// workers (off a terminal they run without the live view), the folder and
// the archive checked after each.
#include "launcher/manager/app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/format.h"
#include "launcher/cli/commands.h"
#include "launcher/manager/keys.h"
#include "tests/common/files.h"

namespace fs = std::filesystem;

namespace mox::launch {
namespace {

class ManagerApp : public ::testing::Test {
   protected:
    void SetUp() override {
        char pattern[] = "/tmp/mox-manager-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        work_ = pattern;
        ::setenv("MOX_WORKER_DIR", MOX_BIN_DIR, 1);
        fs::create_directory(work_ / "SUB");
        test::write_file(work_ / "A.TXT", test::prose(5000, 1));
        test::write_file(work_ / "B.TXT", "bee\n");
        test::write_file(work_ / "C.DAT", std::string("\x00\x01\x02", 3));
        test::write_file(work_ / "OLD.ARK", "not added without B\n");
        app_.run_job = [this](const JobRequest& job) {
            jobs_.push_back(job);
            return run_job_command(job);
        };
        app_open(app_, work_.string(), "");
    }
    void TearDown() override { fs::remove_all(work_); }

    void keys(const std::string& typed) {
        for (char c : typed) app_key(app_, static_cast<unsigned char>(c));
    }
    void key(int k) { app_key(app_, k); }
    // The highlighted item's key.
    std::string at_cursor() const {
        const PanelList& l = shown_list(app_.s);
        return l.items.empty() ? "" : l.items[static_cast<size_t>(l.cursor)].key;
    }
    void go_to(const std::string& name) {
        keys("/" + name);
        key(MKEY_RETURN);
        ASSERT_EQ(at_cursor(), name);
    }
    std::string box_text() const {
        std::string all;
        for (const std::string& l : app_.box.lines) all += l + "\n";
        return all;
    }
    std::vector<std::string> archive_names() const {
        std::vector<std::string> out;
        for (const ListItem& i : app_.s.lists[1].items) out.push_back(i.key);
        return out;
    }

    fs::path work_;
    App app_;
    std::vector<JobRequest> jobs_;
};

TEST_F(ManagerApp, FolderListsFoldersFirst) {
    std::vector<std::string> names;
    for (const ListItem& i : app_.s.lists[0].items) names.push_back(i.key);
    EXPECT_EQ(names, (std::vector<std::string>{"..", "SUB", "A.TXT", "B.TXT", "C.DAT", "OLD.ARK"}));
    EXPECT_EQ(app_.s.lists[0].items[5].flags, SEL_BRACKETED);
    EXPECT_EQ(app_.s.side, Side::folder);
    // Enter goes into a folder and back up onto it.
    go_to("SUB");
    key(MKEY_RETURN);
    EXPECT_EQ(app_.s.folder, (work_ / "SUB").string());
    key(MKEY_RETURN);  // ".."
    EXPECT_EQ(app_.s.folder, work_.string());
    EXPECT_EQ(at_cursor(), "SUB");
}

TEST_F(ManagerApp, AddExtractDeleteTestCompact) {
    // A with nothing tagged adds the highlighted file; with no archive open
    // it asks for one first.
    go_to("A.TXT");
    key(' ');
    key(' ');  // B.TXT tagged too
    keys("a");
    ASSERT_EQ(app_.mode, AppMode::prompt);
    keys("T.ARC");
    key(MKEY_RETURN);
    ASSERT_EQ(jobs_.size(), 1u);
    EXPECT_EQ(jobs_[0].kind, JobKind::add);
    EXPECT_EQ(jobs_[0].names, (std::vector<std::string>{"A.TXT", "B.TXT"}));
    EXPECT_TRUE(jobs_[0].squeeze);
    EXPECT_FALSE(jobs_[0].recursive);  // files alone: the archive stays flat
    ASSERT_EQ(app_.mode, AppMode::box);
    EXPECT_EQ(app_.box.title, "mox add: done");
    EXPECT_NE(box_text().find("added A.TXT (squeezed, 5000 -> "), std::string::npos) << box_text();
    EXPECT_NE(box_text().find("2 files added"), std::string::npos) << box_text();
    EXPECT_EQ(tagged_count(app_.s.lists[0]), 0);  // the job's names lose their tags
    EXPECT_EQ(archive_names(), (std::vector<std::string>{"A.TXT", "B.TXT"}));
    key(MKEY_ESC);
    EXPECT_EQ(app_.mode, AppMode::lists);
    EXPECT_FALSE(app_.quit);

    // S stores; the .ARK file is left out until B.
    keys("s");
    go_to("OLD.ARK");
    keys("A");
    EXPECT_FALSE(jobs_.back().squeeze);
    EXPECT_EQ(app_.box.title, "mox add: done, names passed over");
    key(MKEY_ESC);
    keys("bA");
    EXPECT_EQ(app_.box.title, "mox add: done");
    EXPECT_EQ(archive_names(), (std::vector<std::string>{"A.TXT", "B.TXT", "OLD.ARK"}));
    key(MKEY_ESC);

    // Extract into another folder: the entries tagged in the archive list.
    go_to("SUB");
    key(MKEY_RETURN);
    key(MKEY_TAB);
    EXPECT_EQ(app_.s.side, Side::archive);
    keys("+*.txt");
    key(MKEY_RETURN);
    EXPECT_EQ(tagged_count(app_.s.lists[1]), 2);
    keys("e");
    EXPECT_EQ(jobs_.back().kind, JobKind::extract);
    EXPECT_EQ(jobs_.back().folder, (work_ / "SUB").string());
    EXPECT_EQ(app_.box.title, "mox extract: done") << box_text();
    EXPECT_EQ(test::read_file(work_ / "SUB" / "A.TXT"), test::prose(5000, 1));
    EXPECT_EQ(test::read_file(work_ / "SUB" / "B.TXT"), "bee\n");
    EXPECT_FALSE(fs::exists(work_ / "SUB" / "OLD.ARK"));
    key(MKEY_ESC);

    // D asks; any key but Y keeps the entry.
    go_to("B.TXT");
    keys("d");
    ASSERT_EQ(app_.mode, AppMode::prompt);
    keys("n");
    EXPECT_EQ(app_.mode, AppMode::lists);
    EXPECT_EQ(archive_names().size(), 3u);
    const size_t before = jobs_.size();
    keys("dY");
    ASSERT_EQ(jobs_.size(), before + 1);
    EXPECT_EQ(jobs_.back().names, (std::vector<std::string>{"B.TXT"}));
    EXPECT_EQ(archive_names(), (std::vector<std::string>{"A.TXT", "OLD.ARK"}));
    key(MKEY_ESC);

    keys("t");
    EXPECT_EQ(app_.box.title, "mox test: done");
    EXPECT_NE(box_text().find("2 entries tested, all sound"), std::string::npos) << box_text();
    key(MKEY_ESC);
    const auto size_before = fs::file_size(work_ / "T.ARC");
    keys("k");
    EXPECT_EQ(app_.box.title, "mox compact: done") << box_text();
    EXPECT_LT(fs::file_size(work_ / "T.ARC"), size_before);
    key(MKEY_ESC);
    keys("c");
    EXPECT_EQ(jobs_.back().kind, JobKind::compare);
    EXPECT_NE(box_text().find("A.TXT"), std::string::npos) << box_text();
}

TEST_F(ManagerApp, ViewsFilesAndEntries) {
    go_to("C.DAT");
    key(MKEY_RETURN);  // not an archive: viewed
    ASSERT_EQ(app_.mode, AppMode::viewer);
    EXPECT_TRUE(app_.viewer.hex);
    EXPECT_EQ(app_.viewer.bytes.size(), 3u);
    keys("h");
    EXPECT_FALSE(app_.viewer.hex);
    key(MKEY_ESC);
    go_to("A.TXT");
    keys("a");
    keys("V.ARC");
    key(MKEY_RETURN);
    key(MKEY_ESC);
    // Enter on an archive file opens it as the archive.
    app_open(app_, work_.string(), "");
    go_to("V.ARC");
    key(MKEY_RETURN);
    EXPECT_EQ(app_.s.side, Side::archive);
    EXPECT_EQ(app_.s.archive, (work_ / "V.ARC").string());
    key(MKEY_RETURN);  // on an entry: the squeezed body decoded
    ASSERT_EQ(app_.mode, AppMode::viewer);
    EXPECT_FALSE(app_.viewer.hex);
    const std::string prose = test::prose(5000, 1);
    EXPECT_EQ(std::string(app_.viewer.bytes.begin(), app_.viewer.bytes.end()), prose);
    key(MKEY_GO_END);
    EXPECT_EQ(app_.viewer.first, viewer_line_count(app_.viewer) - VIEWER_LINES);
    key(MKEY_ESC);
    keys("v");
    EXPECT_EQ(app_.mode, AppMode::viewer);
}

TEST_F(ManagerApp, KeysThatLeave) {
    struct Case {
        std::vector<int> keys;
        bool quit;
    };
    const Case cases[] = {
        {{MKEY_ESC}, true},
        {{MKEY_QUIT}, true},
        {{MKEY_HELP}, false},
        {{MKEY_HELP, MKEY_ESC}, false},
        {{MKEY_HELP, MKEY_ESC, MKEY_ESC}, true},
        {{'/', MKEY_ESC}, false},
        {{'+', MKEY_ESC, 'q'}, false},
    };
    for (const Case& c : cases) {
        App app;
        app_open(app, work_.string(), "");
        for (int k : c.keys) app_key(app, k);
        EXPECT_EQ(app.quit, c.quit) << c.keys.size();
    }
    App app;
    app_open(app, work_.string(), "");
    app_key(app, MKEY_HELP);
    ASSERT_EQ(app.mode, AppMode::box);
    EXPECT_EQ(app.box.lines.size(), help_lines().size());
    EXPECT_LE(app.box.lines.size(), static_cast<size_t>(BOX_LINES));  // one screen
}

TEST_F(ManagerApp, JobsWithoutAnArchiveAreRefused) {
    for (char k : std::string("ETCKD")) {
        keys(std::string(1, k));
        EXPECT_EQ(app_.mode, AppMode::lists) << k;
        EXPECT_NE(app_.s.line.find("No archive is open"), std::string::npos) << k;
    }
    EXPECT_TRUE(jobs_.empty());
}

TEST_F(ManagerApp, TheReportBoxSaysHowTheJobEnded) {
    const std::pair<int, const char*> cases[] = {
        {0, "mox test: done"},
        {1, "mox test: done, names passed over"},
        {2, "mox test: failed"},
        {3, "mox test: stopped"},
        {75, "mox test: the archive is in use by another mox"},
    };
    app_.s.archive = (work_ / "B.TXT").string();
    app_.s.figures.exists = true;
    for (const auto& [status, title] : cases) {
        app_.run_job = [status = status](const JobRequest&) { return JobReport{status, {}}; };
        app_.mode = AppMode::lists;
        app_.s.figures.exists = true;
        keys("t");
        EXPECT_EQ(app_.box.title, title);
        EXPECT_EQ(app_.box.lines, (std::vector<std::string>{"(nothing said)"}));
        EXPECT_FALSE(app_.quit);
    }
}

TEST_F(ManagerApp, ASignalStopsTheManager) {
    app_.run_job = [](const JobRequest&) { return JobReport{130, {"mox: add: interrupted"}}; };
    go_to("A.TXT");
    keys("aX.ARC");
    key(MKEY_RETURN);
    EXPECT_TRUE(app_.quit);
    EXPECT_EQ(app_.exit_status, 130);
}

}  // namespace
}  // namespace mox::launch

namespace mox::launch {
namespace {

// An archive with a tree index: its folders in the list, Enter into them,
// a tagged folder extracted with its whole tree.
TEST_F(ManagerApp, TheArchivesTree) {
    fs::create_directories(work_ / "proj" / "docs" / "drafts");
    test::write_file(work_ / "proj" / "TOP.TXT", "top\n");
    test::write_file(work_ / "proj" / "docs" / "GUIDE.TXT", "guide\n");
    test::write_file(work_ / "proj" / "docs" / "drafts" / "NOTES.TXT", "notes\n");
    const JobReport made = run_captured([this] {
        AddArgs a;
        a.archive = (work_ / "P.ARC").string();
        a.dir = (work_ / "proj").string();
        a.recursive = true;
        return cmd_add(a);
    });
    ASSERT_EQ(made.status, 0);
    app_open(app_, work_.string(), (work_ / "P.ARC").string());
    ASSERT_TRUE(app_.s.figures.tree);
    EXPECT_EQ(archive_names(), (std::vector<std::string>{"docs", "TOP.TXT"}));
    EXPECT_TRUE(app_.s.lists[1].items[0].tree_folder);
    key(MKEY_RETURN);  // into docs
    EXPECT_EQ(app_.s.archive_dir, "docs");
    EXPECT_EQ(archive_names(), (std::vector<std::string>{"..", "docs/drafts", "GUIDE.TXT"}));
    EXPECT_EQ(app_.s.lists[1].items[1].name, "drafts");
    key(MKEY_RETURN);  // ".." back up, onto docs
    EXPECT_EQ(app_.s.archive_dir, "");
    EXPECT_EQ(at_cursor(), "docs");
    // Tagged, the folder is extracted with everything under it.
    key(' ');
    fs::create_directory(work_ / "OUT");
    app_.s.folder = (work_ / "OUT").string();
    keys("e");
    EXPECT_EQ(jobs_.back().names, (std::vector<std::string>{"docs"}));
    EXPECT_EQ(app_.box.title, "mox extract: done") << box_text();
    EXPECT_EQ(test::read_file(work_ / "OUT" / "docs" / "GUIDE.TXT"), "guide\n");
    EXPECT_EQ(test::read_file(work_ / "OUT" / "docs" / "drafts" / "NOTES.TXT"), "notes\n");
    EXPECT_FALSE(fs::exists(work_ / "OUT" / "TOP.TXT"));
    key(MKEY_ESC);
    // A tagged folder of the folder shown goes in with its tree.
    app_.mode = AppMode::lists;
    app_.s.folder = work_.string();
    app_.s.side = Side::folder;
    app_refresh(app_);
    go_to("SUB");
    test::write_file(work_ / "SUB" / "IN.TXT", "in the folder\n");
    key(' ');
    keys("a");
    EXPECT_EQ(jobs_.back().names, (std::vector<std::string>{"SUB"}));
    EXPECT_TRUE(jobs_.back().recursive);
    EXPECT_EQ(app_.box.title, "mox add: done") << box_text();
    key(MKEY_ESC);
    key(MKEY_TAB);
    EXPECT_EQ(archive_names(), (std::vector<std::string>{"SUB", "docs", "TOP.TXT"}));
    // D takes entries only: a folder alone is refused with a word.
    key(MKEY_GO_HOME);
    keys("d");
    EXPECT_EQ(app_.mode, AppMode::lists);
    EXPECT_NE(app_.s.line.find("D deletes entries"), std::string::npos);
}

}  // namespace
}  // namespace mox::launch

namespace mox::launch {
namespace {

// M moves: the add deletes the files it added, the extract marks the
// entries it wrote removed; a writer that another mox holds the archive
// against fails at once instead of waiting on a still screen.
TEST_F(ManagerApp, MoveAndAnArchiveInUse) {
    go_to("B.TXT");
    keys("maM.ARC");
    key(MKEY_RETURN);
    EXPECT_TRUE(jobs_.back().move);
    EXPECT_EQ(app_.box.title, "mox add: done") << box_text();
    EXPECT_FALSE(fs::exists(work_ / "B.TXT"));
    key(MKEY_ESC);
    go_to("SUB");
    key(MKEY_RETURN);
    key(MKEY_TAB);
    keys("e");
    EXPECT_EQ(app_.box.title, "mox extract: done") << box_text();
    EXPECT_EQ(test::read_file(work_ / "SUB" / "B.TXT"), "bee\n");
    EXPECT_TRUE(archive_names().empty());  // the entry is marked removed
    key(MKEY_ESC);

    const int fd = ::open((work_ / "M.ARC").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    keys("k");
    EXPECT_EQ(app_.box.title, "mox compact: the archive is in use by another mox") << box_text();
    EXPECT_NE(box_text().find("in use by another mox"), std::string::npos) << box_text();
    ::close(fd);
}

}  // namespace
}  // namespace mox::launch

namespace mox::launch {
namespace {

// The prompt on row 1: typed ASCII, Backspace, Esc giving up, Enter taking it.
TEST_F(ManagerApp, PromptsEditAndCancel) {
    keys("+*.TXX");
    key(MKEY_BACK);
    key(0x00E9);  // é: names and patterns are typed in ASCII
    keys("T");
    Grid g;
    app_draw(app_, g);
    EXPECT_EQ(grid_row_text(g, 1).substr(0, 24), " Tag (pattern): *.TXT_  ");
    key(MKEY_RETURN);
    EXPECT_EQ(tagged_count(app_.s.lists[0]), 2);
    EXPECT_EQ(app_.s.line, "2 tagged by *.TXT");
    keys("-*");
    key(MKEY_ESC);  // given up: nothing untagged
    EXPECT_EQ(tagged_count(app_.s.lists[0]), 2);
    EXPECT_EQ(app_.mode, AppMode::lists);
    // Find jumps as it is typed, and stays there.
    keys("/c.");
    EXPECT_EQ(at_cursor(), "C.DAT");
    key(MKEY_BACK);
    key(MKEY_BACK);
    keys("o");
    EXPECT_EQ(at_cursor(), "OLD.ARK");
    key(MKEY_RETURN);
    EXPECT_EQ(at_cursor(), "OLD.ARK");
    EXPECT_FALSE(app_.quit);
}

}  // namespace
}  // namespace mox::launch
