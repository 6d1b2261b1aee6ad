// The manager's jobs through the commands of the command line.
#include "launcher/manager/jobs.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "launcher/cli/commands.h"
#include "launcher/cli/status.h"
#include "launcher/say/say.h"

namespace mox::launch {

namespace {

// A pattern that names exactly `name`: the commands take their names as
// shell patterns, and an entry's name may hold * ? [ (any byte but '/' and
// NUL is allowed in one).
std::string exact_pattern(const std::string& name) {
    std::string out;
    for (char c : name) {
        if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::vector<std::string> exact_patterns(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& n : names) out.push_back(exact_pattern(n));
    return out;
}

}  // namespace

JobReport run_captured(const std::function<int()>& command) {
    JobReport report;
    std::fflush(stdout);
    std::fflush(stderr);
    const int file = ::memfd_create("mox-report", MFD_CLOEXEC);
    const int saved_out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int saved_err = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (file < 0 || saved_out < 0 || saved_err < 0 || ::dup2(file, STDOUT_FILENO) < 0 ||
        ::dup2(file, STDERR_FILENO) < 0) {
        const std::string why = std::strerror(errno);
        for (int fd : {file, saved_out, saved_err}) {
            if (fd >= 0) ::close(fd);
        }
        report.status = EXIT_FAILED;
        report.lines.push_back("cannot catch the report: " + why);
        return report;
    }
    try {
        report.status = command();
    } catch (const std::exception& ex) {
        report.status = EXIT_FAILED;
        say(std::string("cannot run the job: ") + ex.what());
    }
    std::fflush(stdout);
    std::clearerr(stdout);
    ::dup2(saved_out, STDOUT_FILENO);
    ::dup2(saved_err, STDERR_FILENO);
    ::close(saved_out);
    ::close(saved_err);
    // The report is the command's own, bounded by what a job can say: read
    // at most 1 MiB of it.
    std::string text;
    char buffer[65536];
    for (off_t at = 0; text.size() < (1u << 20);) {
        const ssize_t n = ::pread(file, buffer, sizeof buffer, at);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    ::close(file);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // A progress line rewritten in place keeps its last state.
        const size_t cr = line.find_last_of('\r');
        if (cr != std::string::npos) line.erase(0, cr + 1);
        report.lines.push_back(line);
    }
    return report;
}

bool job_runs_worker(JobKind kind) {
    return kind == JobKind::add || kind == JobKind::extract;
}

std::string job_title(JobKind kind) {
    switch (kind) {
        case JobKind::add:
            return "add";
        case JobKind::extract:
            return "extract";
        case JobKind::remove:
            return "delete";
        case JobKind::test:
            return "test";
        case JobKind::compare:
            return "compare";
        case JobKind::compact:
            return "compact";
    }
    return "";
}

// A writer's job does not wait for another mox that holds the archive: the
// screen would stand still with nothing said (the wait is said on standard
// error, which the job's report catches). It fails at once, "in use by
// another mox", and the user may try again.
JobReport run_job_command(const JobRequest& job) {
    say_command(job_title(job.kind));
    JobReport report = run_captured([&job]() -> int {
        switch (job.kind) {
            case JobKind::add: {
                AddArgs a;
                a.archive = job.archive;
                a.dir = job.folder;
                // A file named is taken as it is, pattern characters and all.
                a.patterns = job.names;
                a.store = !job.squeeze;
                a.move = job.move;
                a.ark_files = job.ark_files;
                a.no_wait = true;
                a.recursive = job.recursive;
                return cmd_add(a);
            }
            case JobKind::extract: {
                ExtractArgs e;
                e.archive = job.archive;
                e.dir = job.folder;
                e.patterns = exact_patterns(job.names);
                e.move = job.move;
                e.no_wait = true;
                return cmd_extract(e);
            }
            case JobKind::remove: {
                DeleteArgs d;
                d.archive = job.archive;
                d.patterns = exact_patterns(job.names);
                d.no_wait = true;
                return cmd_delete(d);
            }
            case JobKind::test:
                return cmd_test(job.archive);
            case JobKind::compare: {
                CompareArgs c;
                c.archive = job.archive;
                c.dir = job.folder;
                return cmd_compare(c);
            }
            case JobKind::compact: {
                CompactArgs c;
                c.archive = job.archive;
                c.no_wait = true;
                return cmd_compact(c);
            }
        }
        return EXIT_FAILED;
    });
    return report;
}

}  // namespace mox::launch
