// Failed host calls of a worker run in words.
#include "launcher/run/failure.h"

#include <cerrno>
#include <cstring>

namespace mox::launch {

namespace {

// An errno of 0 marks a transfer that moved too few bytes without an error; strerror would word
// that as a success, so it gets words of its own.
std::string error_text(int error) {
    return error != 0 ? std::strerror(error) : "it came up short";
}

}  // namespace

// These operations steer two choices: stopping_failure passes over them when it looks for the
// cause, and call_failure_text words them through ignored_failure_text. One added here without a
// case there falls to that function's default text.
bool ignored_by_worker(uint16_t op) {
    return op == HOST_OP_CLOSE || op == HOST_OP_REMOVE || op == HOST_OP_SET_DATE_TIME ||
           op == HOST_OP_COMMIT;
}

// Both tests are needed: a call on an entry's file carries a name, and a failure tied to no handle
// keeps -1.
bool on_archive(const ReportFailure& f) {
    return f.name.empty() && f.handle >= 0;
}

std::optional<ReportFailure> stopping_failure(const std::optional<ReportFailure>& first,
                                              const std::optional<ReportFailure>& last) {
    // A failed date setting followed by a failed write yields the write, though it came second.
    if (first && !ignored_by_worker(first->op)) return first;
    if (last && !ignored_by_worker(last->op)) return last;
    // Reached when neither record holds a stopping call: a failed close and then a failed remove
    // yield the remove.
    return last ? last : first;
}

std::string write_failure_text(int error, const std::string& place) {
    // Unlike error_text, a write counts errno 0 as a full disk, since a short write is how a disk
    // running full first shows.
    if (error == 0 || error == ENOSPC || error == EDQUOT)
        return "disk full" + (place.empty() ? "" : " on " + place);
    if (error == EFBIG)
        return "the file size limit is reached" + (place.empty() ? "" : " on " + place);
    return "cannot write" + (place.empty() ? "" : " " + place) + ": " + std::strerror(error);
}

std::string create_failure_text(int error) {
    switch (error) {
        case EISDIR:
            return "a directory of that name is in the way";
        case ELOOP:
            return "a symbolic link of that name is in the way";
        case ENOSPC:
        case EDQUOT:
            return "disk full";
        default:
            return error_text(error);
    }
}

std::string call_problem_text(const ReportFailure& f, const std::string& archive) {
    // The file the call concerned: the archive, or the entry's own file.
    const bool arc = on_archive(f);
    const std::string it = arc ? archive : "it";
    switch (f.op) {
        case HOST_OP_WRITE:
            // For the entry's own file the place stays empty, giving a bare "disk full".
            return write_failure_text(f.error, arc ? archive : "");
        case HOST_OP_CREATE:
            return "cannot create: " + create_failure_text(f.error);
        case HOST_OP_OPEN_READ:
            return "cannot open " + it + ": " + error_text(f.error);
        case HOST_OP_READ:
            return "cannot read " + it + ": " + error_text(f.error);
        case HOST_OP_SEEK:
            return "cannot seek in " + it + ": " + error_text(f.error);
        case HOST_OP_SET_LENGTH:
            return "cannot set the length of " + it + ": " + error_text(f.error);
        case HOST_OP_COMMIT:
            return "cannot sync " + it + " to disk: " + error_text(f.error);
        case HOST_OP_FLUSH:
            return "cannot sync the files written to disk: " + error_text(f.error);
        default:
            return std::string(host_op_name(f.op)) + " failed: " + error_text(f.error);
    }
}

std::string call_failure_text(RunKind kind, const ReportFailure& f, const std::string& archive) {
    // Tested first because "cannot create: " already opens the phrase; the prefix below would make
    // it "not extracted: cannot create: ...".
    if (f.op == HOST_OP_CREATE) return call_problem_text(f, archive);
    if (ignored_by_worker(f.op)) return ignored_failure_text(kind, f);
    return (kind == RunKind::add ? "not added: " : "not extracted: ") +
           call_problem_text(f, archive);
}

std::string ignored_failure_text(RunKind kind, const ReportFailure& f) {
    // This opening holds only for operations the worker carries on after, where the entry's own
    // work was done.
    const std::string done = kind == RunKind::add ? "added, but " : "extracted, but ";
    switch (f.op) {
        case HOST_OP_CLOSE:
            // A file written and not closed may not hold what was written.
            if (kind == RunKind::extract)
                return "not extracted: closing it failed: " + error_text(f.error);
            return done + "it could not be closed: " + error_text(f.error);
        case HOST_OP_SET_DATE_TIME:
            return done + "its date and time could not be set: " + error_text(f.error);
        case HOST_OP_REMOVE:
            return done + "not deleted: " + error_text(f.error);
        // The source file stays because the sync has to succeed before the delete: with EIO an add
        // reads "added, but not deleted: the archive could not be synced to disk first:
        // Input/output error".
        case HOST_OP_COMMIT:
            return done + "not deleted: the archive could not be synced to disk first: " +
                   error_text(f.error);
        default:
            return done + host_op_name(f.op) + " failed: " + error_text(f.error);
    }
}

// The leading space lets a caller append this straight to a finished phrase.
std::string worker_status_text(int status) {
    return " (worker status " + std::to_string(status) + ")";
}

}  // namespace mox::launch
