// Archive names for an add's files and the cut of a command into worker runs.
#include "launcher/names/run_plan.h"

#include <gtest/gtest.h>

#include "launcher/run/image.h"

namespace mox::launch {
namespace {

WalkedFile file(const std::string& dir, const std::string& name, int64_t size = 10) {
    WalkedFile f;
    f.dir = dir;
    f.name = name;
    f.size = size;
    return f;
}

ArchiveEntry live(const std::string& name, uint8_t method = METHOD_STORED) {
    ArchiveEntry e;
    e.name = name;
    e.method = method;
    return e;
}

std::vector<std::string> names_of(const std::vector<PlannedFile>& plan) {
    std::vector<std::string> out;
    for (const PlannedFile& p : plan) out.push_back(p.archive_name.empty() ? "-" : p.archive_name);
    return out;
}

TEST(RunPlan, NamesRefusedWithoutDosNames) {
    const std::vector<WalkedFile> files = {file("", "A.TXT"), file("docs", "My File.txt"),
                                           file("", "BIG.BIN", int64_t{1} << 31),
                                           file("src", "readme.txt")};
    std::vector<PlannedFile> plan = plan_names(files, {}, AddNaming{});
    EXPECT_EQ(names_of(plan), (std::vector<std::string>{"A.TXT", "-", "-", "readme.txt"}));
    EXPECT_EQ(plan[1].refusal, "not a DOS 8.3 name: it holds a blank (--dos-names gives it one)");
    EXPECT_EQ(plan[2].refusal, "2 GiB or more: the archive cannot hold it");
    EXPECT_FALSE(plan[3].renamed);
    EXPECT_TRUE(plan[0].refusal.empty());
    EXPECT_EQ(plan[0].refusal.str(), "");
    // A copy of the plan holds the refusals of its own.
    std::vector<PlannedFile> copy = plan;
    plan[2].refusal = std::string();
    EXPECT_TRUE(plan[2].refusal.empty());
    EXPECT_EQ(copy[2].refusal, "2 GiB or more: the archive cannot hold it");
    EXPECT_EQ(copy[1].refusal.str(), plan[1].refusal.str());
    EXPECT_NE(&copy[1].refusal.str(), &plan[1].refusal.str());
}

TEST(RunPlan, DosNamesClearOfTheArchiveAndTheRunAndReusedFromTheMap) {
    const std::vector<WalkedFile> files = {
        file("", "MY_FILE.TXT"),             // an 8.3 name of the run: kept, and taken
        file("", "README.md"),               // kept
        file("docs", "My File.txt"),         // its form is taken: ~1
        file("docs", "my file.txt"),         // ~2
        file("docs", "notes.markdown"),      // the archive holds NOTES.MAR: ~1
        file("docs", "readme.MD"),           // an 8.3 name the run has, case ignored: ~1
        file("docs/sub", "Ünïcode name.c"),  // one '_' per character
        file("src", "long name.text"),       // the map knew it as LONGNA~1.TEX
        file("src", "OTHER.TXT"),            // the map gives OTHER.TXT to another path
        file("src", "other.txt"),            // ... which is this one
    };
    AddNaming naming;
    naming.dos_names = true;
    naming.known = {{"LONGNA~1.TEX", "src/long name.text"}, {"OTHER.TXT", "src/other.txt"}};
    std::vector<PlannedFile> plan =
        plan_names(files, {live("NOTES.MAR"), live("LONGNA~1.TEX"), live("OTHER.TXT")}, naming);
    EXPECT_EQ(names_of(plan),
              (std::vector<std::string>{"MY_FILE.TXT", "README.md", "MY_FIL~1.TXT", "MY_FIL~2.TXT",
                                        "NOTES~1.MAR", "README~1.MD", "_N_CODE_.C", "LONGNA~1.TEX",
                                        "OTHER~1.TXT", "OTHER.TXT"}));
    EXPECT_FALSE(plan[0].renamed);
    EXPECT_TRUE(plan[2].renamed);
    EXPECT_TRUE(plan[5].renamed);
    EXPECT_TRUE(plan[7].reused);
    EXPECT_TRUE(plan[9].reused);
    EXPECT_FALSE(plan[8].reused);

    // Without --dos-names names that fit stay, clash or not: they meet the
    // archive's name policy.
    naming.dos_names = false;
    plan = plan_names(files, {live("OTHER.TXT")}, naming);
    EXPECT_EQ(plan[5].archive_name, "readme.MD");
    EXPECT_EQ(plan[8].archive_name, "OTHER.TXT");
}

// A map that gives one path two names: the file gets the later (by name),
// as the map's lines, read in turn, leave it.
TEST(RunPlan, OfTwoNamesTheMapGivesOnePathTheLater) {
    const std::vector<WalkedFile> files = {file("a", "long name.txt"), file("b", "long name.txt"),
                                           file("c", "long name.txt")};
    AddNaming naming;
    naming.dos_names = true;
    naming.known = {{"FIRST.TXT", "b/long name.txt"},
                    {"LATER.TXT", "b/long name.txt"},
                    {"ANOTHER.TXT", "a/long name.txt"}};
    const std::vector<PlannedFile> plan =
        plan_names(files, {live("FIRST.TXT"), live("LATER.TXT"), live("ANOTHER.TXT")}, naming);
    EXPECT_EQ(names_of(plan),
              (std::vector<std::string>{"ANOTHER.TXT", "LATER.TXT", "LONG_NAM.TXT"}));
    EXPECT_TRUE(plan[0].reused);
    EXPECT_TRUE(plan[1].reused);
    EXPECT_FALSE(plan[2].reused);
}

TEST(RunPlan, AddRunsPerDirectoryCutAtTheLimit) {
    std::vector<WalkedFile> files;
    for (int i = 0; i < 5; ++i) files.push_back(file("", "F" + std::to_string(i)));
    files.push_back(file("a", "X.TXT"));
    files.push_back(file("b", "long name"));
    files.push_back(file("b", "B.TXT"));
    files.push_back(file("c", "bad name"));  // refused: no run for c
    AddNaming naming;
    std::vector<PlannedFile> plan = plan_names(files, {}, naming);
    naming.dos_names = true;
    std::vector<PlannedFile> renamed = plan_names(files, {}, naming);
    struct Case {
        const std::vector<PlannedFile>* plan;
        size_t limit;
        std::vector<std::string> runs;  // "dir:count", a '+' when staged
    };
    const Case cases[] = {
        {&plan, 2, {":2", ":2", ":1", "a:1", "b:1"}},
        {&plan, 32767, {":5", "a:1", "b:1"}},
        {&renamed, 32767, {":5", "a:1", "b:2+", "c:1+"}},
        {&renamed, 1, {":1", ":1", ":1", ":1", ":1", "a:1", "b:1+", "b:1+", "c:1+"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (const AddRun& r : plan_add_runs(*c.plan, c.limit)) {
            got.push_back(r.dir + ":" + std::to_string(r.files.size()) + (r.staged ? "+" : ""));
            for (size_t i : r.files) EXPECT_EQ((*c.plan)[i].file.dir, r.dir);
        }
        EXPECT_EQ(got, c.runs) << c.limit;
    }
}

TEST(RunPlan, EntriesARunCanMeet) {
    const std::vector<ArchiveEntry> entries = {live("A.TXT"), live("B.TXT", METHOD_REMOVED),
                                               live("a.txt"), live("B.TXT"),
                                               live("A.TXT"), live("C.TXT")};
    EXPECT_EQ(entries_met(entries, {"A.TXT", "B.TXT"}), (std::vector<size_t>{0, 3}));
    EXPECT_EQ(entries_met(entries, {"A.TXT", "B.TXT", "C.TXT"}, 2), (std::vector<size_t>{0, 3}));
    EXPECT_EQ(entries_met(entries, {"C.TXT", "a.txt"}), (std::vector<size_t>{2, 5}));
    EXPECT_EQ(entries_met(entries, {"D.TXT"}), std::vector<size_t>{});
    const NameIndex index = index_by_name(entries);
    for (const std::vector<std::string>& names : {std::vector<std::string>{"A.TXT", "B.TXT"},
                                                  {"B.TXT", "A.TXT", "A.TXT"},
                                                  {"D.TXT"},
                                                  {"a.txt", "C.TXT"}}) {
        EXPECT_EQ(entries_met(entries, index, names), entries_met(entries, names));
        EXPECT_EQ(entries_met(entries, index, names, 1), entries_met(entries, names, 1));
    }
}

TEST(RunPlan, TheNameIndexFindsTheFirstLiveEntryAsItGrows) {
    // Names coming again, some entries removed, entries added one by one
    // past several growths of the index: each name's first live entry is
    // the one a walk through the entries finds.
    std::vector<ArchiveEntry> entries;
    NameIndex index;
    auto check = [&](const std::string& name) {
        size_t want = SIZE_MAX;
        for (size_t i = 0; i < entries.size() && want == SIZE_MAX; ++i) {
            if (entries[i].name == name && !entries[i].removed()) want = i;
        }
        EXPECT_EQ(index.first_live(entries, name), want) << name << " of " << entries.size();
    };
    check("A.TXT");  // nothing indexed yet
    for (size_t i = 0; i < 300; ++i) {
        const std::string name = "F" + std::to_string(i % 97) + ".TXT";
        index.add(entries, name, entries.size());
        entries.push_back(live(name, i % 5 == 0 ? METHOD_REMOVED : METHOD_STORED));
        if (i % 7 == 0) entries[i / 2].method = METHOD_REMOVED;  // a run marked one removed
    }
    EXPECT_EQ(index.size(), 300u);
    for (size_t k = 0; k < 100; ++k) check("F" + std::to_string(k) + ".TXT");
    check("f1.txt");  // names compare byte for byte
    const NameIndex built = index_by_name(entries);
    for (size_t k = 0; k < 100; ++k) {
        const std::string name = "F" + std::to_string(k) + ".TXT";
        EXPECT_EQ(built.first_live(entries, name), index.first_live(entries, name)) << name;
    }
}

TEST(RunPlan, RunsFitBelowTheVideoBuffers) {
    // A list of 32,767 entries and its offsets take 589,840 bytes: more than
    // the 524,288 between the records' start and the end of conventional
    // memory.
    const size_t limit = extract_run_limit(5);
    EXPECT_LT(limit, static_cast<size_t>(SEL_COUNT_MAX));
    EXPECT_TRUE(records_fit(0, limit, 5));
    EXPECT_FALSE(records_fit(0, limit + 1, 5));
    EXPECT_GT(extract_run_limit(5), extract_run_limit(4000));
    EXPECT_TRUE(records_fit(SEL_COUNT_MAX, 0, 127));  // a full add list alone fits
    EXPECT_FALSE(records_fit(SEL_COUNT_MAX, 4000, 127));

    // Lists that do not fit are never laid out (over the video buffers, or
    // through far pointers that wrap to address 0).
    std::vector<uint8_t> image(MEM_SIZE);
    RunSpec spec;
    spec.dir_list.assign(SEL_COUNT_MAX, sel_item("A.TXT", SEL_SELECTED));
    spec.archive_list.assign(4000, sel_item("A.TXT", 0));
    spec.offsets.assign(4000, 1);
    EXPECT_THROW(lay_out_image(image.data(), spec), std::length_error);
    spec.archive_list.resize(10);
    spec.offsets.resize(10);
    const Layout l = lay_out_image(image.data(), spec);
    EXPECT_LE(l.routine, RECORDS_END);
}

TEST(RunPlan, ExtractRunsInArchiveOrder) {
    const std::vector<ArchiveEntry> entries = {live("A"), live("B"), live("A"), live("C"),
                                               live("D")};
    struct Case {
        std::vector<size_t> chosen;
        bool distinct;
        size_t limit;
        std::vector<std::vector<size_t>> runs;
    };
    const Case cases[] = {
        {{0, 1, 2, 3, 4}, false, 32767, {{0, 1, 2, 3, 4}}},
        {{0, 1, 2, 3, 4}, false, 2, {{0, 1}, {2, 3}, {4}}},
        {{0, 1, 2, 3, 4}, true, 32767, {{0, 1}, {2, 3, 4}}},
        {{1, 3}, true, 1, {{1}, {3}}},
        {{}, false, 5, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plan_extract_runs(entries, c.chosen, c.distinct, c.limit), c.runs)
            << c.distinct << c.limit;
    }
}

}  // namespace
}  // namespace mox::launch
