// The words for a worker run that failed: what the host layer's report says
// went wrong (the failed call, its errno, the file it named), what the
// worker's screen shows, and what the launcher answered, turned into the
// WHAT of a problem line ("not added: disk full on T.ARK", "cannot create: a
// directory of that name is in the way"). The commands choose the subject
// (the entry in work) and say the line with launcher/say/say.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "launcher/run/host_report.h"

namespace mox::launch {

enum class RunKind { add, extract };

// True for a failed call the workers carry on after (closing a file,
// deleting a moved file or syncing the archive before, setting a file's
// date and time): it did not stop the run, but it is a failure of its own
// to say.
bool ignored_by_worker(uint16_t op);

// True when the call worked on the launcher's archive handle (the report
// names no file for it).
bool on_archive(const ReportFailure& f);

// The failure that stopped a run: the first failed call the worker does not
// carry on after, else the last failed call; none when nothing failed.
std::optional<ReportFailure> stopping_failure(const std::optional<ReportFailure>& first,
                                              const std::optional<ReportFailure>& last);

// Why a write came up short or failed, in words: "disk full on PLACE" for a
// short write (errno 0), ENOSPC and EDQUOT; "the file size limit is reached
// on PLACE" for EFBIG; else "cannot write PLACE: <strerror>". PLACE is shown
// as given ("" gives "disk full", "cannot write: ...").
std::string write_failure_text(int error, const std::string& place);

// Why a file could not be created: "a directory of that name is in the
// way" (EISDIR), "a symbolic link of that name is in the way" (ELOOP, the
// create never follows one), "disk full" (ENOSPC, EDQUOT), else strerror.
std::string create_failure_text(int error);

// What a failed call did, without the entry's part: "disk full on T.ARK",
// "cannot read T.ARK: Input/output error", "cannot open it: ...". `archive`
// is the archive as shown; a call on the entry's own file says "it".
std::string call_problem_text(const ReportFailure& f, const std::string& archive);

// The WHAT of the line for a failed call of a run of `kind` on an archive
// shown as `archive`: "not added: ..." / "not extracted: ..." / "cannot
// create: ..." (extract).
std::string call_failure_text(RunKind kind, const ReportFailure& f, const std::string& archive);

// The WHAT of the line for a failed call that the worker carried on after,
// for the file it concerns: "added, but it could not be closed: ...",
// "extracted, but its date and time could not be set: ...", "added, but
// not deleted: ..."; a file extracted whose close failed is "not extracted:
// closing it failed: ..." (what was written may not be in it).
std::string ignored_failure_text(RunKind kind, const ReportFailure& f);

// " (worker status N)": the worker's own status, kept visible in the line.
std::string worker_status_text(int status);

}  // namespace mox::launch
