// run_worker against the real workers: the launch handshake, the image it
// lays out and what it reads back.
#include "launcher/run/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "launcher/run/image.h"
#include "platform/platform.h"

namespace mox::launch {
namespace {

// Drives run_worker, run_workers and lay_out_image from outside and checks what comes back. The
// first tests start real worker programs from MOX_BIN_DIR or inspect an image laid out in a plain
// vector. The FakeWorker tests start this same executable again through /proc/self/exe, with
// environment variables telling the child how to behave. Such a test fills the fixture's spec_,
// runs it, then compares the RunResult with what the fake worker is known to do. The environment,
// the signal handlers and the child list belong to the whole process, so a test has to leave them
// as it found them.
std::string bin(const char* name) {
    return std::string(MOX_BIN_DIR) + "/" + name;
}

// The screen kept of an image: the data area and the mode's whole text
// buffer as they were, every other byte zero; the pieces of the buffer that
// hold only zeros take no memory in the copy.
TEST(ImageCopy, KeepScreenHoldsTheBufferAndTakesMemoryOnlyForPaintedPieces) {
    // The address of the text buffer follows from the mode, so both the colour and the mono buffer
    // are tried.
    for (const uint8_t mode : {uint8_t{3}, VIDEO_MODE_MONO}) {
        std::vector<uint8_t> image(MEM_SIZE, 0);
        image[BDA_VIDEO_MODE] = mode;
        image[BDA_BASE + 0x17] = 0x5A;
        const uint32_t buffer = video_buffer(mode);
        image[buffer] = 'A';                          // page 0, the first cell
        // One painted byte at the very start of a piece and one at the very end of another show
        // that a single nonzero byte anywhere keeps its piece. Page 1 between them stays zero and
        // must take no memory.
        image[buffer + 3 * VIDEO_PAGE_SIZE - 1] = 7;  // the last byte of page 2
        image[0x500] = 1;                             // outside what is kept
        // The bytes just before and just after the buffer are set so that a copy one byte too wide
        // fails the comparison at the end.
        image[buffer - 1] = 1;
        image[buffer + VIDEO_REGION_SIZE] = 1;
        ImageCopy copy;
        copy.keep_screen(image.data());
        // Pages 0 and 2 of the buffer are in memory, the six others not
        // (looked at first: reading the copy maps what it reads).
        const long page = ::sysconf(_SC_PAGESIZE);
        ASSERT_GT(page, 0);
        // mincore answers for whole memory pages, so the count per piece is exact only if a video
        // page is a whole number of them.
        ASSERT_EQ(VIDEO_PAGE_SIZE % static_cast<size_t>(page), 0u) << "a memory page of " << page;
        std::vector<unsigned char> in(VIDEO_REGION_SIZE / static_cast<size_t>(page));
        // mincore fails with EINVAL unless the start address is page-aligned, so this also needs
        // the copy to begin on a page boundary. The cast is there for its non-const parameter; the
        // call reads no contents.
        ASSERT_EQ(
            ::mincore(const_cast<uint8_t*>(copy.data()) + buffer, VIDEO_REGION_SIZE, in.data()), 0);
        const size_t per_piece = VIDEO_PAGE_SIZE / static_cast<size_t>(page);
        for (size_t k = 0; k < in.size(); ++k) {
            // With four memory pages to a video page, for example, k = 8 to 11 would all fall in
            // piece 2.
            const size_t piece = k / per_piece;
            // Just the lowest bit of a mincore byte is defined, so the rest is masked off.
            EXPECT_EQ(in[k] & 1, piece == 0 || piece == 2 ? 1 : 0) << "page " << k;
        }
        ASSERT_EQ(copy.size(), MEM_SIZE);
        for (size_t at = 0; at < MEM_SIZE; ++at) {
            const bool kept = (at >= BDA_BASE && at < BDA_BASE + 0x100) ||
                              (at >= buffer && at < buffer + VIDEO_REGION_SIZE);
            ASSERT_EQ(copy[at], kept ? image[at] : 0) << "mode " << int(mode) << " at " << at;
        }
    }
}

TEST(RunWorker, WrongTokenIsRefusedWithMessageOnRowOne) {
    struct Case {
        const char* worker;
        std::vector<std::string> args;
        const char* message;
    };
    // Near misses of the handshake: one letter in the wrong case, the whole word in lower case, no
    // arguments at all, and a right first word followed by unexpected ones.
    const Case cases[] = {
        {"mox1", {"MOXRUm", "305397776"}, "Please run MOX.EXE not MOX1.EXE"},
        {"mox1", {"moxrun", "305397776"}, "Please run MOX.EXE not MOX1.EXE"},
        {"mox2", {}, "Please run MOX.EXE not MOX2.EXE"},
        {"mox2", {"MOXRUN", "1", "2"}, "Please run MOX.EXE not MOX2.EXE"},
    };
    for (const Case& c : cases) {
        RunSpec spec;
        spec.worker = bin(c.worker);
        spec.test.args = c.args;
        RunResult r = run_worker(spec);
        EXPECT_EQ(r.status, 255) << c.worker << " " << c.args.size();
        // Rows count from 0, so this is the second screen line. It can be longer than the message,
        // hence the comparison of the prefix alone.
        std::string row = r.row_text(1);
        EXPECT_EQ(row.substr(0, std::strlen(c.message)), c.message);
        EXPECT_EQ(r.attr(1, 0), 0x07);
    }
}

TEST(RunWorker, RefusalWithoutSharedMemoryGoesToStderr) {
    RunSpec spec;
    spec.worker = bin("mox1");
    spec.test.args = std::vector<std::string>{"MOXRUNX", "305397776"};
    // With no image to write to, the worker has no screen for its refusal. The exit status stays
    // 255, so a caller can't tell the two ways of refusing apart by status.
    spec.test.pass_memory = false;
    RunResult r = run_worker(spec);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.stderr_text, "Please run MOX.EXE not MOX1.EXE\n");
}

TEST(RunWorker, MissingWorkerGivesStatus127) {
    RunSpec spec;
    spec.worker = bin("no-such-worker");
    RunResult r = run_worker(spec);
    // A worker that cannot be started is reported as a status, not as an exception; 127 is also
    // what a shell gives for a command not found.
    EXPECT_EQ(r.status, 127);
}

// No worker runs here: lay_out_image writes into a vector and the test reads the parameter block
// back by its byte offsets. A worker finds its data by these same offsets, so a moved field breaks
// both sides.
TEST(RunWorker, LaysOutBlockAndListsAsFarPointers) {
    RunSpec spec;
    spec.dir_list = {sel_item("A.TXT", 0x80), sel_item("B.ARK", 0xC0)};
    spec.archive_list = {sel_item("OLD.DAT", 0x10)};
    spec.offsets = {1};
    spec.archive_name = "T.ARK";
    spec.options = 0x180;
    spec.archive_fd = 7;
    spec.keys = {0x011B, 0x1E61};
    spec.ask = [](const uint8_t*) -> int16_t { return 1; };
    std::vector<uint8_t> image(MEM_SIZE);
    Layout l = lay_out_image(image.data(), spec);
    ASSERT_EQ(l.block, 0x12350u);
    const uint8_t* b = image.data() + l.block;
    EXPECT_EQ(b[0], 0x07);
    EXPECT_EQ(b[1], 0x70);
    EXPECT_EQ(b[2], 0x1F);
    EXPECT_EQ(image_rd16(image.data(), l.block + 4), 0x180);
    EXPECT_EQ(image_rd16(image.data(), l.block + 6), 7);
    // The words at +8 and +10 match the lengths of the two lists, 2 and 1.
    EXPECT_EQ(image_rd16(image.data(), l.block + 8), 2);
    EXPECT_EQ(image_rd16(image.data(), l.block + 10), 1);
    // A far pointer is stored as an offset word followed by a segment word. The segment goes in
    // the high half, and the linear address is segment * 16 + offset: 1235:0000 gives 12350h.
    auto ptr = [&](uint32_t off) {
        return far_linear(
            image_rd16(image.data(), l.block + off) |
            (static_cast<uint32_t>(image_rd16(image.data(), l.block + off + 2)) << 16));
    };
    EXPECT_EQ(ptr(12), l.dir_list);
    EXPECT_EQ(ptr(16), l.archive_list);
    EXPECT_EQ(ptr(20), l.offsets);
    EXPECT_EQ(ptr(24), l.name);
    // An offset of at most 15 gives an address one single segment:offset form, and leaves nearly
    // 64 KiB to walk before the 16-bit offset wraps.
    EXPECT_LT(image_rd16(image.data(), l.block + 12), 16);  // normalised offset
    // With spec.ask set, the far pointer at +32 must not be null. The halves are ORed because one
    // of them alone may rightly be zero.
    EXPECT_NE(image_rd16(image.data(), l.block + 32) | image_rd16(image.data(), l.block + 34), 0);
    EXPECT_EQ(l.dir_list % 16, 0u);
    // A list record takes 14 bytes: a flag byte, then 13 bytes for a zero-terminated name. Record
    // 1 therefore has its flag at 14 and its name at 15, and the slot after two records starts at
    // 28.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[l.dir_list + 15])), "B.ARK");
    EXPECT_EQ(image[l.dir_list + 14], 0xC0);
    EXPECT_EQ(image[l.dir_list + 28], 0x00);  // terminator slot
    EXPECT_EQ(image[l.archive_list], 0x10);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[l.name])), "T.ARK");
    // Head and tail are offsets from 400h, so 1Eh means 41Eh. Two keys of two bytes each move the
    // tail from 1Eh to 22h.
    EXPECT_EQ(image_rd16(image.data(), BDA_KBD_HEAD), 0x1E);
    EXPECT_EQ(image_rd16(image.data(), BDA_KBD_TAIL), 0x22);
    EXPECT_EQ(image_rd16(image.data(), 0x41E), 0x011B);
    EXPECT_EQ(image_rd16(image.data(), 0x420), 0x1E61);
    EXPECT_EQ(image[BDA_VIDEO_MODE], 3);
    EXPECT_EQ(image_rd16(image.data(), 0x44A), 80);
}

TEST(RunWorker, KeyRingHoldsFifteenKeys) {
    std::vector<uint8_t> image(MEM_SIZE);
    RunSpec spec;
    lay_out_image(image.data(), spec);
    int stored = 0;
    // The ring has 16 word slots, and head equal to tail means empty, so one slot has to stay
    // free. Of 20 tries the first 15 return 1 and the last five add nothing to the count.
    for (int i = 0; i < 20; ++i)
        stored += bios_key_store(image.data(), static_cast<uint16_t>(0x1E61 + i));
    EXPECT_EQ(stored, 15);
}

TEST(RunWorker, ListsMovePastABlockPlacedInFreeMemory) {
    RunSpec spec;
    spec.test.block_far = 0x20000000;  // 2000:0000 = linear 20000h
    spec.dir_list = {sel_item("A", 0x80)};
    std::vector<uint8_t> image(MEM_SIZE);
    Layout l = lay_out_image(image.data(), spec);
    EXPECT_EQ(l.block, 0x20000u);
    // The last field of the block, the pointer at +32, ends at +36. A list starting any earlier
    // would overwrite the block.
    EXPECT_GE(l.dir_list, l.block + 36);
}

}  // namespace
}  // namespace mox::launch

namespace mox::launch {
namespace {

// Runs this test program as a fake worker (see fake_worker.cpp).
class FakeWorker : public ::testing::Test {
   protected:
    // The child inherits the environment, which is how the fake worker learns its role. A
    // MOX_DOS_FREE left over from the caller is removed because it would change the exact stderr
    // text the tests compare.
    void SetUp() override {
        ::setenv("MOX_FAKE_WORKER", "1", 1);
        ::unsetenv("MOX_DOS_FREE");
        // mkdtemp replaces the X's in place, so the template must be a writable array and not a
        // literal.
        char tmpl[] = "/tmp/mox-run-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Opened close-on-exec, yet the worker has to be able to use it: run_worker must pass on
        // this one descriptor despite the flag.
        archive_ = ::open((dir_ + "/T.ARK").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(archive_, 0);
        spec_.worker = "/proc/self/exe";
        spec_.archive_fd = archive_;
        spec_.cwd = dir_;
        spec_.dir_list = {sel_item("A.TXT", 0x80), sel_item("B.TXT", 0)};
    }
    // Variables set by one test would otherwise reach the workers of the next. googletest calls
    // this even after a failed ASSERT in SetUp, when the directory or the archive may not exist.
    void TearDown() override {
        ::unsetenv("MOX_FAKE_WORKER");
        ::unsetenv("MOX_FAKE_STATUS");
        ::unsetenv("MOX_FAKE_BIG");
        ::close(archive_);
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
    // Stays -1 until SetUp has opened the file; closing -1 merely fails with EBADF.
    int archive_ = -1;
    RunSpec spec_;
};

TEST_F(FakeWorker, ReadsBackChangedFlagsAndScreen) {
    ::setenv("MOX_FAKE_STATUS", "255", 1);
    RunResult r = run_worker(spec_);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.changed, 1);
    // Two entries give three flags, since the slot after the last entry is read back too. The
    // first went from 80h to 0 and the second from 0 to 80h.
    EXPECT_EQ(r.dir_flags, (std::vector<uint8_t>{0x00, 0x80, 0x80}));
    EXPECT_EQ(r.row_text(2).substr(0, 4), "FAKE");
    EXPECT_EQ(r.attr(2, 0), 0x1F);
    // The fake worker prints its working directory and whether the archive descriptor works, so
    // this covers both cwd and archive_fd.
    EXPECT_EQ(r.stderr_text, dir_ + "\nfd-ok\n");
    EXPECT_EQ(r.ask_calls, 0);
    EXPECT_EQ(r.image.size(), MEM_SIZE);
    char buf[4] = {};
    // Asking for 4 bytes and getting 2 proves that the file holds nothing more. pread at 0 is
    // unaffected by the file offset, which the worker shares and may have moved.
    EXPECT_EQ(::pread(archive_, buf, 4, 0), 2);
    EXPECT_EQ(std::string(buf), "AB");
}

TEST_F(FakeWorker, WithoutKeepImageReadsBackEverythingButTheImage) {
    ::setenv("MOX_FAKE_STATUS", "255", 1);
    spec_.keep_image = false;
    RunResult r = run_worker(spec_);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.changed, 1);
    EXPECT_EQ(r.dir_flags, (std::vector<uint8_t>{0x00, 0x80, 0x80}));
    EXPECT_EQ(r.stderr_text, dir_ + "\nfd-ok\n");
    EXPECT_TRUE(r.image.empty());
    // Without an image the accessors answer 0 instead of indexing an empty vector.
    EXPECT_EQ(r.video_base(), 0u);
    EXPECT_EQ(r.ch(2, 0), 0);
}

TEST_F(FakeWorker, AnswersTheCallbackWithTheLiveImage) {
    // The fake worker hands the answer back through the speaker count, which is unsigned, so -1
    // returns as 65535. If the flag at +30 of the block were not yet visible to the callback, 99
    // would come back and match none of the answers.
    for (int16_t answer : {int16_t{0}, int16_t{1}, int16_t{2}, int16_t{-1}}) {
        spec_.ask = [answer](const uint8_t* image) -> int16_t {
            // The worker has set `changed` before it asks.
            return image[0x12350 + 30] == 1 ? answer : int16_t{99};
        };
        RunResult r = run_worker(spec_);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.ask_calls, 1);
        EXPECT_EQ(r.speaker_count, static_cast<uint16_t>(answer));
    }
}

TEST_F(FakeWorker, ShowsTheActivePageOfTheMode) {
    struct Case {
        uint8_t mode, page;
        uint32_t base;
    };
    // A page adds 1000h to the base of its mode: page 2 of mode 3 is B8000h + 2000h = BA000h.
    for (Case c :
         {Case{3, 0, 0xB8000}, Case{3, 2, 0xBA000}, Case{7, 0, 0xB0000}, Case{7, 1, 0xB1000}}) {
        spec_.video_mode = c.mode;
        spec_.page = c.page;
        RunResult r = run_worker(spec_);
        EXPECT_EQ(r.video_base(), c.base);
        EXPECT_EQ(r.row_text(2).substr(0, 4), "FAKE");
        // A row is 80 cells of 2 bytes, so row 2 starts 320 bytes into the page.
        EXPECT_EQ(r.image[c.base + 160 * 2], 'F');
    }
}

TEST_F(FakeWorker, FileSizeLimitMakesWritesShort) {
    ::setenv("MOX_FAKE_BIG", "1", 1);
    spec_.test.fsize_limit = 1000;
    RunResult r = run_worker(spec_);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.stderr_text.find("short"), std::string::npos) << r.stderr_text;
    // The same large write now goes through, so a limit of 0 stands for no limit.
    spec_.test.fsize_limit = 0;
    r = run_worker(spec_);
    EXPECT_NE(r.stderr_text.find("full"), std::string::npos) << r.stderr_text;
}

TEST_F(FakeWorker, TicksWhileTheWorkerRuns) {
    int ticks = 0;
    spec_.on_tick = [&ticks](uint8_t*) { ++ticks; };
    // The worker waits for this answer, which keeps the run open for 50 ms. Without the delay it
    // could end before the first tick. How many ticks fit depends on scheduling, so just one is
    // required.
    spec_.ask = [](const uint8_t*) -> int16_t {
        ::usleep(50000);
        return 0;
    };
    RunResult r = run_worker(spec_);
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(ticks, 1);
}

}  // namespace
}  // namespace mox::launch

namespace mox::launch {
namespace {

TEST_F(FakeWorker, PassesDosFreeAndCanWithholdTheImage) {
    spec_.test.dos_free = 65536;
    RunResult r = run_worker(spec_);
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can match at the start alone, so this is a starts-with test. The value
    // is one more than 16 bits can hold.
    EXPECT_EQ(r.stderr_text.rfind("dos-free 65536\n", 0), 0u) << r.stderr_text;
    spec_.test.pass_memory = false;
    r = run_worker(spec_);
    EXPECT_EQ(r.status, 200);  // the stand-in's answer to a missing MOX_MEMORY
}

TEST_F(FakeWorker, ACallbackThatThrowsEndsAndReapsTheWorker) {
    spec_.ask = [](const uint8_t*) -> int16_t { throw std::runtime_error("no answer"); };
    // The callback runs inside run_worker while the worker waits for its answer, so the exception
    // has to pass through a run that is still going.
    EXPECT_THROW(run_worker(spec_), std::runtime_error);
    errno = 0;
    // waitpid returns -1 with ECHILD when the process has no child left at all. A worker still
    // running would give 0, and an unreaped one its pid.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace mox::launch

namespace mox::launch {
namespace {

// Sets an environment variable for the life of the record.
class ScopedEnv {
   public:
    // Only the pointer is kept, so the name must outlive the object; the literal used below does.
    // The destructor removes the variable and does not bring back an earlier value. It also runs
    // when a failed ASSERT leaves the test early.
    explicit ScopedEnv(const char* name) : name_(name) { ::setenv(name, "1", 1); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() { ::unsetenv(name_); }

   private:
    const char* name_;
};

// The line of /proc/self/status that starts with `key`.
std::string status_line(const std::string& text, const std::string& key) {
    // A missing key gives an empty string. If the last line has no newline, the length becomes
    // huge and substr cuts it to the end of the text.
    const size_t at = text.find(key);
    return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
}

std::string own_status() {
    std::string text(8192, '\0');
    int f = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    ssize_t n = f >= 0 ? ::read(f, text.data(), text.size()) : -1;
    if (f >= 0) ::close(f);
    // A failed open or read leaves an empty text, which the caller notices through the missing
    // lines.
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

// Exists so that SIGUSR1 counts as caught. exec sets caught signals back to their default but
// keeps ignored ones ignored and the mask as it is.
void on_usr1(int) {}

TEST_F(FakeWorker, StartsWithTheLaunchersMaskItsIgnoredSignalsAndItsDescriptorsOnly) {
    ScopedEnv process("MOX_FAKE_PROCESS");
    // A caught signal, an ignored one and a blocked one in the launcher, and
    // a descriptor of its own that the worker must not get.
    struct sigaction usr1, usr2, before1, before2;
    // Zeroing also clears sa_flags and sa_mask, which sigaction reads.
    std::memset(&usr1, 0, sizeof usr1);
    usr1.sa_handler = on_usr1;
    std::memset(&usr2, 0, sizeof usr2);
    usr2.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGUSR1, &usr1, &before1), 0);
    ASSERT_EQ(::sigaction(SIGUSR2, &usr2, &before2), 0);
    sigset_t winch, mask_before;
    sigemptyset(&winch);
    sigaddset(&winch, SIGWINCH);
    ASSERT_EQ(::sigprocmask(SIG_BLOCK, &winch, &mask_before), 0);
    const int own = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(own, 0);
    // Taken after the signals are set up and before the run, so it is the state the worker should
    // start with.
    const std::string launcher = own_status();
    std::vector<int> inheritable;  // the launcher's descriptors without close-on-exec
    for (int fd = 0; fd < 1024; ++fd) {
        // fcntl gives -1 for a number that is not open, which leaves it out of the list.
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) inheritable.push_back(fd);
    }
    spec_.ask = [](const uint8_t*) -> int16_t { return 0; };  // a callback socket too
    // The mask and the handlers are put back right after the run, before any check, because a
    // failed ASSERT would return and leave them to the later tests.
    RunResult r = run_worker(spec_);
    ::sigprocmask(SIG_SETMASK, &mask_before, nullptr);
    ::sigaction(SIGUSR1, &before1, nullptr);
    ::sigaction(SIGUSR2, &before2, nullptr);
    ::close(own);

    EXPECT_EQ(r.status, 0);
    const std::string& out = r.stderr_text;
    // The kernel kills the worker when its parent dies, so it cannot outlive the launcher.
    EXPECT_NE(out.find("pdeathsig " + std::to_string(SIGKILL) + "\n"), std::string::npos) << out;
    const std::string blocked = status_line(launcher, "SigBlk:");
    // Otherwise two missing lines would compare as equal.
    ASSERT_FALSE(blocked.empty());
    EXPECT_EQ(status_line(out, "SigBlk:"), blocked) << out;
    EXPECT_EQ(status_line(out, "SigIgn:"), status_line(launcher, "SigIgn:")) << out;
    // What the launcher lets every child inherit, the archive, and two more
    // (the memory image and the callback socket): nothing else.
    const std::string fds = status_line(out, "fds");
    std::vector<int> open;
    // Starts past "fds ". For "fds 0 1 12" it reads 0 at 4, 1 at 6 and 12 at 8, where no space
    // follows and the end of the string is used.
    for (size_t at = 4; at < fds.size();) {
        size_t end = fds.find(' ', at);
        if (end == std::string::npos) end = fds.size();
        open.push_back(std::stoi(fds.substr(at, end - at)));
        at = end + 1;
    }
    std::vector<int> expected = inheritable;
    expected.push_back(archive_);
    // The launcher does not know what numbers the image and the socket have in the worker, so they
    // are counted instead of looked up.
    size_t others = 0;
    for (int fd : open) {
        others += std::find(expected.begin(), expected.end(), fd) == expected.end() ? 1 : 0;
    }
    EXPECT_EQ(others, 2u) << fds;
    for (int fd : expected) {
        EXPECT_NE(std::find(open.begin(), open.end(), fd), open.end()) << fd << ": " << fds;
    }
    EXPECT_EQ(std::find(open.begin(), open.end(), own), open.end()) << fds;
}

}  // namespace
}  // namespace mox::launch

namespace mox::launch {
namespace {

// run_workers' hooks: each run's spec filled in just before it starts, each
// result handed over as soon as its run ends, and either able to stop the
// later runs.
TEST_F(FakeWorker, RunWorkersHooksFillEachSpecAndSeeEachEnd) {
    const std::string other = dir_ + "/other";
    ASSERT_TRUE(std::filesystem::create_directory(other));
    spec_.keep_image = false;
    // The specs are const, so a change made in before_start has to go to a copy. Run 1 changes
    // cwd, and the check on run 2 shows that the change stays with run 1.
    const std::vector<RunSpec> specs(3, spec_);
    std::vector<std::string> events;
    RunHooks hooks;
    hooks.before_start = [&](size_t i, RunSpec& spec) {
        events.push_back("start " + std::to_string(i));
        if (i == 1) spec.cwd = other;
        return true;
    };
    std::vector<RunResult> seen(3);
    hooks.on_end = [&](size_t i, const RunResult& r) {
        events.push_back("end " + std::to_string(i));
        seen[i] = r;
        return true;
    };
    // One run at a time makes the order of events fixed; with more, starts and ends could
    // interleave.
    const std::vector<RunResult> results = run_workers(specs, 1, hooks);
    EXPECT_EQ(events, (std::vector<std::string>{"start 0", "end 0", "start 1", "end 1", "start 2",
                                                "end 2"}));
    ASSERT_EQ(results.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(results[i].status, 0) << i;
        EXPECT_EQ(results[i].pid, seen[i].pid) << i;
        EXPECT_EQ(results[i].stderr_text, seen[i].stderr_text) << i;
        EXPECT_EQ(results[i].dir_flags, seen[i].dir_flags) << i;
    }
    EXPECT_EQ(results[0].stderr_text, dir_ + "\nfd-ok\n");
    EXPECT_EQ(results[1].stderr_text, other + "\nfd-ok\n");
    EXPECT_EQ(results[2].stderr_text, dir_ + "\nfd-ok\n");
}

TEST_F(FakeWorker, RunWorkersHookThatSaysNoStopsTheLaterRuns) {
    spec_.keep_image = false;
    const std::vector<RunSpec> specs(4, spec_);
    struct Case {
        const char* hook;
        size_t refuse_at;  // the run whose hook says no
        size_t ran;        // how many runs ran
    };
    // Refusing run 2 before its start leaves runs 0 and 1, so 2 ran. Refusing at the end of run 2
    // comes after it ran, so 3 did.
    for (const Case c : {Case{"before_start", 0, 0}, Case{"before_start", 2, 2},
                         Case{"on_end", 0, 1}, Case{"on_end", 2, 3}}) {
        RunHooks hooks;
        if (std::string(c.hook) == "before_start") {
            hooks.before_start = [&](size_t i, RunSpec&) { return i != c.refuse_at; };
        } else {
            hooks.on_end = [&](size_t i, const RunResult&) { return i != c.refuse_at; };
        }
        const std::vector<RunResult> results = run_workers(specs, 1, hooks);
        // The result list keeps the length of the spec list; a run that never started is marked by
        // status -1 and pid 0.
        ASSERT_EQ(results.size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(results[i].status, i < c.ran ? 0 : -1)
                << c.hook << " " << c.refuse_at << " " << i;
            EXPECT_EQ(results[i].pid == 0, i >= c.ran) << c.hook << " " << c.refuse_at << " " << i;
        }
    }
}

// A signal to the launcher between runs: no later run starts, and each
// result that did not start says which signal kept it back.
TEST_F(FakeWorker, RunWorkersSaySignalThatKeptARunFromStarting) {
    spec_.keep_image = false;
    const std::vector<RunSpec> specs(3, spec_);
    RunHooks hooks;
    hooks.on_end = [](size_t i, const RunResult&) {
        // raise returns after the handler has run, so the signal is recorded before run_workers
        // considers run 1. With the default action it would end the test program.
        if (i == 0) ::raise(SIGTERM);  // caught by run_workers while it runs
        return true;
    };
    const std::vector<RunResult> results = run_workers(specs, 1, hooks);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].status, 0);
    // Run 0 had already ended when the signal came, so its result carries none.
    EXPECT_EQ(results[0].signal, 0);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(results[i].pid, 0) << i;
        EXPECT_EQ(results[i].status, -1) << i;
        EXPECT_EQ(results[i].signal, SIGTERM) << i;
    }
}

TEST_F(FakeWorker, RunWorkersHookThatThrowsEndsAndReapsEveryWorker) {
    spec_.keep_image = false;
    ::setenv("MOX_FAKE_STATUS", "0", 1);
    const std::vector<RunSpec> specs(4, spec_);
    RunHooks hooks;
    hooks.before_start = [](size_t i, RunSpec&) {
        // With up to three runs at a time, others may still be going when the hook for run 3
        // throws. They must be ended and reaped before the exception leaves run_workers.
        if (i == 3) throw std::runtime_error("no folder");
        return true;
    };
    EXPECT_THROW(run_workers(specs, 3, hooks), std::runtime_error);
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace mox::launch
