// The source "-" of an add: standard input copied into a private file,
// bounded, and removed with what was made for it on every way out.
#include "launcher/cli/stdin_source.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/common/files.h"

namespace mox::launch {
namespace {

namespace fs = std::filesystem;

// A private TMPDIR for each test, so that what the spool leaves is seen.
class StdinSpool : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mox-spool-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        const char* before = std::getenv("TMPDIR");
        if (before != nullptr) before_ = before;
        had_ = before != nullptr;
        ::setenv("TMPDIR", root_.c_str(), 1);
    }
    void TearDown() override {
        if (had_) {
            ::setenv("TMPDIR", before_.c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        fs::remove_all(root_);
    }
    // A pipe holding `data`, its write end closed: the read end.
    static int pipe_of(const std::string& data) {
        int p[2];
        EXPECT_EQ(::pipe(p), 0);
        EXPECT_EQ(::write(p[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ::close(p[1]);
        return p[0];
    }
    size_t left_in_tmp() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(root_), {}));
    }

    fs::path root_;
    std::string before_;
    bool had_ = false;
};

TEST_F(StdinSpool, TheCopyStandsUnderItsPathUntilTheRecordGoes) {
    const std::string data = std::string("bytes\0and more\n", 15);
    const int in = pipe_of(data);
    {
        StdinSource s;
        ASSERT_TRUE(s.spool(in, "docs/deeper/x.txt", 1024));
        const fs::path file = fs::path(s.folder()) / "docs/deeper/x.txt";
        EXPECT_EQ(test::read_file(file), data);
        struct stat st;
        ASSERT_EQ(::stat(s.folder().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);  // nobody else reaches the copy
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);  // as a new file would be
        EXPECT_EQ(left_in_tmp(), 1u);
    }
    ::close(in);
    EXPECT_EQ(left_in_tmp(), 0u);
}

TEST_F(StdinSpool, InputAsLongAsTheLimitIsRefusedAndNothingStays) {
    struct Case {
        size_t size;
        int64_t limit;
        bool taken;
    };
    for (const Case c : {Case{99, 100, true}, Case{100, 100, false}, Case{65536, 4096, false},
                         Case{0, 100, true}}) {
        SCOPED_TRACE(c.size);
        const int in = pipe_of(std::string(c.size, 'a'));
        {
            StdinSource s;
            EXPECT_EQ(s.spool(in, "x", c.limit), c.taken);
            EXPECT_EQ(left_in_tmp(), c.taken ? 1u : 0u);
        }
        ::close(in);
        EXPECT_EQ(left_in_tmp(), 0u);
    }
}

// A signal while standard input is still coming ends mox, and the copy goes
// with it.
TEST_F(StdinSpool, ASignalWhileReadingRemovesTheCopy) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(p[1]);
        ::close(ready[0]);
        // The parent learns of the spool once its first bytes are in.
        StdinSource s;
        ::write(ready[1], "r", 1);
        s.spool(p[0], "a/b/c", 1 << 20);
        ::_exit(0);  // never reached: the input does not end
    }
    ::close(p[0]);
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(::write(p[1], "some", 4), 4);
    // The copy is there while the input goes on: wait for it to appear.
    fs::path file;
    while (file.empty()) {
        for (const auto& d : fs::directory_iterator(root_)) {
            if (fs::exists(d.path() / "a/b/c") && fs::file_size(d.path() / "a/b/c") == 4)
                file = d.path() / "a/b/c";
        }
        if (file.empty()) ::usleep(1000);
    }
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    int w = 0;
    ASSERT_EQ(::waitpid(child, &w, 0), child);
    ::close(p[1]);
    ::close(ready[0]);
    ASSERT_TRUE(WIFSIGNALED(w));
    EXPECT_EQ(WTERMSIG(w), SIGTERM);
    EXPECT_EQ(left_in_tmp(), 0u);
}

}  // namespace
}  // namespace mox::launch
