// 100,000 files through one archive: more than three times what one worker
// run's list holds. Added (a third of them under names that are no 8.3
// names), listed, tested, extracted through the name map and compared, each
// whole. Label long: about half a minute.
#include <gtest/gtest.h>

#include <set>

#include "launcher/cli/status.h"
#include "tests/launcher/mox_process.h"

namespace mox::launch {
namespace {

// Runs the mox command on trees of many thousand files and holds its results against what was
// written to disk. In the first test add builds the archive and big.map, and list, test, extract
// and compare then use them, so the order of the runs matters. The map `files`, from name to
// content, is the reference for the extracted tree. The second test adds the same names twice and
// checks that the later entries alone stay live.
TEST(ManyFiles, AHundredThousandFilesAddedListedExtractedAndComparedWhole) {
    constexpr int count = 100000;
    Scratch scratch("many");
    const fs::path root = scratch.root();
    const fs::path src = root / "src";
    fs::create_directory(src);
    std::map<std::string, std::string> files;
    for (int i = 0; i < count; ++i) {
        char name[40];
        // Every third file, from 0 to 99999, gets a name with spaces and a four-letter extension.
        // Such a name comes back only through big.map. The longest, "file number 99999.text", has
        // 22 characters and fits the buffer.
        if (i % 3 == 0) {
            std::snprintf(name, sizeof name, "file number %d.text", i);
        } else {
            std::snprintf(name, sizeof name, "F%06d", i);
        }
        std::string body = "file " + std::to_string(i) + "\n";
        // Zero to four leading dots vary the length as well as the text: file 7 holds "..file 7"
        // and a newline, 9 bytes.
        body = std::string(static_cast<size_t>(i % 5), '.') + body;
        std::FILE* f = std::fopen((src / name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(body.data(), 1, body.size(), f);
        std::fclose(f);
        files[name] = body;
    }
    // Captured by reference, so each run gets a log path of its own: log0, log1 and so on.
    int logs = 0;
    auto mox = [&](const std::vector<std::string>& args) {
        return run_mox(root, args, root / ("log" + std::to_string(logs++)));
    };

    Outcome o = mox({"add", "-q", "--dos-names", "--map", "big.map", "BIG.MOX", "src"});
    ASSERT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_EQ(o.out, std::to_string(count) + " files added\n");
    const ArchiveScan scan = scan_archive_bytes(bytes_of(root / "BIG.MOX"));
    EXPECT_TRUE(scan.intact());
    std::set<std::string> names;
    // A set drops duplicates: if two long names had been given the same DOS name, its size would
    // fall below 100,000.
    for (const ArchiveEntry& e : scan.live()) names.insert(e.name);
    EXPECT_EQ(names.size(), static_cast<size_t>(count)) << "every file has a name of its own";

    o = mox({"list", "BIG.MOX"});
    ASSERT_EQ(o.status, EXIT_DONE) << o.err;
    // The newline in front ties the number to the start of a line, so a larger count that ends in
    // the same digits does not match.
    EXPECT_NE(o.out.find("\n" + std::to_string(count) + " files "), std::string::npos);
    o = mox({"test", "BIG.MOX"});
    ASSERT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_NE(o.out.find(std::to_string(count) + " entries tested, all sound"), std::string::npos);

    o = mox({"extract", "-q", "--map", "big.map", "-C", "out", "BIG.MOX"});
    ASSERT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_EQ(o.out, std::to_string(count) + " files extracted, 0 skipped\n");
    size_t seen = 0;
    for (const auto& e : fs::directory_iterator(root / "out" / "src")) {
        const std::string name = e.path().filename();
        auto it = files.find(name);
        // Directory order is unspecified, hence the lookup by name. The assertion ends the test
        // before an end iterator could be dereferenced.
        ASSERT_NE(it, files.end()) << name;
        EXPECT_EQ(slurp(e.path()), it->second) << name;
        ++seen;
    }
    // The loop shows that each extracted file is a known one; the equal count shows that none is
    // absent.
    EXPECT_EQ(seen, files.size());

    o = mox({"compare", "--all", "--map", "big.map", "BIG.MOX", "out"});
    EXPECT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_NE(o.out.find(std::to_string(count) + " entries compared: " + std::to_string(count) +
                         " same, 0 differ, 0 missing on disk, 0 files not in the archive\n"),
              std::string::npos);
}

TEST(ManyFiles, ReplacingEveryEntryOfAFullListTakesRunsThatFitInMemory) {
    // 20,000 files that each meet an entry: both lists and the offsets
    // table would pass the end of conventional memory in one run.
    constexpr int count = 20000;
    Scratch scratch("replace");
    const fs::path root = scratch.root();
    fs::create_directory(root / "src");
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "R%05d.TXT", i);
        spit(root / "src" / name, "first " + std::to_string(i));
    }
    int logs = 0;
    auto mox = [&](const std::vector<std::string>& args) {
        return run_mox(root, args, root / ("log" + std::to_string(logs++)));
    };
    ASSERT_EQ(mox({"add", "-q", "T.MOX", "src"}).status, EXIT_DONE);
    // Same names, new text: "first 7" becomes "second 7", so in the second add each file meets an
    // entry.
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "R%05d.TXT", i);
        spit(root / "src" / name, "second " + std::to_string(i));
    }
    Outcome o = mox({"add", "-q", "--existing=replace", "T.MOX", "src"});
    ASSERT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_EQ(o.out, "20000 files added, 20000 old entries removed\n");
    const ArchiveScan scan = scan_archive_bytes(bytes_of(root / "T.MOX"));
    EXPECT_TRUE(scan.intact());
    // Replaced entries stay in the scan: 40,000 in all, of which live() gives 20,000.
    EXPECT_EQ(scan.entries.size(), 2u * count);
    const std::vector<ArchiveEntry> live = scan.live();
    ASSERT_EQ(live.size(), static_cast<size_t>(count));
    // The first add made entries 0 to 19999, so entries[20000] is the first of the second add. A
    // live entry in front of its offset would be an old one.
    for (const ArchiveEntry& e : live) EXPECT_GE(e.offset, scan.entries[count].offset) << e.name;
    // The src directory holds the second texts by now, so an old entry still live would differ.
    o = mox({"compare", "T.MOX", "src"});
    EXPECT_EQ(o.status, EXIT_DONE) << o.out.substr(0, 400);
}

}  // namespace
}  // namespace mox::launch
