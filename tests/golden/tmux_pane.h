// One command run in a detached tmux pane of a given size, on a tmux server
// of its own: the test reads the pane (characters and attributes), its
// title, types keys, and learns when the command has ended and with what
// status. Every wait is bounded; none is a timing goal.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/common/files.h"

namespace mox::golden {

// What a shell command printed on its standard output.
inline std::string output_of(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
}

inline bool tmux_installed() {
    return std::system("command -v tmux >/dev/null 2>&1") == 0;
}

class TmuxPane {
   public:
    // Runs `command` (a shell command line) in `dir`, in a pane of `cols` x
    // `rows` of type tmux-256color, with TZ=UTC and LC_ALL=C.UTF-8. The pane's
    // title is "golden" before the command starts. After it ends the pane
    // stays as the command left it: its status goes to a file, and an OSC 7
    // (the pane's folder, which tmux keeps out of the cells) tells the test
    // that everything the command wrote has reached the pane. `gated`: the
    // command waits (at most about 30 s) for start(), so that a record()
    // before it sees every byte.
    TmuxPane(const std::filesystem::path& scratch, const std::filesystem::path& dir,
             const std::string& command, int cols, int rows, bool gated = false)
        : socket_("mox-golden-" + std::to_string(::getpid()) + "-" + std::to_string(next_id())),
          status_file_(scratch / (socket_ + ".status")),
          gate_(scratch / (socket_ + ".go")) {
        const std::filesystem::path runner = scratch / (socket_ + ".sh");
        const std::string wait = gated ? "for i in $(seq 3000); do [ -e '" + gate_.string() +
                                             "' ] && break; sleep 0.01; done\n"
                                       : "";
        test::write_file(runner, wait + "cd '" + dir.string() +
                                     "' || exit 1\n"
                                     "export TZ=UTC LC_ALL=C.UTF-8 TERM=tmux-256color\n"
                                     "unset NO_COLOR COLUMNS LINES MOX_WORKER_DIR\n"
                                     "printf '\\033]2;golden\\007'\n" +
                                     command + "\necho $? >'" + status_file_.string() +
                                     "'\nprintf '\\033]7;" + END_MARK + "\\007'\nexec sleep 600\n");
        tmux("-f /dev/null new-session -d -x " + std::to_string(cols) + " -y " +
             std::to_string(rows) + " -s pane \"bash '" + runner.string() + "'\"");
    }
    TmuxPane(const TmuxPane&) = delete;
    TmuxPane& operator=(const TmuxPane&) = delete;
    ~TmuxPane() { tmux("kill-server 2>/dev/null"); }

    // The pane as `capture-pane -p -e -N` gives it: every cell, with the
    // renditions where they change.
    std::string capture() { return tmux("capture-pane -p -e -N -t pane"); }
    // The characters alone.
    std::string text() { return tmux("capture-pane -p -t pane"); }
    // The characters of the pane and of the lines that scrolled off it.
    std::string history() { return tmux("capture-pane -p -S - -E - -t pane"); }
    std::string title() {
        std::string t = tmux("display -p -t pane '#{pane_title}'");
        if (!t.empty() && t.back() == '\n') t.pop_back();
        return t;
    }
    void keys(const std::string& keys) { tmux("send-keys -t pane " + keys); }
    // Lets a gated command start.
    void start() { test::write_file(gate_, ""); }
    // From now on every byte the command writes to the terminal is also
    // appended to `file` (what was shown, also where the screen moved on).
    void record(const std::filesystem::path& file) {
        tmux("pipe-pane -t pane \"cat >>'" + file.string() + "'\"");
    }

    // True once the pane's characters hold `needle` (within about 30 s).
    bool wait_for_text(const std::string& needle) {
        return wait_until([&] { return text().find(needle) != std::string::npos; });
    }
    // True once `holds()` is (within about 30 s).
    template <typename Holds>
    bool wait_until(Holds holds) {
        for (int i = 0; i < 1500; ++i) {
            if (holds()) return true;
            ::usleep(20000);
        }
        return false;
    }
    // The pane once two captures in a row are the same (the terminal has
    // taken everything written so far); "" when it never settles.
    std::string settled_capture() {
        std::string last = capture();
        for (int i = 0; i < 200; ++i) {
            ::usleep(20000);
            std::string now = capture();
            if (now == last) return now;
            last = now;
        }
        return "";
    }
    // Waits for the command's end (within about 60 s); its exit status, -1
    // when it did not end.
    int wait_for_end() {
        for (int i = 0; i < 3000; ++i) {
            if (tmux("display -p -t pane '#{pane_path}'") == std::string(END_MARK) + "\n") {
                const std::string s = test::read_file(status_file_);
                return s.empty() ? -1 : std::atoi(s.c_str());
            }
            ::usleep(20000);
        }
        return -1;
    }

   private:
    static constexpr const char* END_MARK = "mox-golden-end";
    static int next_id() {
        static int id = 0;
        return ++id;
    }
    std::string tmux(const std::string& args) {
        return output_of("tmux -L " + socket_ + " " + args);
    }

    std::string socket_;
    std::filesystem::path status_file_;
    std::filesystem::path gate_;
};

}  // namespace mox::golden
