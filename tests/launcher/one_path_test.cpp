// One path out of an archive through its tree index alone: extract and
// compare of some paths give what the scan of every header gives (output,
// status, the files written), on archives where the index tells and on
// those where it does not; and the index alone is read when it tells.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "cli_fixture.h"
#include "launcher/archive/index_tail.h"
#include "launcher/archive/tree_index.h"
#include "launcher/cli/status.h"
#include "launcher/names/index_paths.h"

namespace mox::launch {
namespace {

using OnePath = Cli;

// What stands under `root`: type, mode, content or link target, time (but
// of folders: those made on the way to a path are made now), and for a
// file of several names the first path of its inode.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    std::map<ino_t, std::string> first;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string p = it->path().lexically_relative(root).string();
        struct stat st;
        EXPECT_EQ(::lstat(it->path().c_str(), &st), 0) << p;
        std::string d = S_ISDIR(st.st_mode)   ? "dir"
                        : S_ISLNK(st.st_mode) ? "link " + fs::read_symlink(it->path()).string()
                                              : "file " + slurp(it->path());
        d += " " + std::to_string(st.st_mode & 07777);
        if (!S_ISDIR(st.st_mode)) {
            d +=
                " @" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        }
        if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
            auto [at, fresh] = first.emplace(st.st_ino, p);
            if (!fresh) d += " same as " + at->second;
        }
        out[p] = d;
    }
    return out;
}

// The archive's entries as a scan finds them.
std::vector<ArchiveEntry> entries_of(const std::string& bytes) {
    return scan_archive_bytes(std::vector<uint8_t>(bytes.begin(), bytes.end())).entries;
}

// The index body of the archive (its last entry), and the offset of that entry.
std::vector<uint8_t> last_body(const std::string& bytes, int64_t& at) {
    const ArchiveEntry e = entries_of(bytes).back();
    at = e.offset;
    return std::vector<uint8_t>(bytes.begin() + e.body_pos(), bytes.begin() + e.end());
}

// The archive with its last entry (the index) in place of `entry`.
std::string with_last_entry(const std::string& bytes, const std::vector<uint8_t>& entry) {
    const ArchiveEntry e = entries_of(bytes).back();
    std::string out = bytes.substr(0, static_cast<size_t>(e.offset));
    out.append(entry.begin(), entry.end());
    return out + std::string("\xD5\x00", 2);
}

// The offset of the entry the index gives `path`.
int64_t offset_of(const std::string& bytes, const std::string& path) {
    int64_t at = 0;
    std::vector<TreeRecord> records;
    std::string problem;
    const std::vector<uint8_t> body = last_body(bytes, at);
    EXPECT_TRUE(decode_tree_index(body.data(), body.size(), records, problem)) << problem;
    for (const TreeRecord& r : records) {
        if (r.path == path) return r.offset;
    }
    ADD_FAILURE() << "no record of " << path;
    return -1;
}

class OnePathTree : public OnePath {
   protected:
    // A small tree: folders, files stored and squeezed, a symbolic link, a
    // hard link, an empty folder; added with -r from inside it.
    void make_tree() {
        const fs::path s = work_ / "src";
        fs::create_directories(s / "d1/deep");
        fs::create_directories(s / "d2");
        fs::create_directories(s / "empty");
        spit(s / "d1/f1.txt", "one");
        spit(s / "d1/f2.txt", prose(4000, 1));
        spit(s / "d1/deep/f3.txt", prose(2000, 2));
        spit(s / "d2/data.bin", prose(900, 3));
        spit(s / "top.txt", "top");
        fs::create_symlink("../d1/f1.txt", s / "d2/link");
        fs::create_hard_link(s / "d2/data.bin", s / "d2/hard");
    }
    Outcome add(const std::string& args) { return mox("add --batch " + args, "cd src &&"); }
    std::string archive() { return slurp(work_ / "src/T.MOX"); }
};

struct Variant {
    const char* what;
    std::function<std::string()> make;  // the archive's bytes
};

TEST_F(OnePathTree, ThePathsGiveWhatTheScanGives) {
    make_tree();
    const std::vector<Variant> variants = {
        {"an index that tells",
         [this] {
             EXPECT_EQ(add("T.MOX -r .").status, EXIT_DONE);
             return archive();
         }},
        {"no index",
         [this] {
             EXPECT_EQ(add("T.MOX top.txt d1/f1.txt").status, EXIT_DONE);
             return archive();
         }},
        {"an entry added after the index by a worker alone",
         [this] {
             EXPECT_EQ(add("T.MOX -r .").status, EXIT_DONE);
             std::string bytes = archive();
             bytes.resize(bytes.size() - 2);
             const std::vector<uint8_t> e =
                 encode_entry(entry("F1.TXT", METHOD_STORED, 3, 3), {'n', 'e', 'w'});
             bytes.append(e.begin(), e.end());
             return bytes + std::string("\xD5\x00", 2);
         }},
        {"entries the index does not name (added before it, without -r)",
         [this] {
             EXPECT_EQ(add("T.MOX top.txt").status, EXIT_DONE);
             EXPECT_EQ(add("T.MOX -r d1 d2").status, EXIT_DONE);
             return archive();
         }},
        {"a damaged tail",
         [this] {
             EXPECT_EQ(add("T.MOX -r .").status, EXIT_DONE);
             std::string bytes = archive();
             bytes[bytes.size() - 2 - TREE_TAIL_END + 6] ^= 0x01;  // the offset field
             return bytes;
         }},
        {"a tail that is not sound under a CRC that is",
         [this] {
             EXPECT_EQ(add("T.MOX -r .").status, EXIT_DONE);
             std::string bytes = archive();
             int64_t at = 0;
             std::vector<uint8_t> body = last_body(bytes, at);
             body[body.size() - TREE_TAIL_END] += 1;  // one more unnamed entry
             const uint32_t crc = crc32_of(body.data(), body.size() - 4);
             for (int k = 0; k < 4; ++k) {
                 body[body.size() - 4 + static_cast<size_t>(k)] =
                     static_cast<uint8_t>(crc >> (8 * k));
             }
             bytes.replace(static_cast<size_t>(at) + ENTRY_OVERHEAD, body.size(),
                           std::string(body.begin(), body.end()));
             return bytes;
         }},
        {"a damaged record",
         [this] {
             EXPECT_EQ(add("T.MOX -r .").status, EXIT_DONE);
             std::string bytes = archive();
             const ArchiveEntry e = entries_of(bytes).back();
             bytes[static_cast<size_t>(e.body_pos()) + 20] ^= 0x04;
             return bytes;
         }},
        {"an index of the form before the tail",
         [this] {
             EXPECT_EQ(add("T.MOX -r .").status, EXIT_DONE);
             const std::string bytes = archive();
             int64_t at = 0;
             const std::vector<uint8_t> body = last_body(bytes, at);
             std::vector<TreeRecord> records;
             std::string problem;
             EXPECT_TRUE(decode_tree_index(body.data(), body.size(), records, problem));
             return with_last_entry(bytes, tree_index_entry(records, 0x586F, 0x53D5));
         }},
        {"a replaced entry",
         [this] {
             EXPECT_EQ(add("T.MOX -r .").status, EXIT_DONE);
             spit(work_ / "src/d1/f1.txt", "one, and more");
             EXPECT_EQ(add("--existing=replace T.MOX -r d1").status, EXIT_DONE);
             return archive();
         }},
        {"an entry removed since the index was written",
         [this] {
             EXPECT_EQ(add("T.MOX -r .").status, EXIT_DONE);
             std::string bytes = archive();
             bytes[static_cast<size_t>(offset_of(bytes, "d1/f1.txt")) + 1] =
                 static_cast<char>(METHOD_REMOVED);
             return bytes;
         }},
        {"a record naming another entry's offset",
         [this] {
             EXPECT_EQ(add("T.MOX -r .").status, EXIT_DONE);
             const std::string bytes = archive();
             int64_t at = 0;
             const std::vector<uint8_t> body = last_body(bytes, at);
             std::vector<TreeRecord> records;
             std::string problem;
             EXPECT_TRUE(decode_tree_index(body.data(), body.size(), records, problem));
             const int64_t other = offset_of(bytes, "top.txt");
             for (TreeRecord& r : records) {
                 if (r.path == "d1/f1.txt") r.offset = other;
                 if (r.path == "top.txt") r.offset = offset_of(bytes, "d1/f1.txt");
             }
             // A tail that says every entry has its record, as it would.
             TreeTail tail;
             tail.offset = at;
             const std::vector<uint8_t> swapped = encode_tree_index(records, &tail);
             const int32_t n = static_cast<int32_t>(swapped.size());
             return with_last_entry(
                 bytes, encode_entry(entry(TREE_INDEX_NAME, METHOD_STORED, n, n), swapped));
         }},
    };
    const std::vector<std::string> runs = {
        "extract --batch -C out T.MOX d1/f1.txt",
        "extract --batch -C out T.MOX no/such d1/f1.txt",
        "extract --batch -C out T.MOX 'd*/*.txt'",
        "extract --batch -C out T.MOX d1",
        "extract --batch -C out T.MOX d2/hard d2/data.bin",
        "extract --batch -C out T.MOX d2/hard",
        "extract --batch -C out T.MOX d2/link",
        "extract --batch -C out T.MOX empty",
        "extract --batch -C out T.MOX TOP.TXT",
        "extract --batch -C out T.MOX F1.TXT",
        "extract --batch --json -C out T.MOX d1 top.txt",
        "extract --batch --to-stdout T.MOX d1/f2.txt",
        "compare T.MOX ../src d1 d2/link",
        "compare T.MOX ../src no/such",
        "compare --all T.MOX ../src d2",
        "compare --json T.MOX ../src top.txt",
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.what);
        fs::remove(work_ / "src/T.MOX");
        const std::string bytes = v.make();
        fs::remove(work_ / "src/T.MOX");
        fs::create_directories(work_ / "fast");
        fs::create_directories(work_ / "scan");
        spit(work_ / "fast/T.MOX", bytes);
        // The same archive with a byte after its end mark, which the scan
        // passes over and which leaves no index at the archive's end.
        spit(work_ / "scan/T.MOX", bytes + std::string(1, '\0'));
        for (const std::string& args : runs) {
            SCOPED_TRACE(args);
            fs::remove_all(work_ / "fast/out");
            fs::remove_all(work_ / "scan/out");
            const Outcome fast = mox(args, "cd fast &&");
            const Outcome scan = mox(args, "cd scan &&");
            EXPECT_EQ(fast.status, scan.status);
            EXPECT_EQ(fast.out, scan.out);
            EXPECT_EQ(fast.err, scan.err);
            EXPECT_EQ(tree_of(work_ / "fast/out"), tree_of(work_ / "scan/out"));
        }
        // The first run comes out whole wherever the index gives the path.
        if (std::string(v.what) == "an index that tells") {
            EXPECT_EQ(mox(runs[0], "cd fast &&").status, EXIT_DONE);
            EXPECT_EQ(slurp(work_ / "fast/out/d1/f1.txt"), "one");
        }
    }
}

// A reader while a writer holds the archive, or beside a replace record,
// reads it as ever: from offset 0, with what the record would give back
// said (the archive's early headers are damaged, so that a scan shows).
TEST_F(OnePathTree, AWriterOrAReplaceRecordLeavesItToTheScan) {
    make_tree();
    ASSERT_EQ(add("T.MOX -r .").status, EXIT_DONE);
    std::string bytes = archive();
    const int64_t wanted = offset_of(bytes, "d1/deep/f3.txt");
    for (const ArchiveEntry& e : entries_of(bytes)) {
        if (e.offset != 0 && e.offset < wanted) bytes[static_cast<size_t>(e.method_pos())] = 0x33;
    }
    spit(work_ / "T.MOX", bytes);
    const std::string args = "extract --batch -C out T.MOX d1/deep/f3.txt";
    {
        const int fd = ::open((work_ / "T.MOX").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        const Outcome o = mox(args);
        ::close(fd);
        EXPECT_EQ(o.status, EXIT_FAILED) << o.out << o.err;
        EXPECT_NE(o.err.find("damaged at offset"), std::string::npos) << o.err;
    }
    struct stat st;
    ASSERT_EQ(::stat((work_ / "T.MOX").c_str(), &st), 0);
    const fs::path record =
        work_ / (".mox-replace-" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino));
    spit(record, "not a record\n");
    ::chmod(record.c_str(), 0644);
    const Outcome o = mox(args);
    EXPECT_EQ(o.status, EXIT_FAILED) << o.out << o.err;
    EXPECT_NE(o.err.find("replace record not used: "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("damaged at offset"), std::string::npos) << o.err;
    fs::remove(record);
    EXPECT_EQ(mox(args).status, EXIT_DONE);
}

// An archive whose early entries are damaged where a scan meets them: one
// path read through the index reads neither them nor any header but its
// own, and comes out whole; every entry wanted, or the scan, says the damage.
TEST_F(OnePathTree, TheIndexAloneIsReadWhenItTells) {
    make_tree();
    ASSERT_EQ(add("T.MOX -r .").status, EXIT_DONE);
    std::string bytes = archive();
    const int64_t wanted = offset_of(bytes, "d1/deep/f3.txt");
    // The method byte of every entry before it but the first, to one that is none.
    size_t damaged = 0;
    for (const ArchiveEntry& e : entries_of(bytes)) {
        if (e.offset == 0 || e.offset >= wanted) continue;
        bytes[static_cast<size_t>(e.method_pos())] = 0x33;
        ++damaged;
    }
    ASSERT_GT(damaged, 0u);
    spit(work_ / "T.MOX", bytes);
    Outcome o = mox("extract --batch -C out T.MOX d1/deep/f3.txt");
    EXPECT_EQ(o.status, EXIT_DONE) << o.out << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(slurp(work_ / "out/d1/deep/f3.txt"), prose(2000, 2));
    o = mox("compare T.MOX src d1/deep/f3.txt");
    EXPECT_EQ(o.status, EXIT_DONE) << o.out << o.err;
    // The scan of every header stops at the first damaged one.
    o = mox("extract --batch -C all T.MOX");
    EXPECT_EQ(o.status, EXIT_FAILED);
    EXPECT_NE(o.err.find("damaged at offset"), std::string::npos) << o.err;
}

// The reader itself: what it takes from an archive, and what it refuses.
TEST_F(OnePathTree, TheReaderTakesOnlyWhatChecksOut) {
    make_tree();
    ASSERT_EQ(add("T.MOX -r .").status, EXIT_DONE);
    const std::string bytes = archive();
    auto choose = [&](const std::string& data, const std::vector<std::string>& patterns,
                      ArchiveScan& scan, TreeView& tree) {
        spit(work_ / "R.MOX", data);
        const int fd = ::open((work_ / "R.MOX").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        const bool ok = choose_through_index(fd, patterns, scan, tree);
        ::close(fd);
        return ok;
    };
    ArchiveScan scan;
    TreeView tree;
    ASSERT_TRUE(choose(bytes, {"d1/deep", "d2/link"}, scan, tree));
    // The entry of d1/deep/f3.txt, then the index; the folder, the file and the link.
    ASSERT_EQ(scan.entries.size(), 2u);
    EXPECT_EQ(scan.entries[0].offset, offset_of(bytes, "d1/deep/f3.txt"));
    EXPECT_TRUE(is_tree_index_name(scan.entries[1].name));
    EXPECT_EQ(scan.how, ArchiveStop::end_mark);
    EXPECT_EQ(scan.stop, static_cast<int64_t>(bytes.size()) - 2);
    ASSERT_EQ(tree.records.size(), 3u);
    EXPECT_EQ(tree.records[0].path, "d1/deep");
    EXPECT_EQ(tree.records[1].path, "d1/deep/f3.txt");
    EXPECT_EQ(tree.records[2].path, "d2/link");
    ASSERT_NE(tree.record_of(scan.entries[0].offset), nullptr);
    EXPECT_EQ(tree.record_of(scan.entries[0].offset)->path, "d1/deep/f3.txt");
    EXPECT_TRUE(tree.sound);
    EXPECT_EQ(tree.offset, scan.entries[1].offset);

    // Whatever the tail points at must check out: every byte of the tail
    // and the end mark changed, and the archive cut anywhere in them.
    for (size_t k = 1; k <= TREE_TAIL_END + 2; ++k) {
        std::string changed = bytes;
        changed[bytes.size() - k] ^= 0x20;
        EXPECT_FALSE(choose(changed, {"d1"}, scan, tree)) << "byte " << k << " from the end";
        EXPECT_FALSE(choose(bytes.substr(0, bytes.size() - k), {"d1"}, scan, tree)) << k;
    }
    // The header of the chosen entry damaged: refused, not read past.
    std::string changed = bytes;
    changed[static_cast<size_t>(offset_of(bytes, "top.txt")) + 2] = 'X';
    EXPECT_FALSE(choose(changed, {"top.txt"}, scan, tree));
    EXPECT_TRUE(choose(changed, {"d1/f1.txt"}, scan, tree));
    // No patterns: the whole archive is for the scan.
    EXPECT_FALSE(choose(bytes, {}, scan, tree));
}

}  // namespace
}  // namespace mox::launch
