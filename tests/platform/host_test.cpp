// The ask_existing channel, diagnostics and the process end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace mox {
namespace {

// Checks how the worker talks to the world outside it. host_ask_existing sends four pointer bytes
// over the socket named by MOX_CALLBACK_FD and waits for a two-byte answer, unless a hook answers
// in the process. The fixture holds both ends of a socket pair, sv_[0] for the worker and sv_[1]
// for a thread that plays the launcher. The last tests cover the error line and the exit status,
// first with the normal backend and then with one whose exit throws.
const uint8_t POINTER[4] = {0x34, 0x12, 0x00, 0x20};
const uint8_t ZERO_POINTER[4] = {0, 0, 0, 0};

class AskTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        setenv("MOX_CALLBACK_FD", std::to_string(sv_[0]).c_str(), 1);
    }
    void TearDown() override {
        // The variable and the hook belong to the whole process, so both are cleared for the next
        // test.
        unsetenv("MOX_CALLBACK_FD");
        host_set_ask_hook(nullptr);
        for (int fd : sv_) {
            // -1 marks an end that is closed already. Closing its old number again could hit a
            // descriptor opened since.
            if (fd >= 0) close(fd);
        }
    }
    // The launcher's end: takes the 4 pointer bytes, sends `reply`, and
    // closes its end when `close_after` is set.
    std::thread launcher(std::vector<uint8_t> reply, bool close_after) {
        return std::thread([this, reply, close_after] {
            uint8_t got[4];
            size_t done = 0;
            // A stream socket may deliver the four bytes in pieces. At the end or on an error the
            // loop stops, and only the bytes that arrived are kept.
            while (done < 4) {
                ssize_t n = read(sv_[1], got + done, 4 - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            // Written on the launcher thread, so a test may read received_ and sv_[1] only after
            // joining it.
            received_.assign(got, got + done);
            if (!reply.empty()) {
                EXPECT_EQ(write(sv_[1], reply.data(), reply.size()),
                          static_cast<ssize_t>(reply.size()));
            }
            if (close_after) {
                close(sv_[1]);
                sv_[1] = -1;
            }
        });
    }
    int sv_[2] = {-1, -1};
    std::vector<uint8_t> received_;
};

struct AnswerCase {
    std::vector<uint8_t> reply;
    bool close_after;
    int16_t answer;
};

TEST_F(AskTest, AnswersComeBackSignedLittleEndian) {
    // The low byte comes first: 07h 01h is 107h, and 00h 80h is -32768. Fewer than two bytes
    // before the end count as -1.
    const AnswerCase cases[] = {
        {{0x00, 0x00}, false, 0},
        {{0x01, 0x00}, false, 1},
        {{0x02, 0x00}, false, 2},
        {{0xFF, 0xFF}, false, -1},
        {{0x00, 0x80}, false, -32768},
        {{0x07, 0x01}, false, 0x107},
        {{0x01}, true, -1},  // short answer, then the end
        {{}, true, -1},      // the launcher hung up without answering
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.answer);
        if (sv_[1] < 0) {  // a case before closed the pair: make a new one
            close(sv_[0]);
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
            // The new pair may have other descriptor numbers, so the variable is set again.
            setenv("MOX_CALLBACK_FD", std::to_string(sv_[0]).c_str(), 1);
        }
        std::thread peer = launcher(c.reply, c.close_after);
        EXPECT_EQ(host_ask_existing(POINTER), c.answer);
        peer.join();
        EXPECT_EQ(received_, std::vector<uint8_t>(POINTER, POINTER + 4));
    }
}

TEST_F(AskTest, ClosedPeerGivesAbortWithoutKillingTheWorker) {
    // Writing to a socket whose peer is closed raises SIGPIPE by default, which would end the
    // whole test program.
    close(sv_[1]);
    sv_[1] = -1;
    EXPECT_EQ(host_ask_existing(POINTER), -1);  // no SIGPIPE: we are still here
    EXPECT_EQ(host_ask_existing(POINTER), -1);
}

TEST_F(AskTest, ZeroPointerAsksNobody) {
    // The hook would answer 2, so the -1 shows that a zero pointer is turned away before the hook
    // is asked.
    host_set_ask_hook([]() -> int16_t { return 2; });
    EXPECT_EQ(host_ask_existing(ZERO_POINTER), -1);
    host_set_ask_hook(nullptr);
    EXPECT_EQ(host_ask_existing(ZERO_POINTER), -1);
    // Without this the read below would wait forever on an empty socket.
    ASSERT_EQ(fcntl(sv_[1], F_SETFL, O_NONBLOCK), 0);
    uint8_t byte;
    EXPECT_EQ(read(sv_[1], &byte, 1), -1);  // nothing was sent
}

TEST_F(AskTest, MissingOrInvalidChannelGivesAbort) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // An open descriptor with a valid number that is no socket. It stays open until the loop is
    // over.
    const std::string not_a_socket = std::to_string(p[1]);
    const char* const values[] = {
        nullptr, "", "abc", "-3", "99999999", "1000", not_a_socket.c_str()};
    for (const char* value : values) {
        SCOPED_TRACE(value ? value : "(unset)");
        if (value) {
            setenv("MOX_CALLBACK_FD", value, 1);
        } else {
            unsetenv("MOX_CALLBACK_FD");
        }
        EXPECT_EQ(host_ask_existing(POINTER), -1);
    }
    close(p[0]);
    close(p[1]);
}

TEST_F(AskTest, HookAnswersInProcess) {
    // No launcher thread runs here, so an answer shows that the hook is used in place of the
    // socket.
    host_set_ask_hook([]() -> int16_t { return 1; });
    EXPECT_EQ(host_ask_existing(POINTER), 1);
}

TEST(HostTest, ErrorLineGoesToStandardError) {
    ::testing::internal::CaptureStderr();
    host_error_line("first");
    // A long line must come out whole, with one newline at its end.
    std::string longer(600, 'x');
    host_error_line(longer.c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "first\n" + longer + "\n");
}

TEST(HostTest, ProcessExitEndsWithTheStatus) {
    // EXPECT_EXIT runs the call in a child process, so the test program itself goes on.
    EXPECT_EXIT(process_exit(255), ::testing::ExitedWithCode(255), "");
    EXPECT_EXIT(process_exit(0), ::testing::ExitedWithCode(0), "");
}

int g_caught_status = -1;

TEST(HostTest, TestBackendCatchesTheProcessEnd) {
    // A copy of the POSIX table with one entry replaced; the other services work as before. The
    // throw leaves process_exit without returning from it.
    PlatformOps ops = *platform_posix_ops();
    ops.exit_process = [](int status) {
        g_caught_status = status;
        throw status;
    };
    platform_set_ops(&ops);
    EXPECT_EQ(platform_ops(), &ops);
    EXPECT_THROW(process_exit(7), int);
    EXPECT_EQ(g_caught_status, 7);
    // Null brings the POSIX table back, and it must do so before the local `ops` goes out of
    // scope.
    platform_set_ops(nullptr);
    EXPECT_EQ(platform_ops(), platform_posix_ops());
}

}  // namespace
}  // namespace mox
