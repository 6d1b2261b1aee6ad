// The words for failed host calls of a worker run.
#include "launcher/run/failure.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace mox::launch {
namespace {

// A failed call as the report holds it: on a handle (5), or on a name
// (handle -1).
ReportFailure call(uint16_t op, int error, std::string name, int handle = 5) {
    // Just these four fields are set here. A test that needs another field of the report must set
    // it itself.
    ReportFailure f;
    f.op = op;
    f.error = error;
    f.name = std::move(name);
    f.handle = handle;
    return f;
}

// Each row pairs a run kind and a failed call with the whole expected sentence. An empty name
// stands for the archive: a failed read with EIO and no name gives "cannot read T.ARK", while the
// same read on A.TXT gives "cannot read it".
TEST(FailureWords, EachFailedCallInTheWordsOfItsRun) {
    struct Case {
        RunKind kind;
        ReportFailure f;
        const char* what;
    };
    // The run kind decides what a late failure means. A failed close of A.TXT leaves an add done
    // ("added, but"), yet turns an extract into "not extracted". A write with error 0 gets the
    // same words as ENOSPC and EDQUOT. Endings such as "Input/output error" are the system's
    // English errno texts, so these rows depend on the C library's wording.
    const Case cases[] = {
        {RunKind::add, call(HOST_OP_WRITE, 0, ""), "not added: disk full on T.ARK"},
        {RunKind::add, call(HOST_OP_WRITE, ENOSPC, ""), "not added: disk full on T.ARK"},
        {RunKind::add, call(HOST_OP_WRITE, EDQUOT, ""), "not added: disk full on T.ARK"},
        {RunKind::add, call(HOST_OP_WRITE, EFBIG, ""),
         "not added: the file size limit is reached on T.ARK"},
        {RunKind::add, call(HOST_OP_WRITE, EIO, ""),
         "not added: cannot write T.ARK: Input/output error"},
        {RunKind::add, call(HOST_OP_OPEN_READ, EACCES, "A.TXT", -1),
         "not added: cannot open it: Permission denied"},
        {RunKind::add, call(HOST_OP_READ, EIO, "A.TXT"),
         "not added: cannot read it: Input/output error"},
        {RunKind::add, call(HOST_OP_SEEK, ESPIPE, ""),
         "not added: cannot seek in T.ARK: Illegal seek"},
        {RunKind::add, call(HOST_OP_SET_LENGTH, EIO, ""),
         "not added: cannot set the length of T.ARK: Input/output error"},
        {RunKind::add, call(HOST_OP_CLOSE, EIO, "A.TXT"),
         "added, but it could not be closed: Input/output error"},
        {RunKind::add, call(HOST_OP_REMOVE, EACCES, "C:\\W\\A.TXT", -1),
         "added, but not deleted: Permission denied"},
        {RunKind::extract, call(HOST_OP_CREATE, EISDIR, "A.TXT", -1),
         "cannot create: a directory of that name is in the way"},
        {RunKind::extract, call(HOST_OP_CREATE, ELOOP, "A.TXT", -1),
         "cannot create: a symbolic link of that name is in the way"},
        {RunKind::extract, call(HOST_OP_CREATE, ENOSPC, "A.TXT", -1), "cannot create: disk full"},
        {RunKind::extract, call(HOST_OP_CREATE, EACCES, "A.TXT", -1),
         "cannot create: Permission denied"},
        {RunKind::extract, call(HOST_OP_WRITE, 0, "A.TXT"), "not extracted: disk full"},
        {RunKind::extract, call(HOST_OP_WRITE, EFBIG, "A.TXT"),
         "not extracted: the file size limit is reached"},
        {RunKind::extract, call(HOST_OP_READ, EIO, ""),
         "not extracted: cannot read T.ARK: Input/output error"},
        {RunKind::extract, call(HOST_OP_SEEK, EINVAL, ""),
         "not extracted: cannot seek in T.ARK: Invalid argument"},
        {RunKind::extract, call(HOST_OP_SET_DATE_TIME, EPERM, "A.TXT"),
         "extracted, but its date and time could not be set: Operation not permitted"},
        {RunKind::extract, call(HOST_OP_CLOSE, EIO, "A.TXT"),
         "not extracted: closing it failed: Input/output error"},
    };
    for (const Case& c : cases) {
        // A mismatch does not end the loop, so one run shows every wrong row. Several rows share
        // an op, so the printed name narrows the row down but may not settle it.
        EXPECT_EQ(call_failure_text(c.kind, c.f, "T.ARK"), c.what) << host_op_name(c.f.op);
    }
}

TEST(FailureWords, TheCallThatStoppedTheRun) {
    // All three calls keep the default handle 5, so the handle cannot tell archive from file in
    // the on_archive checks below.
    const ReportFailure close = call(HOST_OP_CLOSE, EIO, "A.TXT");
    const ReportFailure write = call(HOST_OP_WRITE, 0, "");
    const ReportFailure seek = call(HOST_OP_SEEK, EIO, "");
    struct Case {
        // With a single failed call, first and last hold the same one; with none, both are empty.
        std::optional<ReportFailure> first, last;
        std::optional<uint16_t> op;
    };
    // The first failure wins over a later one, so write then seek gives write. A close gives way
    // to a later write, but is still the answer when nothing else failed.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {write, write, HOST_OP_WRITE},
        {write, seek, HOST_OP_WRITE},   // a cut back that failed after the full disk
        {close, write, HOST_OP_WRITE},  // an earlier close the worker carried on after
        {close, close, HOST_OP_CLOSE},
    };
    for (const Case& c : cases) {
        std::optional<ReportFailure> got = stopping_failure(c.first, c.last);
        // This must be an ASSERT: if a failure came back where none was expected, the dereference
        // of c.op below would read an empty optional.
        ASSERT_EQ(got.has_value(), c.op.has_value());
        if (got) {
            EXPECT_EQ(got->op, *c.op);
        }
    }
    // A date that cannot be set leaves the file extracted, as its sentence in the test above says;
    // a failed create leaves no file to go on with.
    EXPECT_TRUE(ignored_by_worker(HOST_OP_SET_DATE_TIME));
    EXPECT_FALSE(ignored_by_worker(HOST_OP_CREATE));
    EXPECT_TRUE(on_archive(write));
    EXPECT_FALSE(on_archive(close));
    // The text brings its own leading space, so it can be put straight after other words.
    EXPECT_EQ(worker_status_text(255), " (worker status 255)");
}

}  // namespace
}  // namespace mox::launch
