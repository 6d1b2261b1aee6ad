// mox extract: the archive's live entries are selected here, the extract
// worker writes them out, and the report tells written files from the rest.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "launcher/archive/compact.h"
#include "launcher/archive/durable.h"
#include "launcher/archive/partial_files.h"
#include "launcher/cli/commands.h"
#include "launcher/cli/session.h"
#include "launcher/cli/status.h"
#include "launcher/names/batch.h"
#include "launcher/names/dos_names.h"
#include "launcher/names/select.h"
#include "launcher/names/stage.h"
#include "launcher/run/failure.h"
#include "launcher/view/output.h"
#include "launcher/view/plain.h"
#include "launcher/view/report.h"

namespace mox::launch {

namespace {

// What a file of the output directory looked like before the run.
struct FileMark {
    bool present = false;
    ino_t ino = 0;
    struct timespec ctime {};
    int64_t size = 0;
};

FileMark mark_of(const std::string& path) {
    FileMark m;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        m.present = true;
        m.ino = st.st_ino;
        m.ctime = st.st_ctim;
        m.size = st.st_size;
    }
    return m;
}

bool touched(const FileMark& before, const FileMark& now) {
    if (!now.present) return false;
    if (!before.present) return true;
    return now.ino != before.ino || now.ctime.tv_sec != before.ctime.tv_sec ||
           now.ctime.tv_nsec != before.ctime.tv_nsec;
}

// What the run did with one selected entry.
struct EntryState {
    bool candidate = false;  // to be written: not encrypted, not skipped
    bool touched = false;    // its file was written in this run
    bool complete = false;   // ... whole, and nothing failed on it
    int64_t size = 0;        // its file's size after the run
};

// Says why the run stopped when the worker ended with 255, what is wrong
// with files written but not whole, and each failed call the worker carried
// on after. The walk goes in list order and stops at the entry that failed:
// the first entry to be written that is not whole. True when anything
// failed.
bool say_extract_failures(const ViewedRun& run, const std::string& archive,
                          const std::vector<ArchiveEntry>& entries,
                          const std::vector<EntryState>& states) {
    const std::string arc = shown_path(archive);
    const int status = run.result.status;
    const std::optional<ReportFailure> cause =
        stopping_failure(run.first_failure, run.last_failure);
    const bool cause_stops = cause && !ignored_by_worker(cause->op);
    int stopped_at = -1;  // index of the entry the walk stopped at
    for (size_t i = 0; i < entries.size(); ++i) {
        if (states[i].candidate && !states[i].complete) {
            stopped_at = static_cast<int>(i);
            break;
        }
    }
    bool said = false;
    if (status == 255) {
        std::string subject;
        std::string what;
        const ArchiveEntry* e = nullptr;
        if (stopped_at >= 0) e = &entries[static_cast<size_t>(stopped_at)];
        if (run.answered_abort) {
            subject = shown_name(run.abort_name.empty() && e ? e->name : run.abort_name);
            what = "not extracted: the file exists, and the answer was abort";
        } else if (cause_stops && !on_archive(*cause) && !cause->name.empty()) {
            subject = shown_name(cause->name);
            what = call_failure_text(RunKind::extract, *cause, arc);
        } else if (e == nullptr) {
            // Every file is whole: the removal marks of --move failed.
            subject = arc;
            what = "the extracted entries are not all marked removed" +
                   (cause_stops ? ": " + call_problem_text(*cause, arc) : std::string());
        } else {
            subject = shown_name(e->name);
            const EntryState& st = states[static_cast<size_t>(stopped_at)];
            if (cause_stops) {
                what = call_failure_text(RunKind::extract, *cause, arc);
            } else if (run.disk_full_shown) {
                what = "not extracted: " + write_failure_text(0, "");
            } else if (st.touched && e->method == METHOD_SQUEEZED) {
                what = "not extracted: its squeezed body is corrupt (" + std::to_string(st.size) +
                       " of " + std::to_string(e->unpacked_size) + " bytes decoded)";
            } else if (st.touched) {
                what = "not extracted: its body is cut short (" + std::to_string(st.size) + " of " +
                       std::to_string(e->unpacked_size) + " bytes)";
            } else {
                what = "not extracted: the extract worker stopped at it";
            }
        }
        // The failures that close a partial file on purpose keep it under its
        // name: it is named as what it is.
        if (e != nullptr && !run.answered_abort &&
            states[static_cast<size_t>(stopped_at)].touched && subject == shown_name(e->name)) {
            what += "; the file is kept, incomplete";
        }
        say(subject, what + worker_status_text(status));
        said = true;
    }
    // Files of a run that ended as done that do not hold the entry's bytes
    // (in a failed run the walk stopped at the first such file, said above).
    for (size_t i = 0; i < entries.size() && status == 0; ++i) {
        const EntryState& st = states[i];
        if (!st.candidate || !st.touched || st.size == entries[i].unpacked_size) continue;
        say(shown_name(entries[i].name), "not extracted: the file holds " +
                                             std::to_string(st.size) + " bytes, the entry " +
                                             std::to_string(entries[i].unpacked_size));
        said = true;
    }
    for (const ReportFailure& f : carried_failures(run)) {
        if (on_archive(f)) continue;  // the worker's copy of the archive handle
        say(shown_name(f.name), ignored_failure_text(RunKind::extract, f));
        said = true;
    }
    return said;
}

// The worker marks every entry it wrote removed once its walk is done, also
// one whose file it could not close or that does not hold the entry's size:
// such an entry gets its method byte back, so that the archive keeps what
// the disk may not hold.
void keep_unwhole_entries(int fd, const std::string& archive,
                          const std::vector<ArchiveEntry>& entries,
                          const std::vector<EntryState>& states) {
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!states[i].candidate || states[i].complete) continue;
        const off_t at = static_cast<off_t>(entries[i].method_pos());
        uint8_t method = 0;
        if (::pread(fd, &method, 1, at) != 1 || method != METHOD_REMOVED) continue;
        if (::pwrite(fd, &entries[i].method, 1, at) == 1) {
            say(shown_name(entries[i].name), "kept in the archive: its file is not whole");
        } else {
            say(shown_path(archive), "cannot keep " + shown_name(entries[i].name) +
                                         ": it stays marked removed: " + std::strerror(errno));
        }
    }
}

// The partial files that interrupted extracts left in `dir` are removed,
// each one said.
void remove_stale_partials(const std::string& dir) {
    for (const PartialFile& f : partial_files(dir)) {
        if (!partial_is_stale(dir, f) || !remove_partial(dir, f)) continue;
        say(shown_path(dir == "." ? f.host_name : dir + "/" + f.host_name),
            "removed the partial file of " + shown_name(f.final_name) + " (" +
                std::to_string(f.size) + " bytes) that an interrupted extract left");
    }
}

}  // namespace

int cmd_extract(const ExtractArgs& args) {
    // A directory that is not there yet is made, with its parents, once
    // there is something to extract into it.
    struct stat dst;
    const bool make_dir = ::stat(args.dir.c_str(), &dst) != 0 && errno == ENOENT;
    if (!make_dir && !is_directory(args.dir)) {
        say(shown_path(args.dir), "not a directory");
        return EXIT_FAILED;
    }
    // With a name map each file goes to its path under the directory; a map
    // that would lead out of it is refused whole, before anything is done.
    std::map<std::string, std::string> map;
    if (!args.map.empty() && !load_map_for(args.map, map, "extracted")) return EXIT_FAILED;
    const bool staged = !args.map.empty();
    OpenArchive arc;
    if (int status =
            open_archive(args.archive, args.move ? Access::write : Access::read, args.no_wait, arc);
        status != EXIT_DONE) {
        return status;
    }
    // Entries passed over (partial) or that cannot be written (failed).
    bool partial = false;
    bool failed = false;
    // A torn tail or damage is said once everything sound is extracted.
    if (arc.scan.live().empty() && report_stop(args.archive, arc) != EXIT_DONE) {
        return EXIT_FAILED;
    }
    remove_stale_partials(args.dir);
    if (staged && !make_dir) {
        for (const std::string& stage : remove_stale_stages(args.dir)) {
            say(shown_path(args.dir + "/" + stage),
                "removed the stage folder that an interrupted extract left");
        }
    }
    std::vector<ArchiveEntry> entries;
    for (const ArchiveEntry& e : arc.scan.live()) {
        if (e.end() > ARCHIVE_POS_MAX) {
            say(shown_name(e.name), "lies beyond 2 GiB in the archive, not extracted");
            failed = true;
            continue;
        }
        entries.push_back(e);
    }
    std::vector<std::string> names;
    for (const ArchiveEntry& e : entries) names.push_back(e.name);
    // Where each entry's file goes under the directory: its path in the map,
    // else its own name.
    auto rel_of = [&](size_t i) -> const std::string& {
        auto it = map.find(entries[i].name);
        return it == map.end() ? entries[i].name : it->second;
    };
    auto target_of = [&](size_t i) { return args.dir + "/" + rel_of(i); };
    Selection sel = select_names(names, args.patterns);
    for (const std::string& p : sel.unmatched) say(shown_path(p), "no entry matches");
    partial = partial || !sel.unmatched.empty();
    // Names the host contract refuses (a control character, a path) would
    // fail the worker's run at that entry: they are left out, each said.
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!sel.chosen[i]) continue;
        const std::string why = entry_name_problem(entries[i].raw_name);
        if (why.empty()) continue;
        say(shown_name(entries[i].name), "not extracted: " + why);
        sel.chosen[i] = false;
        failed = true;
    }
    // An entry of the archive's own name in the directory it lies in would
    // be created over the archive, truncating it while it is read: such
    // entries are left out (the archive is known by device and inode, so a
    // hard link to it counts too).
    struct stat arc_st;
    if (::fstat(arc.fd, &arc_st) == 0) {
        for (size_t i = 0; i < entries.size(); ++i) {
            struct stat st;
            const std::string target = target_of(i);
            if (!sel.chosen[i] || ::lstat(target.c_str(), &st) != 0) continue;
            if (st.st_dev != arc_st.st_dev || st.st_ino != arc_st.st_ino) continue;
            say(shown_name(entries[i].name), "not extracted: it would be written over the archive");
            sel.chosen[i] = false;
            failed = true;
        }
    }
    // The worker would write through a symbolic link of that name, to a file
    // outside the directory: such entries are left out.
    for (size_t i = 0; i < entries.size(); ++i) {
        struct stat lst;
        std::string target = target_of(i);
        if (sel.chosen[i] && ::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
            say(shown_name(entries[i].name),
                "not extracted: a symbolic link of that name is in the way");
            sel.chosen[i] = false;
            failed = true;
        }
    }
    // A map's path is taken one folder at a time and never through a link;
    // what stands in its way is said.
    for (size_t i = 0; staged && !make_dir && i < entries.size(); ++i) {
        if (!sel.chosen[i]) continue;
        const char* why = nullptr;
        switch (target_kind(args.dir, rel_of(i))) {
            case TargetKind::blocked:
                why = "a folder on its way is a symbolic link or no folder";
                break;
            case TargetKind::directory:
                why = "a folder of that name is in the way";
                break;
            case TargetKind::other:
                why = "something that is no file has that name";
                break;
            default:
                break;
        }
        if (why == nullptr) continue;
        say(shown_name(entries[i].name) + " (" + shown_path(rel_of(i)) + ")",
            std::string("not extracted: ") + why);
        sel.chosen[i] = false;
        failed = true;
    }
    int chosen = 0;
    for (size_t i = 0; i < entries.size(); ++i) chosen += sel.chosen[i] ? 1 : 0;
    if (chosen == 0) {
        say(shown_path(args.archive), "nothing to extract");
        if (report_stop(args.archive, arc) != EXIT_DONE) failed = true;
        return failed ? EXIT_FAILED : EXIT_PARTIAL;
    }
    // The entries the worker is given: with skip, those whose names exist in
    // the directory already are left out here, so that the worker neither
    // asks nor beeps; the report says each one.
    std::vector<bool> in_run = sel.chosen;
    if (existing_answer(args.existing, args.batch) == Existing::skip) {
        for (size_t i = 0; i < entries.size(); ++i) {
            struct stat lst;
            const std::string target = target_of(i);
            if (in_run[i] && ::lstat(target.c_str(), &lst) == 0) in_run[i] = false;
        }
    }
    if (make_dir) {
        std::error_code error;
        std::filesystem::create_directories(args.dir, error);
        if (error) {
            say(shown_path(args.dir), "cannot create the directory: " + error.message());
            return EXIT_FAILED;
        }
        if (output_choice().verbosity != Verbosity::quiet) {
            std::printf("created the directory %s\n", shown_path(args.dir).c_str());
        }
    }

    const std::string worker = worker_path("mox2");
    if (::access(worker.c_str(), X_OK) != 0) {
        say(shown_path(worker),
            std::string("cannot run the extract worker: ") + std::strerror(errno));
        return EXIT_FAILED;
    }
    // The worker's list holds at most 32,767 entries: the entries to write
    // go to as many runs as they need, in archive order, under one lock, one
    // view and one report.
    std::vector<size_t> to_run;
    uint64_t total_bytes = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!in_run[i]) continue;
        to_run.push_back(i);
        if (entries[i].encrypted == 0) {
            total_bytes += static_cast<uint64_t>(std::max(entries[i].unpacked_size, 0));
        }
    }
    // With a map the worker writes into a stage folder inside the directory,
    // each file under its entry's name (so a run holds each name once), and
    // each file is then moved to its path; the removal marks of --move are
    // the launcher's, once the files are in place and on disk.
    const std::vector<std::vector<size_t>> runs =
        plan_extract_runs(entries, to_run, staged, extract_run_limit(args.archive.size()));
    PlaceStage stage;
    if (staged) {
        std::string error;
        if (!stage.open(args.dir, error)) {
            say(shown_path(args.dir), error);
            return EXIT_FAILED;
        }
    }
    const std::string cwd = staged ? stage.dir() : args.dir;
    std::vector<size_t> to_mark;  // entries placed by runs that ended as done

    ReportStyle style;
    style.files = output_choice().verbosity != Verbosity::quiet;
    // What became of each entry, in archive order, and whether it was said
    // while its run went on.
    std::vector<std::optional<ExtractOutcome>> outcome_of(entries.size());
    std::vector<bool> said_of(entries.size(), false);
    std::optional<RunView> view;
    view.emplace(args.existing, args.batch, "extract", total_bytes);
    // The run whose end decides the status: the first that failed or was
    // interrupted, else the last.
    ViewedRun last;
    last.result.status = 0;  // no run: every file exists already
    bool stopped = false;
    bool changed = false;
    for (const std::vector<size_t>& batch : runs) {
        if (view->stopped()) break;
        RunSpec spec;
        spec.worker = worker;
        spec.options = args.move && !staged ? OPT_MOVE : 0;
        std::vector<ArchiveEntry> run_entries;
        std::vector<FileMark> marks;
        RunWatch watch;
        watch.kind = SLOT_KIND_CREATED;
        std::vector<size_t> walk;  // index in `run_entries` of each file of the walk
        for (size_t i : batch) {
            const ArchiveEntry& e = entries[i];
            SelItem item;
            item.flags =
                static_cast<uint8_t>(SEL_SELECTED | (e.encrypted != 0 ? SEL_ENCRYPTED : 0));
            // The worker passes over an encrypted entry without creating its file.
            if (e.encrypted == 0) {
                watch.files.push_back(
                    {e.name, static_cast<uint64_t>(std::max(e.unpacked_size, 0))});
                walk.push_back(run_entries.size());
            }
            std::memcpy(item.name, e.raw_name, sizeof item.name);
            spec.archive_list.push_back(item);
            spec.offsets.push_back(static_cast<int32_t>(e.method_pos()));
            // A file that exists at the entry's path is stood for in the
            // stage, so that the worker asks about it.
            struct stat lst;
            std::string error;
            if (staged && ::lstat(target_of(i).c_str(), &lst) == 0 &&
                !stage.placeholder(e.name, error)) {
                say(shown_path(args.dir), error);
                return EXIT_FAILED;
            }
            marks.push_back(mark_of(cwd + "/" + e.name));
            run_entries.push_back(e);
        }
        spec.archive_name = args.archive;
        spec.archive_fd = arc.fd;
        spec.cwd = cwd;

        // Each file the worker has gone past is said when it was written in
        // this run with the entry's size.
        std::vector<bool> said(run_entries.size(), false);
        watch.passed = [&](size_t k) {
            const size_t i = walk[k];
            const FileMark now = mark_of(cwd + "/" + run_entries[i].name);
            if (!touched(marks[i], now) || now.size != run_entries[i].unpacked_size) return;
            if (staged) return;  // said once it is in place
            said[i] = true;
            plain_line(extracted_line(run_entries[i]));
        };
        // The question about a staged name names the file at its path.
        if (staged) {
            watch.asked_path = [&](const std::string& name) {
                for (size_t i : batch) {
                    if (entries[i].name == name) return rel_of(i);
                }
                return std::string();
            };
        }
        ViewedRun run = run_with_view(*view, std::move(spec), std::move(watch));
        if (!run.started) return EXIT_FAILED;
        const RunResult& result = run.result;
        // A worker stopped while it wrote a file leaves it under its partial name.
        for (const PartialFile& f :
             result.pid > 0 ? partial_files(cwd, result.pid) : std::vector<PartialFile>{}) {
            if (remove_partial(cwd, f)) {
                say(shown_name(f.final_name),
                    "not extracted: the run stopped while it was written (its partial file is "
                    "removed)");
            }
        }
        if (run.interrupted) {
            view.reset();
            return run.result.status;
        }

        // What became of each entry of the run: a file is extracted only when
        // it was written in this run, has the entry's size and no failed call
        // concerns it.
        std::set<std::string> unsafe;  // files whose close failed
        for (const ReportFailure& f : carried_failures(run)) {
            if (f.op == HOST_OP_CLOSE && !on_archive(f)) unsafe.insert(f.name);
        }
        std::vector<EntryState> states(run_entries.size());
        for (size_t i = 0; i < run_entries.size(); ++i) {
            EntryState& st = states[i];
            st.candidate =
                run_entries[i].encrypted == 0 && (result.archive_flags[i] & SEL_SELECTED) != 0;
            const FileMark now = mark_of(cwd + "/" + run_entries[i].name);
            st.touched = touched(marks[i], now);
            st.size = now.size;
            st.complete = st.touched && now.size == run_entries[i].unpacked_size &&
                          unsafe.count(run_entries[i].name) == 0;
            ExtractOutcome o;
            o.entry = run_entries[i];
            if (rel_of(batch[i]) != run_entries[i].name) o.path = rel_of(batch[i]);
            said_of[batch[i]] = said[i];
            if (run_entries[i].encrypted != 0) {
                o.what = ExtractOutcome::encrypted;
            } else if (!st.candidate) {
                o.what = ExtractOutcome::skipped;
            } else if (st.complete) {
                o.what = ExtractOutcome::written;
            } else if (st.touched) {
                o.what = ExtractOutcome::incomplete;
            } else {
                o.what = ExtractOutcome::not_reached;
            }
            outcome_of[batch[i]] = o;
        }
        if (say_extract_failures(run, args.archive, run_entries, states)) failed = true;
        if (args.move && !staged) keep_unwhole_entries(arc.fd, args.archive, run_entries, states);
        // The stage's files to their paths; a placeholder the worker left as
        // it was goes.
        for (size_t i = 0; staged && i < run_entries.size(); ++i) {
            const std::string& name = run_entries[i].name;
            if (!states[i].touched) {
                stage.discard(name);
                continue;
            }
            std::string error;
            if (!stage.place(name, rel_of(batch[i]), error)) {
                say(shown_name(name) + " (" + shown_path(rel_of(batch[i])) + ")",
                    "not extracted: " + error);
                stage.discard(name);
                outcome_of[batch[i]]->what = ExtractOutcome::not_reached;
                failed = true;
                continue;
            }
            if (outcome_of[batch[i]]->what != ExtractOutcome::written) continue;
            if (!view->live() && output_choice().verbosity != Verbosity::quiet && !args.json) {
                plain_line(extracted_line(run_entries[i], outcome_of[batch[i]]->path));
                said_of[batch[i]] = true;
            }
            if (result.status == 0) to_mark.push_back(batch[i]);
        }
        changed = changed || result.changed != 0;
        if (!stopped) last = run;
        stopped = stopped || run.result.status != 0 || !run.started;
    }
    view.reset();
    if (staged) {
        std::string error;
        if (!stage.sync(error)) {
            say(shown_path(args.dir), error);
            failed = true;
            to_mark.clear();  // what is not on disk stays in the archive
        }
        for (size_t i : to_mark) {
            if (!args.move) break;
            if (!mark_removed(arc.fd, entries[i])) {
                say(shown_name(entries[i].name),
                    "extracted, but not marked removed: cannot write " + shown_path(args.archive) +
                        ": " + std::strerror(errno));
                failed = true;
                break;
            }
            changed = true;
        }
    }
    // Entries of runs that did not start (an earlier run failed or was
    // stopped) are not reached; entries passed over before the runs are
    // skipped (their files exist).
    std::vector<ExtractOutcome> outcomes;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!sel.chosen[i]) continue;
        if (said_of[i]) style.said.insert(static_cast<int64_t>(outcomes.size()));
        if (outcome_of[i]) {
            outcomes.push_back(*outcome_of[i]);
            continue;
        }
        ExtractOutcome o;
        o.entry = entries[i];
        if (rel_of(i) != entries[i].name) o.path = rel_of(i);
        o.what = entries[i].encrypted != 0 ? ExtractOutcome::encrypted
                 : in_run[i]               ? ExtractOutcome::not_reached
                                           : ExtractOutcome::skipped;
        outcomes.push_back(o);
    }
    // The removal marks of --move are on disk before they are reported.
    if (args.move && changed && !sync_file(arc.fd)) {
        say(shown_path(args.archive),
            std::string("cannot write it to disk: ") + std::strerror(errno));
        failed = true;
    }
    const bool moved = args.move && last.result.status == 0;
    if (count_not_extracted(outcomes) > 0) partial = true;
    if (!args.json) print_extract_report(stdout, outcomes, moved, style);
    // Everything sound is extracted; then one line on where the archive stops.
    if (report_stop(args.archive, arc, "; the entries before it were extracted") != EXIT_DONE) {
        failed = true;
    }
    const int status = run_status(last, failed, partial);
    if (args.json) {
        RunEnd end;
        if (!runs.empty()) end.worker_status = last.result.status;
        end.status = status;
        end.problems = said_lines();
        print_extract_json(stdout, args.archive, outcomes, moved, end);
    }
    return status;
}

}  // namespace mox::launch
