// A damaged entry never takes the place of a sound file: extract writes each
// file under its partial name and gives it its name only when the entry came
// out whole, at its recorded length. The entries after a failed one are
// extracted all the same, and the run says which failed, why, and where
// their bytes were kept.
#include <gtest/gtest.h>

#include <map>

#include "launcher/cli/status.h"
#include "tests/launcher/cli_fixture.h"

namespace mox::launch {
namespace {

class SoundExtract : public Cli {
   protected:
    // Seven files added; then B.TXT's squeezed body is damaged early, D.TXT's
    // header records 42 bytes fewer than its body decodes to, and F.TXT's 42
    // more.
    void SetUp() override {
        Cli::SetUp();
        const char* names[] = {"A.TXT", "B.TXT", "C.TXT", "D.TXT", "E.TXT", "F.TXT", "G.TXT"};
        for (unsigned i = 0; i < 7; ++i) {
            content_[names[i]] = prose(i == 3 ? 400042 : 3000 + 1000 * i, 50 + i);
            spit(work_ / names[i], content_[names[i]]);
        }
        ASSERT_EQ(mox("add T.ARK").status, 0);
        for (const char* name : names) fs::remove(work_ / name);
        std::vector<uint8_t> a = bytes_of(work_ / "T.ARK");
        const ArchiveScan s = scan_archive_bytes(a);
        ASSERT_EQ(s.entries.size(), 7u);
        for (const ArchiveEntry& e : s.entries) {
            ASSERT_EQ(e.method, METHOD_SQUEEZED) << e.name;
            if (e.name == "B.TXT") {
                for (int k = 0; k < 8; ++k) a[static_cast<size_t>(e.body_pos() + 10 + k)] = 0xFF;
            }
            if (e.name == "D.TXT" || e.name == "F.TXT") {
                ArchiveEntry changed = e;
                changed.unpacked_size += e.name == "D.TXT" ? -42 : 42;
                const std::vector<uint8_t> head = encode_entry(changed, {});
                std::copy(head.begin(), head.end(), a.begin() + e.offset);
            }
        }
        spit(work_ / "T.ARK", std::string(a.begin(), a.end()));
        fs::create_directory(work_ / "OUT");
    }

    std::map<std::string, std::string> content_;
};

// Onto sound files of the damaged entries' names, and into an empty folder;
// plain, and through a map (the stage).
TEST_F(SoundExtract, DamagedEntriesLeaveSoundFilesAndTheRestIsExtracted) {
    struct Mode {
        const char* title;
        bool existing;
        const char* extra;
    };
    const Mode modes[] = {
        {"onto sound files", true, ""},
        {"into an empty folder", false, ""},
        {"through a map, onto sound files", true, " --map=../MAP"},
    };
    spit(root_ / "MAP", "A.TXT\tdocs/A.TXT\n");
    const std::map<std::string, size_t> fragment = {
        {"B.TXT", 0}, {"D.TXT", 400042}, {"F.TXT", content_["F.TXT"].size()}};
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.title);
        fs::remove_all(work_ / "OUT");
        fs::create_directory(work_ / "OUT");
        for (const auto& [name, size] : fragment) {
            if (m.existing) spit(work_ / "OUT" / name, "the sound " + name);
        }
        Outcome o = mox(std::string("extract --existing=replace -C OUT T.ARK") + m.extra);
        EXPECT_EQ(o.status, EXIT_FAILED) << o.err;
        // The sound files are as they were; nothing stands under the names
        // of the damaged entries otherwise.
        for (const auto& [name, size] : fragment) {
            if (m.existing) {
                EXPECT_EQ(slurp(work_ / "OUT" / name), "the sound " + name) << name;
            } else {
                EXPECT_FALSE(fs::exists(work_ / "OUT" / name)) << name;
            }
        }
        // Every entry after each damaged one is extracted.
        for (const char* name : {"C.TXT", "E.TXT", "G.TXT"}) {
            EXPECT_EQ(slurp(work_ / "OUT" / name), content_[name]) << name;
        }
        EXPECT_EQ(slurp(work_ / "OUT" / (*m.extra ? "docs/A.TXT" : "A.TXT")), content_["A.TXT"]);
        // What the damaged ones decoded to is kept beside, and said.
        const std::string b = slurp(work_ / "OUT" / "B.TXT.mox-fragment");
        EXPECT_LT(b.size(), content_["B.TXT"].size());
        EXPECT_EQ(b, content_["B.TXT"].substr(0, b.size()));
        EXPECT_EQ(slurp(work_ / "OUT" / "D.TXT.mox-fragment"), content_["D.TXT"]);
        EXPECT_EQ(slurp(work_ / "OUT" / "F.TXT.mox-fragment"), content_["F.TXT"]);
        const std::string expected =
            "mox: extract: B.TXT: not extracted: its squeezed body is corrupt (" +
            std::to_string(b.size()) + " of " + std::to_string(content_["B.TXT"].size()) +
            " bytes decoded); its " + std::to_string(b.size()) +
            " bytes are kept in OUT/B.TXT.mox-fragment (worker status 255)\n"
            "mox: extract: D.TXT: not extracted: the file holds 400042 bytes, the entry 400000; "
            "its 400042 bytes are kept in OUT/D.TXT.mox-fragment\n"
            "mox: extract: F.TXT: not extracted: the file holds " +
            std::to_string(content_["F.TXT"].size()) + " bytes, the entry " +
            std::to_string(content_["F.TXT"].size() + 42) + "; its " +
            std::to_string(content_["F.TXT"].size()) +
            " bytes are kept in OUT/F.TXT.mox-fragment\n";
        EXPECT_EQ(o.err, expected);
        for (const char* name : {"B.TXT", "D.TXT", "F.TXT"}) {
            EXPECT_NE(o.out.find(std::string("not extracted ") + name + " (incomplete)"),
                      std::string::npos)
                << o.out;
        }
        // No partial file or stage is left.
        for (const auto& f : fs::recursive_directory_iterator(work_ / "OUT")) {
            EXPECT_NE(f.path().filename().string().rfind(".mox-", 0), 0u) << f.path();
        }
    }
}

// A fragment never goes over a file: a name that is taken leaves the bytes
// removed, and said.
TEST_F(SoundExtract, AFragmentNeverTakesAFilesPlace) {
    spit(work_ / "OUT" / "D.TXT.mox-fragment", "mine");
    Outcome o = mox("extract -C OUT T.ARK D.TXT");
    EXPECT_EQ(o.status, EXIT_FAILED);
    EXPECT_EQ(o.err,
              "mox: extract: D.TXT: not extracted: the file holds 400042 bytes, the entry 400000; "
              "its 400042 bytes are removed (OUT/D.TXT.mox-fragment is taken)\n");
    EXPECT_EQ(slurp(work_ / "OUT" / "D.TXT.mox-fragment"), "mine");
    EXPECT_FALSE(fs::exists(work_ / "OUT" / "D.TXT"));
}

// With --move only the entries whose files are whole on disk are marked
// removed; the damaged ones stay live.
TEST_F(SoundExtract, MoveKeepsTheDamagedEntries) {
    Outcome o = mox("extract --move -C OUT T.ARK");
    EXPECT_EQ(o.status, EXIT_FAILED) << o.err;
    const ArchiveScan s = scan_archive_bytes(bytes_of(work_ / "T.ARK"));
    for (const ArchiveEntry& e : s.entries) {
        if (e.removed()) {
            EXPECT_EQ(slurp(work_ / "OUT" / e.name), content_[e.name]) << e.name;
        } else {
            EXPECT_FALSE(fs::exists(work_ / "OUT" / e.name) &&
                         slurp(work_ / "OUT" / e.name) == content_[e.name])
                << e.name << " is whole on disk and still live";
        }
    }
    for (const char* name : {"B.TXT", "D.TXT", "F.TXT"}) {
        EXPECT_FALSE(fs::exists(work_ / "OUT" / name)) << name;
    }
}

}  // namespace
}  // namespace mox::launch
