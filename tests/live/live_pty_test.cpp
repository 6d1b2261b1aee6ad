// The live view on a real pseudo-terminal: a child process runs the view on
// the slave side while the test plays the terminal on the master side, typing
// keys, sending signals and reading what the view wrote.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "launcher/run/image.h"
#include "launcher/view/live.h"
#include "tests/common/image.h"

namespace mox::launch {
namespace {

using test::fresh_image;

void report(int fd, const std::string& line) {
    const std::string text = line + "\n";
    ssize_t ignored = ::write(fd, text.data(), text.size());
    (void)ignored;
}

// Ticks the view until `done` holds (at most about 10 s).
void tick_until(std::vector<uint8_t>& image, const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i) {
        live_tick(image.data(), Progress{});
        ::usleep(2000);
    }
}

// The terminal a PtySession plays.
struct PtyTerminal {
    unsigned short rows = 28;
    unsigned short cols = 80;
    const char* term = "xterm-256color";
};

class PtySession {
   public:
    // Runs `child` in a new process on the slave side of a terminal (80 x 28
    // of type xterm-256color unless told otherwise) in `locale`; it reports
    // through the fd it is given.
    explicit PtySession(const std::function<void(int report_fd)>& child,
                        const char* locale = "C.UTF-8", PtyTerminal terminal = {}) {
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        winsize size{};
        size.ws_row = terminal.rows;
        size.ws_col = terminal.cols;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            ::close(fds[0]);
            ::setenv("TERM", terminal.term, 1);
            ::setenv("LC_ALL", locale, 1);
            child(fds[1]);
            std::fflush(stdout);
            ::_exit(0);
        }
        ::close(fds[1]);
        report_ = fds[0];
        reader_ = std::thread([this] {
            char buf[4096];
            for (;;) {
                ssize_t n = ::read(master_, buf, sizeof buf);
                if (n <= 0) return;
                std::lock_guard<std::mutex> lock(mutex_);
                output_.append(buf, static_cast<size_t>(n));
            }
        });
    }
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;
    ~PtySession() { finish(); }

    pid_t pid() const { return pid_; }
    void type(const std::string& keys) {
        ssize_t ignored = ::write(master_, keys.data(), keys.size());
        (void)ignored;
    }
    // The next line the child reported; "" when none came within 10 s.
    std::string next_report() {
        std::string line;
        for (;;) {
            pollfd p{report_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return "";
            char c;
            if (::read(report_, &c, 1) != 1) return "";
            if (c == '\n') return line;
            line.push_back(c);
        }
    }
    // Waits for the child (killed when it is still running after 10 s: a
    // failed check left it waiting) and returns everything the view wrote.
    std::string finish() {
        if (pid_ > 0) {
            int status = 0;
            for (int i = 0; i < 1000 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
                ::usleep(10000);
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ADD_FAILURE() << "the view's process did not end";
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
            pid_ = -1;
            if (reader_.joinable()) reader_.join();
            ::close(master_);
            ::close(report_);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        return output_;
    }

   private:
    pid_t pid_ = -1;
    int master_ = -1;
    int report_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::string output_;
};

TEST(LivePty, TypedKeysReachTheRingAsPcWords) {
    PtySession s([](int fd) {
        std::vector<uint8_t> image = fresh_image();
        if (!live_start()) return report(fd, "no view");
        report(fd, "ready");
        tick_until(image, [&] { return image_rd16(image.data(), BDA_KBD_TAIL) == 0x1E + 12; });
        live_stop();
        std::string words;
        for (uint32_t at = 0x41E; at < 0x41E + 12; at += 2) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "%04X ", image_rd16(image.data(), at));
            words += buf;
        }
        report(fd, words);
    });
    ASSERT_EQ(s.next_report(), "ready");
    // a, F1, Up (keypad transmit mode), Enter, Z, then a lone Esc.
    s.type("a\x1bOP\x1bOA\rZ\x1b");
    EXPECT_EQ(s.next_report(), "1E61 3B00 48E0 1C0D 2C5A 011B ");
}

TEST(LivePty, QuestionTakesOneAnswerKeyEach) {
    PtySession s([](int fd) {
        std::vector<uint8_t> image = fresh_image();
        if (!live_start()) return report(fd, "no view");
        report(fd, "ready");
        std::string answers;
        for (int i = 0; i < 6; ++i)
            answers += std::to_string(live_ask(image.data(), "NOTE.TXT")) + " ";
        live_stop();
        answers += std::to_string(live_ask(image.data(), "NOTE.TXT"));
        report(fd, answers);
    });
    ASSERT_EQ(s.next_report(), "ready");
    // x and F2 are no answers; then Skip, Replace, All, Quit, replace, Esc.
    s.type("x\x1bOQsRaQr\x1b");
    EXPECT_EQ(s.next_report(), "1 0 2 -1 0 -1 -1");
    const std::string out = s.finish();
    EXPECT_NE(out.find("Replace \"NOTE.TXT\"? [R]eplace [S]kip replace [A]ll [Q]uit"),
              std::string::npos);
}

TEST(LivePty, QuestionShowsTheNameInItsGlyphs) {
    PtySession s([](int fd) {
        std::vector<uint8_t> image = fresh_image();
        if (!live_start()) return report(fd, "no view");
        report(fd, "ready");
        const int16_t a = live_ask(image.data(), "\x82T\x82.TXT");
        const int16_t b = live_ask(image.data(), "");
        live_stop();
        report(fd, std::to_string(a) + " " + std::to_string(b));
    });
    ASSERT_EQ(s.next_report(), "ready");
    s.type("sA");
    EXPECT_EQ(s.next_report(), "1 2");
    const std::string out = s.finish();
    EXPECT_NE(out.find("Replace \"\xC3\xA9T\xC3\xA9.TXT\"? [R]eplace"), std::string::npos);
    EXPECT_NE(out.find("Replace the existing file? [R]eplace"), std::string::npos);
}

// The child reports the modes right after the signal, before any further
// call of the view, then what one tick makes of it.
void signalled_child(int fd) {
    std::vector<uint8_t> image = fresh_image();
    if (!live_start()) return report(fd, "no view");
    termios t{};
    ::tcgetattr(STDIN_FILENO, &t);
    report(fd, (t.c_lflag & ICANON) == 0 && (t.c_lflag & ECHO) == 0 ? "cbreak" : "cooked");
    for (int i = 0; i < 10000 && !live_interrupted(); ++i) ::usleep(1000);
    ::tcgetattr(STDIN_FILENO, &t);
    report(fd, "signal " + std::to_string(live_signal()) +
                   ((t.c_lflag & ICANON) != 0 ? " icanon" : " -icanon") +
                   ((t.c_lflag & ECHO) != 0 ? " echo" : " -echo"));
    live_tick(image.data(), Progress{});
    report(fd, std::string(live_active() ? "up" : "down") +
                   (live_interrupted() ? " interrupted" : " clear"));
    report(fd, std::to_string(live_ask(image.data(), "X")));
}

TEST(LivePty, SignalGivesTheTerminalBackAtOnce) {
    struct Case {
        int sig;
        bool by_key;  // Ctrl-C typed on the terminal instead of kill()
    };
    const Case cases[] = {{SIGINT, true}, {SIGTERM, false}, {SIGHUP, false}, {SIGQUIT, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sig);
        PtySession s(signalled_child);
        ASSERT_EQ(s.next_report(), "cbreak");
        if (c.by_key) {
            s.type("\x03");
        } else {
            ::kill(s.pid(), c.sig);
        }
        EXPECT_EQ(s.next_report(), "signal " + std::to_string(c.sig) + " icanon echo");
        EXPECT_EQ(s.next_report(), "down interrupted");
        EXPECT_EQ(s.next_report(), "-1");
        const std::string out = s.finish();
        // The normal screen is back after the last switch to the alternate one.
        const size_t enter = out.rfind("\x1b[?1049h");
        const size_t leave = out.rfind("\x1b[?1049l");
        ASSERT_NE(enter, std::string::npos);
        ASSERT_NE(leave, std::string::npos);
        EXPECT_GT(leave, enter);
    }
}

TEST(LivePty, CellsColoursAndBell) {
    struct Case {
        uint16_t speaker;
        bool bell;
    };
    for (const Case& c : {Case{0, false}, Case{1, true}}) {
        PtySession s([&c](int fd) {
            std::vector<uint8_t> image = fresh_image();
            uint8_t* m = image.data();
            const char* hello = "HELLO";
            for (int i = 0; i < 5; ++i) {
                m[VIDEO_COLOUR + 2 * i] = static_cast<uint8_t>(hello[i]);
                m[VIDEO_COLOUR + 2 * i + 1] = 0x1F;
            }
            m[VIDEO_COLOUR + 20] = 0x01;
            m[VIDEO_COLOUR + 21] = 0x07;
            m[VIDEO_COLOUR + 160] = 0xC9;
            m[VIDEO_COLOUR + 161] = 0x4E;
            image_wr16(m, BDA_SPEAKER_COUNT, c.speaker);
            if (!live_start()) return report(fd, "no view");
            for (int i = 0; i < 20; ++i) {
                live_tick(m, Progress{"HELLO.TXT", 10, 20, 30, 40});
                ::usleep(5000);
            }
            live_stop();
            report(fd, "done");
        });
        ASSERT_EQ(s.next_report(), "done");
        const std::string out = s.finish();
        EXPECT_NE(out.find("HELLO"), std::string::npos);
        EXPECT_NE(out.find("\xE2\x98\xBA"), std::string::npos);  // 01h as U+263A
        EXPECT_NE(out.find("\xE2\x95\x94"), std::string::npos);  // C9h as U+2554
        EXPECT_NE(out.find("\x1b[97m"), std::string::npos);      // bright white
        EXPECT_NE(out.find("\x1b[44m"), std::string::npos);      // on blue
        EXPECT_NE(out.find("\x1b[93m"), std::string::npos);      // yellow
        EXPECT_NE(out.find("\x1b[41m"), std::string::npos);      // on red
        EXPECT_NE(out.find("HELLO.TXT  10/20  all 75% 30/40"), std::string::npos);
        EXPECT_EQ(out.find('\a') != std::string::npos, c.bell) << c.speaker;
    }
}

// Workers side by side: the progress line says which worker's screen is
// shown, and the others go on the rows under it, as many as the terminal
// has (here 3 under the progress row), the last saying how many are left.
TEST(LivePty, TheOtherWorkersGoUnderTheProgressRow) {
    PtySession s(
        [](int fd) {
            std::vector<uint8_t> image = fresh_image();
            Progress p{"HELLO.TXT", 10, 20, 30, 400};
            p.shown = "worker 1 of 6";
            for (int k = 2; k <= 5; ++k) {
                p.others.push_back({"worker " + std::to_string(k) + " of 6",
                                    "FILE" + std::to_string(k) + ".DAT", 25, 100});
            }
            if (!live_start()) return report(fd, "no view");
            for (int i = 0; i < 20; ++i) {
                live_tick(image.data(), p);
                ::usleep(5000);
            }
            live_stop();
            report(fd, "done");
        },
        "C.UTF-8", PtyTerminal{29, 80, "xterm-256color"});
    ASSERT_EQ(s.next_report(), "done");
    const std::string out = s.finish();
    EXPECT_NE(out.find("worker 1 of 6  HELLO.TXT  10/20  all 7% 30/400"), std::string::npos);
    EXPECT_NE(out.find("worker 2 of 6  FILE2.DAT  25% 25/100"), std::string::npos);
    EXPECT_NE(out.find("worker 3 of 6  FILE3.DAT  25% 25/100"), std::string::npos);
    EXPECT_NE(out.find("and 2 other workers"), std::string::npos);
    EXPECT_EQ(out.find("FILE4.DAT"), std::string::npos);  // no row left for it
}

TEST(LivePty, MonochromePageByModeSevenRules) {
    PtySession s([](int fd) {
        std::vector<uint8_t> image = fresh_image();
        uint8_t* m = image.data();
        m[BDA_VIDEO_MODE] = 7;
        const struct {
            int col;
            char ch;
            uint8_t attr;
        } cells[] = {
            {0, 'R', 0x70}, {1, 'U', 0x01}, {2, 'N', 0x07}, {3, 'Q', 0x00}, {4, 'B', 0x0F}};
        for (const auto& c : cells) {
            m[VIDEO_MONO + 2 * c.col] = static_cast<uint8_t>(c.ch);
            m[VIDEO_MONO + 2 * c.col + 1] = c.attr;
            m[VIDEO_COLOUR + 2 * c.col] = 'X';  // the colour buffer is not shown in mode 7
            m[VIDEO_COLOUR + 2 * c.col + 1] = 0x07;
        }
        if (!live_start()) return report(fd, "no view");
        for (int i = 0; i < 20; ++i) {
            live_tick(m, Progress{});
            ::usleep(5000);
        }
        live_stop();
        report(fd, "done");
    });
    ASSERT_EQ(s.next_report(), "done");
    const std::string out = s.finish();
    // Each letter right after its attributes (xterm's sgr) in grey on black.
    EXPECT_NE(out.find("\x1b[0;7m\x1b[37m\x1b[40mR"), std::string::npos);
    EXPECT_NE(out.find("\x1b[0;4m\x1b[37m\x1b[40mU"), std::string::npos);
    EXPECT_NE(out.find("\x1b[0;1m\x1b[37m\x1b[40mB"), std::string::npos);
    EXPECT_NE(out.find('N'), std::string::npos);
    EXPECT_EQ(out.find('Q'), std::string::npos);
    EXPECT_EQ(out.find('X'), std::string::npos);
}

TEST(LivePty, AsciiStandInsOutsideUtf8) {
    PtySession s(
        [](int fd) {
            std::vector<uint8_t> image = fresh_image();
            uint8_t* m = image.data();
            const uint8_t row[] = {'<', 0x10, 0xC9, 0xCD, 0xBB, 0x82, 0x11, '>'};
            for (size_t i = 0; i < sizeof row; ++i) {
                m[VIDEO_COLOUR + 2 * i] = row[i];
                m[VIDEO_COLOUR + 2 * i + 1] = 0x07;
            }
            if (!live_start()) return report(fd, "no view");
            // The tick comes before "ready": a key typed after it must reach
            // the question, not the ring.
            live_tick(m, Progress{});
            report(fd, "ready");
            const int16_t a = live_ask(m, "\x82.TXT");
            live_stop();
            report(fd, std::to_string(a));
        },
        "C");
    ASSERT_EQ(s.next_report(), "ready");
    s.type("s");
    EXPECT_EQ(s.next_report(), "1");
    const std::string out = s.finish();
    EXPECT_NE(out.find("<>+=+e<>"), std::string::npos);
    EXPECT_NE(out.find("Replace \"e.TXT\"?"), std::string::npos);
    for (char c : out) EXPECT_EQ(static_cast<uint8_t>(c) & 0x80, 0);
}

TEST(LiveView, RefusedWithoutTerminal) {
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    FILE* null = std::fopen("/dev/null", "w");
    ASSERT_NE(null, nullptr);
    ::dup2(fileno(null), STDOUT_FILENO);
    const bool started = live_start();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::fclose(null);
    EXPECT_FALSE(started);
    EXPECT_FALSE(live_active());
    std::vector<uint8_t> image = fresh_image();
    const std::vector<uint8_t> before = image;
    live_tick(image.data(), Progress{});
    EXPECT_TRUE(image == before);
    EXPECT_EQ(live_ask(image.data(), "NOTE.TXT"), -1);
    live_stop();
    EXPECT_FALSE(live_active());
}

// A screen of one highlighted name in the list colour, and the options and
// terminal the view starts with: what reaches the terminal.
std::string painted(const LiveOptions& options, PtyTerminal terminal, bool* started = nullptr) {
    PtySession s(
        [&options](int fd) {
            std::vector<uint8_t> image = fresh_image();
            uint8_t* m = image.data();
            const char* name = "NAME.TXT";
            for (int i = 0; i < 8; ++i) {
                m[VIDEO_COLOUR + 3 * 160 + 2 * (24 + i)] = static_cast<uint8_t>(name[i]);
                m[VIDEO_COLOUR + 3 * 160 + 2 * (24 + i) + 1] = 0x70;
                m[VIDEO_COLOUR + 23 * 160 + 2 * i] = static_cast<uint8_t>(name[i]);
                m[VIDEO_COLOUR + 23 * 160 + 2 * i + 1] = 0x1F;
            }
            if (!live_start(options)) return report(fd, "no view");
            for (int i = 0; i < 10; ++i) {
                live_tick(m, Progress{"NAME.TXT", 10, 20, 30, 40});
                ::usleep(5000);
            }
            live_finish(Progress{"", 0, 0, 40, 40, true});
            live_stop();
            report(fd, "done");
        },
        "C.UTF-8", terminal);
    const std::string said = s.next_report();
    if (started != nullptr) *started = said == "done";
    return s.finish();
}

// Every parameter of every select graphic rendition (CSI ... m) in `out`.
std::set<int> sgr_params(const std::string& out) {
    std::set<int> found;
    for (size_t at = out.find("\x1b["); at != std::string::npos; at = out.find("\x1b[", at + 1)) {
        const size_t end = out.find_first_not_of("0123456789;", at + 2);
        if (end == std::string::npos || out[end] != 'm') continue;
        const std::string params = out.substr(at + 2, end - at - 2) + ";";
        for (size_t p = 0; p < params.size();) {
            const size_t semi = params.find(';', p);
            found.insert(semi == p ? 0 : std::atoi(params.substr(p, semi - p).c_str()));
            p = semi + 1;
        }
    }
    return found;
}

// A colour in a rendition: 30-49 (38 and 48 lead 256 and true colours), 90-107.
bool has_colour(const std::string& out) {
    for (int v : sgr_params(out)) {
        if ((v >= 30 && v <= 49) || (v >= 90 && v <= 107)) return true;
    }
    return false;
}

TEST(LivePty, MonochromeScreenSendsNoColour) {
    bool started = false;
    const std::string colour = painted(LiveOptions{}, PtyTerminal{}, &started);
    ASSERT_TRUE(started);
    EXPECT_TRUE(has_colour(colour));  // the same screen in colour, for contrast
    LiveOptions mono;
    mono.colour = false;
    const std::string out = painted(mono, PtyTerminal{}, &started);
    ASSERT_TRUE(started);
    EXPECT_FALSE(has_colour(out)) << out;
    EXPECT_NE(out.find("NAME.TXT"), std::string::npos);
    EXPECT_EQ(sgr_params(out).count(7), 1u);  // the highlight, 70h, in reverse video
}

// On 25 rows the progress takes row 22, which the workers leave blank (row
// 23 of the terminal, 1-based), whatever the terminal: the title line is not
// used. On more rows it goes under the screen.
TEST(LivePty, ProgressOnRowTwentyTwoOnTwentyFiveRows) {
    LiveOptions options;
    options.title = "mox add";
    bool started = false;
    for (const char* term : {"xterm-256color", "tmux-256color", "linux"}) {
        SCOPED_TRACE(term);
        const std::string out = painted(options, PtyTerminal{25, 80, term}, &started);
        ASSERT_TRUE(started);
        const size_t text = out.find("NAME.TXT  10/20  all 75% 30/40");
        ASSERT_NE(text, std::string::npos) << out;
        EXPECT_EQ(out.compare(out.rfind("\x1b[", text), 4, "\x1b[23"), 0) << out;  // row 23
        EXPECT_NE(out.find("all 100% 40/40"), std::string::npos) << out;
        EXPECT_EQ(out.find("\x1b]2;mox add"), std::string::npos) << out;
        EXPECT_EQ(out.find("\x1b]0;mox add"), std::string::npos) << out;
    }
    // 28 rows: the row under the screen, no title.
    const std::string out = painted(options, PtyTerminal{28, 80, "xterm-256color"}, &started);
    ASSERT_TRUE(started);
    EXPECT_NE(out.find("NAME.TXT  10/20  all 75% 30/40"), std::string::npos);
    EXPECT_EQ(out.find("\x1b]2;"), std::string::npos);
}

// Where the screen does not fit, the view does not start and nothing at all
// is written to the terminal.
TEST(LivePty, NoViewWhereTheScreenDoesNotFit) {
    const PtyTerminal terminals[] = {
        {24, 80, "xterm-256color"}, {25, 79, "xterm-256color"}, {40, 132, "dumb"}};
    for (const PtyTerminal& t : terminals) {
        bool started = true;
        const std::string out = painted(LiveOptions{}, t, &started);
        EXPECT_FALSE(started) << t.rows << " x " << t.cols << " " << t.term;
        EXPECT_EQ(out, "") << t.rows << " x " << t.cols << " " << t.term;
    }
}

}  // namespace
}  // namespace mox::launch
