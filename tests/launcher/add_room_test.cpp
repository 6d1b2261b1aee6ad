// mox add near the 2 GiB limit (sparse archives) and with sources that
// change after they were listed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/format.h"
#include "launcher/archive/archive.h"
#include "launcher/cli/status.h"
#include "tests/launcher/cli_fixture.h"
#include "tests/launcher/mox_process.h"
#include "tests/launcher/own_worker.h"

namespace mox::launch {
namespace {

// Runs mox on archives that end near 2 GiB - 1 and on source files that change during an add, and
// checks exit status, stderr and what the entries hold. The limit tests write one huge entry as a
// hole in a sparse file, so only its header and the end mark are really written; mox then adds to
// that archive or reads it. The change tests put a shell script in the worker's place, which
// alters a file before or after the real worker reads it. Messages are mostly compared whole, so a
// change of wording in mox must be made here too.
class AddRoom : public Cli {
   protected:
    // An archive of one stored entry BIG.BIN whose body is a hole, sized so
    // that `room` bytes are left below 2 GiB - 1 for the entries after it,
    // and an end mark.
    void sparse_archive(int64_t room) {
        // BIG.BIN fills the file from offset 0 up to next, header included. With room 1076, next
        // is 2147483647 - 1076 = 2147482571, and the body is 33 bytes less, 2147482538, which
        // still fits the 32-bit size fields.
        const int64_t next = ARCHIVE_POS_MAX - room;
        const int64_t body = next - ENTRY_OVERHEAD;
        ArchiveEntry e;
        e.method = METHOD_STORED;
        std::memcpy(e.raw_name, "BIG.BIN", 7);
        e.name = "BIG.BIN";
        e.packed_size = static_cast<int32_t>(body);
        e.unpacked_size = static_cast<int32_t>(body);
        // The marker and the method stand before the encoded header, so the header starts at the
        // third byte; ENTRY_OVERHEAD counts all of it.
        uint8_t head[ENTRY_OVERHEAD] = {ENTRY_MARKER, METHOD_STORED};
        encode_header(e, head + 2);
        const int fd = ::open((work_ / "T.ARK").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        // A failed ASSERT here returns from this helper only; the calling test records the failure
        // but runs on with whatever archive there is.
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, head, sizeof head, 0), ssize_t(sizeof head));
        const uint8_t mark[2] = {ENTRY_MARKER, METHOD_END};
        // Writing at next stretches the file over the body without storing it: the gap between
        // header and mark reads as zeros and takes next to no disk space.
        ASSERT_EQ(::pwrite(fd, mark, 2, next), 2);
        ::close(fd);
    }
    // The archive's entries after BIG.BIN: name and method.
    std::vector<std::pair<std::string, uint8_t>> added() {
        const int fd = ::open((work_ / "T.ARK").c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        ArchiveScan s = scan_archive(fd);
        ::close(fd);
        // EXPECT is used, not ASSERT, because a fatal assertion cannot stand in a function that
        // returns a value.
        EXPECT_TRUE(s.intact()) << s.problem;
        std::vector<std::pair<std::string, uint8_t>> out;
        for (const ArchiveEntry& e : s.entries) {
            // The limit is checked for BIG.BIN as well as for the added entries, before BIG.BIN is
            // dropped from the result.
            EXPECT_LE(e.end(), ARCHIVE_POS_MAX) << e.name;
            if (e.name != "BIG.BIN") out.push_back({e.name, e.method});
        }
        return out;
    }
};

TEST_F(AddRoom, FilesAreLetInByWhatTheirEntriesTakeAndTheRestGoOn) {
    const std::string text = prose(20000, 4), hiss = noise(1000, 5);
    using Added = std::vector<std::pair<std::string, uint8_t>>;
    struct Case {
        const char* what;
        const char* args;
        // Each added file costs 33 bytes of overhead plus its packed body: 1033 for HISS.BIN
        // stored, 43 for SMALL.TXT.
        int64_t room;
        int status;
        Added entries;
        const char* said;  // on stderr, "" for nothing
    };
    // The rooms sit right at the edge. In the first case 1033 + 43 = 1076 bytes are left, so the
    // last entry ends exactly at the limit. A room of 1032 is one byte too small for HISS.BIN but
    // ample for SMALL.TXT, which must still go in. With 12000, SMALL.TXT leaves 11957, too little
    // for the 20033 bytes TEXT.TXT takes stored. In the last case AAA.TXT uses 43 of 1075, so the
    // message must name the 1032 left at that moment, not the room at the start.
    const Case cases[] = {
        {"noise that fits stored exactly, then a small file",
         "",
         33 + 1000 + 33 + 10,
         EXIT_DONE,
         {{"HISS.BIN", METHOD_STORED}, {"SMALL.TXT", METHOD_STORED}},
         ""},
        {"noise one byte short of room: left out, the small file goes in",
         "",
         33 + 1000 - 1,
         EXIT_PARTIAL,
         {{"SMALL.TXT", METHOD_STORED}},
         "mox: add: HISS.BIN: not added: the archive has room for 1032 more bytes (its entries "
         "end by 2 GiB - 1, offset 2147483647); its entry takes 1033 bytes stored, and squeezed "
         "it does not fit either\n"},
        {"stored only: left out before the worker runs",
         "--store",
         33 + 1000 - 1,
         EXIT_PARTIAL,
         {{"SMALL.TXT", METHOD_STORED}},
         "mox: add: HISS.BIN: not added: the archive has room for 1032 more bytes (its entries "
         "end by 2 GiB - 1, offset 2147483647); its entry takes 1033 bytes stored\n"},
        {"text that fits only squeezed",
         "",
         12000,
         EXIT_DONE,
         {{"SMALL.TXT", METHOD_STORED}, {"TEXT.TXT", METHOD_SQUEEZED}},
         ""},
        {"a file first, then noise that fits only after it is squeezed: tried, left out",
         "",
         33 + 10 + 33 + 1000 - 1,
         EXIT_PARTIAL,
         {{"AAA.TXT", METHOD_STORED}, {"SMALL.TXT", METHOD_STORED}},
         "mox: add: HISS.BIN: not added: the archive has room for 1032 more bytes (its entries "
         "end by 2 GiB - 1, offset 2147483647); its entry takes 1033 bytes stored, and squeezed "
         "it does not fit either\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(work_);
        fs::create_directory(work_);
        sparse_archive(c.room);
        spit(work_ / "HISS.BIN", hiss);
        spit(work_ / "SMALL.TXT", "0123456789");
        // The first words of the label choose which files are named on the command line, so
        // rewording a label can change what its case tests.
        const bool text_case = std::string(c.what).find("text") == 0;
        if (text_case) spit(work_ / "TEXT.TXT", text);
        spit(work_ / "AAA.TXT", "abcdefghij");
        const bool aaa_case = std::string(c.what).find("a file first") == 0;
        const std::string names = text_case  ? "SMALL.TXT TEXT.TXT"
                                  : aaa_case ? "AAA.TXT HISS.BIN SMALL.TXT"
                                             : "HISS.BIN SMALL.TXT";
        Outcome o = mox(std::string("add -q ") + c.args + " T.ARK " + names);
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_EQ(o.err, c.said);
        // The order counts too: entries are expected in the order the names were given.
        EXPECT_EQ(added(), c.entries);
        // What went in comes back whole (extract reads only the entries named).
        fs::create_directory(work_ / "OUT");
        // Naming the added entries keeps extract from writing out BIG.BIN, which would unpack to
        // nearly 2 GiB.
        std::string named;
        for (const auto& [name, method] : c.entries) named += " " + name;
        Outcome x = mox("extract -q -C OUT T.ARK" + named);
        EXPECT_EQ(x.status, EXIT_DONE) << x.err;
        for (const auto& [name, method] : c.entries) {
            EXPECT_EQ(slurp(work_ / "OUT" / name), slurp(work_ / name)) << name;
        }
    }
}

TEST(ReadersAtTheLimit, ListTestAndExtractDrawTheLineWhereAddDoes) {
    // SMALL.TXT, then BIG.BIN (a stored body that is a hole) ending at 2 GiB
    // - 1, at 2 GiB and past it: the first is read as any entry, the others
    // are said by every reader and make its status 2.
    Scratch scratch("limit");
    const fs::path dir = scratch.root();
    // The first end is the last one allowed, the other two are one and two bytes too far; beyond
    // below separates them, and each reader must change its answer exactly there.
    for (int64_t end : {ARCHIVE_POS_MAX, ARCHIVE_POS_MAX + 1, ARCHIVE_POS_MAX + 2}) {
        SCOPED_TRACE(end);
        // Clears the SMALL.TXT of the round before, which would otherwise satisfy the last check
        // even if this round extracted nothing.
        fs::remove_all(dir / "OUT");
        std::string small = std::string("\xD5\x02", 2);
        ArchiveEntry a;
        a.method = METHOD_STORED;
        std::memcpy(a.raw_name, "SMALL.TXT", 9);
        a.name = "SMALL.TXT";
        a.packed_size = a.unpacked_size = 5;
        uint8_t head[HEADER_SIZE];
        encode_header(a, head);
        small.append(reinterpret_cast<const char*>(head), HEADER_SIZE);
        small += "small";
        ArchiveEntry b = a;
        // The copy still holds SMALL.TXT, two characters longer than BIG.BIN; without clearing,
        // the raw name would read BIG.BINXT.
        std::memset(b.raw_name, 0, sizeof b.raw_name);
        std::memcpy(b.raw_name, "BIG.BIN", 7);
        b.name = "BIG.BIN";
        // The size is what is left after SMALL.TXT's whole entry and BIG.BIN's own overhead.
        // SMALL.TXT takes 33 + 5 = 38 bytes, so the body starts at 71 and for the allowed end is
        // 2147483576 long. Even the furthest end gives a size that fits 32 bits: only the position
        // passes the limit, not the size.
        b.packed_size = b.unpacked_size =
            static_cast<int32_t>(end - static_cast<int64_t>(small.size() + ENTRY_OVERHEAD));
        std::string big = std::string("\xD5\x02", 2);
        encode_header(b, head);
        big.append(reinterpret_cast<const char*>(head), HEADER_SIZE);
        spit(dir / "T.ARK", small + big);
        // Opened without O_TRUNC, so the two headers just written stay; the end mark written at
        // end then makes the body a hole.
        const int fd = ::open((dir / "T.ARK").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "\xD5\x00", 2, end), 2);
        ::close(fd);
        const bool beyond = end > ARCHIVE_POS_MAX;
        const std::string said = "BIG.BIN: ends past 2 GiB - 1 in the archive (at offset " +
                                 std::to_string(end) + "), where no worker can read it";
        auto run = [&](const std::string& args) {
            const std::string cmd = "cd '" + dir.string() + "' && '" MOX_BIN_DIR "/mox' " + args +
                                    " >'" + (dir / "out").string() + "' 2>'" +
                                    (dir / "err").string() + "' </dev/null";
            const int w = std::system(cmd.c_str());
            return WIFEXITED(w) ? WEXITSTATUS(w) : -1;
        };
        for (const char* cmd : {"list", "test", "extract"}) {
            SCOPED_TRACE(cmd);
            // Only SMALL.TXT is asked for, yet extract must still fail when BIG.BIN lies beyond
            // the limit, as list and test do.
            const std::string args = std::string(cmd) == "extract"
                                         ? "extract -q -C OUT T.ARK SMALL.TXT"
                                         : std::string(cmd) + " T.ARK";
            fs::create_directories(dir / "OUT");
            EXPECT_EQ(run(args), beyond ? EXIT_FAILED : EXIT_DONE);
            const std::string err = slurp(dir / "err"), out = slurp(dir / "out");
            if (std::string(cmd) == "test") {
                // test gives its verdict on standard output, with FAILED before the reason, so the
                // 9 characters of "BIG.BIN: " are cut off; list and extract put the whole sentence
                // on stderr.
                EXPECT_EQ(out.find("FAILED: " + said.substr(9)) != std::string::npos, beyond)
                    << out;
            } else {
                EXPECT_EQ(err.find(said) != std::string::npos, beyond) << err;
            }
        }
        // SMALL.TXT must come out whole in the rounds where extract ends with status 2 as well.
        EXPECT_EQ(slurp(dir / "OUT" / "SMALL.TXT"), "small");
    }
}

// A worker that first changes the files named in the environment, then is
// the add worker: the files change after mox listed them, before they are
// read.
class ChangedSources : public Cli {
   protected:
    // The base SetUp runs first because root_ is needed here. The script lives outside work_,
    // which the tests wipe between cases.
    void SetUp() override {
        Cli::SetUp();
        fs::create_directory(root_ / "workers");
        // GROW and TOUCH act before the real worker starts, which exec then puts in the script's
        // place. With AFTER the worker runs as a child, so its status is kept in s and handed on
        // once the file has changed. The test for an existing file matters with --move: appending
        // to a file the worker had already deleted would create it again.
        spit(
            root_ / "workers" / "mox1",
            "#!/bin/sh\n"
            "[ -n \"$GROW\" ] && printf '%s' \"$GROW_BY\" >> \"$GROW\"\n"
            "[ -n \"$TOUCH\" ] && touch -d '2001-02-03 04:05:06' \"$TOUCH\"\n"
            // AFTER: the file changes once the worker has read it and
            // ended, before mox goes on; only a file that is still there.
            "if [ -n \"$AFTER\" ]; then\n"
            "  '" MOX_BIN_DIR
            "/mox1' \"$@\"; s=$?\n"
            "  [ -f \"$AFTER\" ] && [ -n \"$GROW_BY\" ] && printf '%s' \"$GROW_BY\" >> \"$AFTER\"\n"
            "  [ -f \"$AFTER\" ] && [ -z \"$GROW_BY\" ] && touch -d '2001-02-03 04:05:06' "
            "\"$AFTER\"\n"
            "  exit $s\n"
            "fi\n"
            "exec '" MOX_BIN_DIR "/mox1' \"$@\"\n" +
                own_worker_lines());
        ::chmod((root_ / "workers" / "mox1").c_str(), 0755);
    }
    // Gives a shell assignment to put before the mox command; the tests append GROW, TOUCH, AFTER
    // and GROW_BY to the same string.
    std::string worker_env() const {
        return "MOX_WORKER_DIR='" + (root_ / "workers").string() + "'";
    }
};

TEST_F(ChangedSources, AreSaidWithStatusOneAndTheirEntriesHoldWhatWasRead) {
    const std::string text = prose(5000, 6), more = prose(700, 7);
    struct Case {
        const char* what;
        const char* args;
        const char* env;   // which file changes, and how
        std::string read;  // what GROW.TXT's entry holds
        std::string said;
    };
    // Growth shows as 5000 bytes listed and 5000 + 700 = 5700 read. The touched file keeps its
    // length, so only its time can give the change away. The last case runs the same script with
    // no file named and must be silent, which shows that the script itself causes no message.
    const Case cases[] = {
        {"grown, squeezed", "", "GROW=GROW.TXT", text + more,
         "mox: add: GROW.TXT: changed while it was read: its entry holds the first 5700 bytes, "
         "as they were read (5000 bytes when listed, 5700 now)\n"},
        {"grown, stored", "--store", "GROW=GROW.TXT", text + more,
         "mox: add: GROW.TXT: changed while it was read: its entry holds the first 5700 bytes, "
         "as they were read (5000 bytes when listed, 5700 now)\n"},
        {"rewritten in place (a new time, the same length)", "", "TOUCH=GROW.TXT", text,
         "mox: add: GROW.TXT: changed while it was read: its entry holds the first 5000 bytes, "
         "as they were read (5000 bytes when listed, 5000 now)\n"},
        {"unchanged", "", "", text, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(work_);
        fs::create_directory(work_);
        spit(work_ / "GROW.TXT", text);
        spit(work_ / "SAME.TXT", "the same");
        // GROW_BY is set in each case but does nothing unless GROW names a file. The text goes
        // between single quotes in a shell command, so it must not contain one.
        const std::string env = worker_env() + " GROW_BY='" + more + "' " + c.env;
        Outcome o = mox(std::string("add -q ") + c.args + " T.ARK GROW.TXT SAME.TXT", env);
        // Both files are added even when one changed; the change alone turns the status into
        // EXIT_PARTIAL.
        EXPECT_EQ(o.status, c.said.empty() ? EXIT_DONE : EXIT_PARTIAL) << o.err;
        EXPECT_EQ(o.err, c.said);
        fs::create_directory(work_ / "OUT");
        ASSERT_EQ(mox("extract -q -C OUT T.ARK").status, EXIT_DONE);
        EXPECT_EQ(slurp(work_ / "OUT" / "GROW.TXT"), c.read);
        EXPECT_EQ(slurp(work_ / "OUT" / "SAME.TXT"), "the same");
    }
}

// In a tree of many files the files are looked at on several threads; what
// is said is the same, and in the same place, with one worker or four.
TEST_F(ChangedSources, InATreeOfManyFilesAreSaidAsForOneWorker) {
    const std::string text = prose(5000, 6);
    // Makes 60 x 25 = 1500 small files, each with its own content: file 5 of d31 holds "file
    // 3105".
    for (int d = 0; d < 60; ++d) {
        fs::create_directories(work_ / "src" / ("d" + std::to_string(d)));
        for (int f = 0; f < 25; ++f) {
            spit(work_ / "src" / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"),
                 "file " + std::to_string(d * 100 + f));
        }
    }
    spit(work_ / "src" / "d31" / "grow.txt", text);
    // TOUCH sets a fixed time, so the result is the same however often the script runs; GROW would
    // append once for each run. The full path holds whatever folder the worker runs in.
    const std::string env =
        worker_env() + " TOUCH='" + (work_ / "src" / "d31" / "grow.txt").string() + "'";
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        fs::remove(work_ / "T.ARK");
        // The round before left the file at the 2001 time. Without a fresh time the script's touch
        // would change nothing in the second round, and no message would come.
        fs::last_write_time(work_ / "src" / "d31" / "grow.txt", fs::file_time_type::clock::now());
        const Outcome o = mox(std::string("add -q -r -j ") + jobs + " T.ARK src", env);
        EXPECT_EQ(o.status, EXIT_PARTIAL) << o.err;
        EXPECT_EQ(o.err,
                  "mox: add: src/d31/grow.txt: changed while it was read: its entry holds the "
                  "first 5000 bytes, as they were read (5000 bytes when listed, 5000 now)\n");
    }
}

TEST_F(ChangedSources, AreNotDeletedByMoveWhereMoxDeletes) {
    // A file shown to the worker under a name of its own (a link in a stage
    // folder) is deleted by mox after the run: one that changed is kept.
    const std::string text = prose(3000, 8), more = prose(100, 9);
    spit(work_ / "grow-more.txt", text);
    // The script must use the name the worker sees, grow-more cut to eight characters and in
    // capitals. Appending through that link reaches the real file, which grows from 3000 to 3100
    // bytes, while the message uses the name given by the user.
    const std::string env = worker_env() + " GROW_BY='" + more + "' GROW=GROW-MOR.TXT";
    Outcome o = mox("add -q --move --dos-names T.ARK grow-more.txt", env);
    EXPECT_EQ(o.status, EXIT_PARTIAL) << o.err;
    EXPECT_EQ(o.err,
              "mox: add: grow-more.txt: changed while it was read: its entry holds the first 3100 "
              "bytes, as they were read (3000 bytes when listed, 3100 now); it is not deleted\n");
    EXPECT_EQ(slurp(work_ / "grow-more.txt"), text + more);
}

TEST_F(ChangedSources, ThatChangeAfterTheReadAreKeptWholeByMove) {
    // The file changes after the worker read it, before it would be deleted:
    // its entry holds what was read, the file stays whole on disk, and the
    // file beside it that did not change is moved as always.
    const std::string text = prose(4000, 10), more = prose(300, 11);
    struct Case {
        const char* what;
        const char* args;
        std::string grow_by;  // "": a new modification time, the same length
        std::string on_disk;
        // The size on disk when mox looks again, after the worker has ended: 4000 + 300 = 4300 for
        // the grown file.
        int64_t now;
    };
    const Case cases[] = {
        {"grown, squeezed", "", more, text + more, 4300},
        {"grown, stored", "--store", more, text + more, 4300},
        {"rewritten in place", "", "", text, 4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(work_);
        fs::create_directory(work_);
        spit(work_ / "GROW.TXT", text);
        spit(work_ / "SAME.TXT", "the same");
        // An empty GROW_BY sends the script to its touch branch instead of the append.
        const std::string env = worker_env() + " AFTER=GROW.TXT GROW_BY='" + c.grow_by + "'";
        Outcome o = mox(std::string("add -q --move ") + c.args + " T.ARK GROW.TXT SAME.TXT", env);
        EXPECT_EQ(o.status, EXIT_PARTIAL) << o.err;
        EXPECT_EQ(o.err,
                  "mox: add: GROW.TXT: changed while it was read: its entry holds the first 4000 "
                  "bytes, as they were read (4000 bytes when listed, " +
                      std::to_string(c.now) + " now); it is not deleted\n");
        // The added bytes exist only on disk, since the entry was complete before they came;
        // deleting the file here would lose them.
        EXPECT_EQ(slurp(work_ / "GROW.TXT"), c.on_disk);
        EXPECT_FALSE(fs::exists(work_ / "SAME.TXT"));
        fs::create_directory(work_ / "OUT");
        ASSERT_EQ(mox("extract -q -C OUT T.ARK").status, EXIT_DONE);
        EXPECT_EQ(slurp(work_ / "OUT" / "GROW.TXT"), text);
        EXPECT_EQ(slurp(work_ / "OUT" / "SAME.TXT"), "the same");
    }
}

}  // namespace
}  // namespace mox::launch
