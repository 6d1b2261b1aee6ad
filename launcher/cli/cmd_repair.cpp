// mox repair: a torn tail cut back in place, or, with --salvage OUT, every
// complete entry of a damaged archive copied into a new one.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include "launcher/archive/durable.h"
#include "launcher/archive/replace_record.h"
#include "launcher/archive/tree_index.h"
#include "launcher/cli/commands.h"
#include "launcher/cli/job.h"
#include "launcher/cli/session.h"
#include "launcher/cli/status.h"
#include "launcher/view/json_report.h"
#include "launcher/view/output.h"
#include "launcher/view/report.h"
#include "launcher/view/tree_listing.h"

namespace mox::launch {

namespace {

// Copies [from, from + size) of `in` to the end of `out`; false with errno set.
bool copy_bytes(int in, int out, int64_t from, int64_t size) {
    // A range is copied in pieces of at most 1 MiB (1,048,576 bytes), so memory use stays flat
    // however large the entry is. 2,500,000 bytes, for example, go through as two full pieces and
    // one of 402,848.
    std::vector<uint8_t> buf(1 << 20);
    while (size > 0) {
        const size_t chunk = static_cast<size_t>(std::min<int64_t>(size, buf.size()));
        // pread takes its position from `from` and leaves the descriptor's own offset alone, so
        // only `from` and `size` track progress here. Both move on by what was really read, which
        // may be less than asked.
        const ssize_t got = ::pread(in, buf.data(), chunk, static_cast<off_t>(from));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0) errno = EIO;  // the archive shrank meanwhile
            return false;
        }
        // write may accept fewer bytes than offered, so the rest of the piece is offered again
        // until all of it is out; reading on sooner would leave a gap in the copy.
        for (ssize_t done = 0; done < got;) {
            const ssize_t n = ::write(out, buf.data() + done, static_cast<size_t>(got - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += n;
        }
        from += got;
        size -= got;
    }
    return true;
}

// Offset -> the method an entry had before a stopped replace marked it
// removed: those entries go into the new archive live, as the next writer
// would give them back.
using GivenBack = std::map<int64_t, uint8_t>;

// True for a removed entry that the salvage leaves out: one no stopped
// replace gives back.
bool left_out(const ArchiveEntry& e, const GivenBack& given_back) {
    return e.removed() && given_back.count(e.offset) == 0;
}

// The method the entry has in the new archive.
uint8_t salvaged_method(const ArchiveEntry& e, const GivenBack& given_back) {
    auto back = given_back.find(e.offset);
    return back == given_back.end() ? e.method : back->second;
}

// The fields of the JSON report of a salvage: the new archive, each entry
// kept in it, each run of bytes dropped.
void report_salvage(const RepairArgs& args, const SalvagePlan& plan, const GivenBack& given_back,
                    int kept, int removed) {
    std::string entries = "[";
    for (const ArchiveEntry& e : plan.entries) {
        if (left_out(e, given_back)) continue;
        entries +=
            std::string(entries.size() == 1 ? "" : ",") + "\n  {\"name\": " + json_string(e.name) +
            ", \"offset\": " + std::to_string(e.offset) +
            ", \"method\": " + json_string(method_name(salvaged_method(e, given_back))) +
            ", \"unpacked_size\": " + std::to_string(e.unpacked_size) +
            ", \"given_back\": " + (given_back.count(e.offset) == 0 ? "false" : "true") + "}";
    }
    std::string dropped = "[";
    int64_t dropped_bytes = 0;
    for (const DroppedBytes& d : plan.dropped) {
        dropped += std::string(dropped.size() == 1 ? "" : ", ") +
                   "{\"from\": " + std::to_string(d.from) +
                   ", \"to\": " + std::to_string(d.to - 1) +
                   ", \"bytes\": " + std::to_string(d.to - d.from) +
                   ", \"name\": " + (d.name.empty() ? "null" : json_string(d.name)) +
                   ", \"why\": " + json_path(d.what) + "}";
        dropped_bytes += d.to - d.from;
    }
    report_field("salvage", json_path(args.salvage));
    report_field("kept", std::to_string(kept));
    report_field("entries", entries + "]");
    report_field("dropped", dropped + "]");
    report_field("dropped_bytes", std::to_string(dropped_bytes));
    report_field("removed_left_out", std::to_string(removed));
}

// The lines of a salvage: each entry kept, each run of bytes dropped, then
// the totals.
void print_salvage(const RepairArgs& args, const SalvagePlan& plan, const GivenBack& given_back,
                   int kept, int removed) {
    int64_t dropped = 0;
    for (const ArchiveEntry& e : plan.entries) {
        // -q: the bytes dropped and the totals alone.
        if (left_out(e, given_back) || output_choice().verbosity == Verbosity::quiet) continue;
        std::printf("kept %s (offset %lld, %s, %d bytes%s)\n", shown_name(e.name).c_str(),
                    static_cast<long long>(e.offset),
                    method_name(salvaged_method(e, given_back)).c_str(), e.unpacked_size,
                    given_back.count(e.offset) == 0
                        ? ""
                        : "; given back: the add that replaced it was stopped");
    }
    for (const DroppedBytes& d : plan.dropped) {
        std::printf("dropped offsets %lld to %lld (%lld bytes): %s\n",
                    static_cast<long long>(d.from), static_cast<long long>(d.to - 1),
                    static_cast<long long>(d.to - d.from),
                    (d.name.empty() ? d.what : shown_name(d.name) + ": " + d.what).c_str());
        dropped += d.to - d.from;
    }
    std::printf("%s: %d %s kept, %lld bytes dropped", shown_path(args.salvage).c_str(), kept,
                kept == 1 ? "entry" : "entries", static_cast<long long>(dropped));
    if (removed > 0) {
        std::printf(", %d removed %s left out", removed, removed == 1 ? "entry" : "entries");
    }
    std::printf("; %s is unchanged\n", shown_path(args.archive).c_str());
}

// The entries of the plan that a stopped replace gives back (the archive
// itself and its replace record stay as they are); a problem with the record
// is said.
GivenBack given_back_by_replace(const RepairArgs& args, const OpenArchive& arc,
                                const SalvagePlan& plan) {
    GivenBack given_back;
    std::string problem;
    for (const ArchiveEntry& e :
         replace_record_gives_back(args.archive, arc.fd, plan.entries, &problem)) {
        given_back[e.offset] = e.method;
    }
    if (!problem.empty()) say(problem);
    return given_back;
}

// What the copy into the new archive made.
struct Salvaged {
    std::unordered_map<int64_t, int64_t> moved;  // an entry's offset -> its offset there
    std::vector<ArchiveEntry> written;           // the new archive's entries, at their offsets
    int kept = 0, removed = 0;
};

// Copies each entry the salvage keeps, in order, to the end of `out`: a
// given-back entry with its old method, and not the old tree index (a sound
// one is written anew after them). False, errno set, when a read or a write
// fails.
bool copy_kept(const OpenArchive& arc, const SalvagePlan& plan, const GivenBack& given_back,
               const TreeView& tree, int out, Salvaged& s) {
    for (const ArchiveEntry& e : plan.entries) {
        if (left_out(e, given_back)) {
            ++s.removed;
            continue;
        }
        if (tree.sound && !e.removed() && is_tree_index_name(e.name)) continue;
        const off_t at = ::lseek(out, 0, SEEK_END);
        s.moved[e.offset] = static_cast<int64_t>(at);
        if (at < 0 || !copy_bytes(arc.fd, out, e.offset, e.end() - e.offset)) return false;
        ArchiveEntry live = e;
        live.offset = static_cast<int64_t>(at);
        live.method = salvaged_method(e, given_back);
        if (given_back.count(e.offset) != 0 && !restore_method(out, live)) return false;
        s.written.push_back(live);
        ++s.kept;
    }
    return true;
}

// Ends the new archive: the tree index last (with a sound one in the old,
// its records at the kept entries' new offsets, dated as the old), the end
// mark, then `out` committed. False, errno set, when a write fails.
bool finish_salvage(const SalvagePlan& plan, const TreeView& tree, const Salvaged& s,
                    NewFile& out) {
    off_t end = ::lseek(out.fd(), 0, SEEK_END);
    if (tree.sound && end >= 0) {
        const ArchiveEntry* was = nullptr;
        for (const ArchiveEntry& e : plan.entries) {
            if (e.offset == tree.offset) was = &e;
        }
        const std::vector<uint8_t> index =
            tree_index_entry(moved_records(tree, s.moved), was->date, was->time,
                             static_cast<int64_t>(end), s.written);
        if (::pwrite(out.fd(), index.data(), index.size(), end) !=
            static_cast<ssize_t>(index.size())) {
            return false;
        }
        end += static_cast<off_t>(index.size());
    }
    return end >= 0 && write_end_mark(out.fd(), end) && out.commit();
}

// --salvage OUT: every complete entry of the archive copied into the new
// file OUT, which must not exist. EXIT_DONE, or EXIT_FAILED (said).
int salvage(const RepairArgs& args, const OpenArchive& arc) {
    struct stat st;
    if (::stat(args.salvage.c_str(), &st) == 0) {
        say(shown_path(args.salvage), "exists already; the salvage goes into a new file");
        return EXIT_FAILED;
    }
    const SalvagePlan plan = plan_salvage(arc.fd);
    NewFile out;
    if (!out.open(args.salvage)) {
        say(shown_path(args.salvage), std::string("cannot create: ") + std::strerror(errno));
        return EXIT_FAILED;
    }
    const GivenBack given_back = given_back_by_replace(args, arc, plan);
    ArchiveScan found;
    found.entries = plan.entries;
    const TreeView tree = read_tree_view(arc.fd, found);
    if (tree.present && !tree.sound) say_unsound_index(args.archive, tree);
    Salvaged s;
    if (!copy_kept(arc, plan, given_back, tree, out.fd(), s) ||
        !finish_salvage(plan, tree, s, out)) {
        say(shown_path(args.salvage), std::string("cannot write: ") + std::strerror(errno));
        return EXIT_FAILED;
    }
    if (output_choice().json) {
        report_salvage(args, plan, given_back, s.kept, s.removed);
    } else {
        print_salvage(args, plan, given_back, s.kept, s.removed);
    }
    return EXIT_DONE;
}

// With --salvage the copy is the whole job; else an intact archive needs
// nothing and damage cannot be cut back in place.
int check_repair(Job& job) {
    const RepairArgs& args = *static_cast<const RepairArgs*>(job.args);
    if (!args.salvage.empty()) return salvage(args, job.arc);
    const ArchiveScan& s = job.arc.scan;
    if (s.intact()) {
        if (output_choice().json) {
            report_field("cut", "null");
            report_field("kept", std::to_string(s.entries.size()));
            return EXIT_DONE;
        }
        std::printf("%s: %zu %s, no torn tail and no damage: nothing to repair\n",
                    shown_path(args.archive).c_str(), s.entries.size(),
                    s.entries.size() == 1 ? "entry" : "entries");
        return EXIT_DONE;
    }
    if (s.damaged()) {
        say(damage_text(args.archive, s) + "; nothing changed" +
            (s.foreign ? ""
                       : " (mox repair --salvage OUT copies every complete entry into a new "
                         "archive)"));
        return EXIT_FAILED;
    }
    return JOB_FINISH;
}

// The torn tail cut back in place and synced.
int finish_repair(Job& job) {
    const std::string& archive = job.archive;
    const ArchiveScan& s = job.arc.scan;
    if (!repair_tail(job.arc.fd, s) || !sync_file(job.arc.fd)) {
        say(shown_path(archive), std::string("cannot cut the torn tail: ") + std::strerror(errno));
        return EXIT_FAILED;
    }
    if (output_choice().json) {
        report_field("cut", "{\"offset\": " + std::to_string(s.stop) + ", \"name\": " +
                                (s.stop_name.empty() ? "null" : json_string(s.stop_name)) +
                                ", \"bytes\": " + std::to_string(s.file_size - s.stop) +
                                ", \"problem\": " + json_string(s.problem) + "}");
        report_field("kept", std::to_string(s.entries.size()));
        return EXIT_DONE;
    }
    std::printf("removed the torn tail at offset %lld (%s%lld bytes: %s)\n",
                static_cast<long long>(s.stop),
                s.stop_name.empty() ? "" : (shown_name(s.stop_name) + ", ").c_str(),
                static_cast<long long>(s.file_size - s.stop), s.problem.c_str());
    std::printf("%s: %zu %s kept\n", shown_path(archive).c_str(), s.entries.size(),
                s.entries.size() == 1 ? "entry" : "entries");
    return EXIT_DONE;
}

}  // namespace

int cmd_repair(const RepairArgs& args) {
    static const JobSteps steps{check_repair, nullptr, nullptr, finish_repair};
    Job job;
    job.archive = args.archive;
    job.no_wait = args.no_wait;
    // A salvage leaves the archive as it is, record and all.
    job.give_back = args.salvage.empty();
    job.args = &args;
    return run_job(steps, job);
}

}  // namespace mox::launch
