// The manager's keys and what they do.
#include "launcher/manager/app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "core/format.h"
#include "launcher/archive/archive.h"
#include "launcher/cli/cli_docs.h"
#include "launcher/cli/command_line.h"
#include "launcher/cli/content.h"
#include "launcher/cli/status.h"
#include "launcher/manager/keys.h"

namespace mox::launch {

namespace {

// What the viewer holds of a file at most.
constexpr size_t VIEW_LIMIT = 16u << 20;

// The numeric value of Side is the index into the lists, so the two must stay in step.
PanelList& folder_list(App& app) {
    return app.s.lists[static_cast<int>(Side::folder)];
}

PanelList& archive_list(App& app) {
    return app.s.lists[static_cast<int>(Side::archive)];
}

// The words go into the title of the report box. A status without its own wording, such as 130
// after a signal, is shown as a number.
std::string status_words(int status) {
    switch (status) {
        case EXIT_DONE:
            return "done";
        case EXIT_PARTIAL:
            return "done, names passed over";
        case EXIT_FAILED:
            return "failed";
        case EXIT_STOPPED:
            return "stopped";
        case EXIT_IN_USE:
            return "the archive is in use by another mox";
        default:
            return "status " + std::to_string(status);
    }
}

// The names a job of `side` works on: its tags; the highlighted name too
// when none is tagged, but only while that list is shown.
std::vector<std::string> names_for(App& app, Side side) {
    PanelList& list = app.s.lists[static_cast<int>(side)];
    // Stops a job from acting on a highlight the user cannot see: with the other list shown, only
    // tags count.
    if (tagged_count(list) == 0 && app.s.side != side) return {};
    return job_names(list);
}

// Empties the typed text, so nothing from an earlier prompt carries over.
void start_prompt(App& app, PromptKind kind) {
    app.mode = AppMode::prompt;
    app.prompt = kind;
    app.typed.clear();
}

void show_box(App& app, std::string title, std::vector<std::string> lines) {
    app.box = TextBox{std::move(title), std::move(lines), 0};
    app.mode = AppMode::box;
}

// The report's lines as the box shows them: each wrapped to its width, the
// lines it goes on in led by two blanks.
std::vector<std::string> box_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        if (line.size() <= static_cast<size_t>(BOX_WIDTH)) {
            out.push_back(line);  // its columns as the command lined them up
            continue;
        }
        std::istringstream wrapped(wrap_text(line, BOX_WIDTH - 2, 2));
        for (std::string part; std::getline(wrapped, part);) out.push_back(part);
    }
    return out;
}

// The common path of all jobs: fills in the current folder, archive and switches, runs the job,
// drops the tags of its names, rereads the lists and shows the report. Callers set the kind, the
// names and whatever else is particular to the job. Does nothing when no job runner is set.
void run(App& app, JobRequest job) {
    if (!app.run_job) return;
    job.folder = app.s.folder;
    job.archive = app.s.archive;
    job.squeeze = app.s.squeeze;
    job.ark_files = app.s.ark_files;
    JobReport report = app.run_job(job);
    // The names the job worked on lose their tags; what it did is in its report.
    if (job.kind == JobKind::add) list_untag(folder_list(app), job.names);
    if (job.kind == JobKind::extract || job.kind == JobKind::remove) {
        list_untag(archive_list(app), job.names);
    }
    // The job may have changed the folder or the archive, so both lists are read again before
    // anything is drawn.
    app_refresh(app);
    // Gives the box at least one line even when the command printed nothing.
    if (report.lines.empty()) report.lines.push_back("(nothing said)");
    show_box(app, "mox " + job_title(job.kind) + ": " + status_words(report.status),
             box_lines(report.lines));
    // A signal stopped the job: the manager ends with the command's status.
    if (report.status > 128) {
        app.quit = true;
        app.exit_status = report.status;
    }
}

// May run twice for one request. Without an archive it only asks for a name and returns;
// prompt_done stores that name and calls it again, and the tags, still in place, give the same
// names.
void add_job(App& app) {
    std::vector<std::string> names = names_for(app, Side::folder);
    if (names.empty()) {
        app.s.line = "Nothing to add: tag files in the folder list (Space), or highlight one";
        return;
    }
    if (app.s.archive.empty()) {
        start_prompt(app, PromptKind::new_archive);
        return;
    }
    JobRequest job;
    job.kind = JobKind::add;
    // A tagged folder comes with its whole tree (and the archive with the
    // tree index that keeps its paths); files alone leave the archive flat.
    for (const ListItem& item : folder_list(app).items) {
        // One chosen folder is enough to make the whole job recursive. The names are compared here
        // before they are moved into the job below.
        for (const std::string& n : names)
            job.recursive = job.recursive || (item.folder && item.key == n);
    }
    job.names = std::move(names);
    job.move = app.s.move;
    run(app, std::move(job));
}

// A path alone is not enough: the archive file must exist too. add_job does not use this check,
// since adding may be what creates the file.
bool need_archive(App& app) {
    if (!app.s.archive.empty() && app.s.figures.exists) return true;
    app.s.line = "No archive is open: Enter on an archive file opens it";
    return false;
}

// Extract runs at once. Remove only stores the names and asks; prompt_key starts that job once it
// is confirmed.
void entry_job(App& app, JobKind kind) {
    if (!need_archive(app)) return;
    std::vector<std::string> names = names_for(app, Side::archive);
    if (names.empty()) {
        app.s.line = "Nothing chosen: tag entries in the archive list (Space), or highlight one";
        return;
    }
    if (kind == JobKind::remove) {
        // Entries are deleted one by one: a folder of the tree is not one.
        std::vector<std::string> entries;
        // Keeps the chosen names that belong to a non-folder item of the list now shown.
        for (const std::string& n : names) {
            for (const ListItem& item : archive_list(app).items) {
                if (item.key == n && !item.folder) entries.push_back(n);
            }
        }
        names = std::move(entries);
        if (names.empty()) {
            app.s.line = "D deletes entries: tag the entries inside a folder";
            return;
        }
        start_prompt(app, PromptKind::confirm_delete);
        // Held until the answer comes; app_draw reads the count and the single name from here for
        // the question.
        app.pending = std::move(names);
        return;
    }
    JobRequest job;
    job.kind = kind;
    job.names = std::move(names);
    job.move = app.s.move;
    run(app, std::move(job));
}

// The name list stays empty, as these jobs concern the archive as a whole.
void whole_job(App& app, JobKind kind) {
    if (!need_archive(app)) return;
    JobRequest job;
    job.kind = kind;
    run(app, std::move(job));
}

// Opens the viewer on `bytes`; `why` says what kept part of the content out.
void open_viewer(App& app, const std::string& title, std::vector<uint8_t> bytes, bool cut,
                 const std::string& why) {
    // An error with nothing read gives a message box. If some bytes did arrive, they are shown and
    // the reason is added to the title.
    if (!why.empty() && bytes.empty()) {
        show_box(app, title, {"cannot view it: " + why});
        return;
    }
    app.viewer = Viewer{};
    app.viewer.title = title + (why.empty() ? "" : "  (" + why + ")");
    // The test has to look at the bytes before the next line moves them away.
    app.viewer.hex = !looks_like_text(bytes);
    app.viewer.bytes = std::move(bytes);
    app.viewer.cut = cut;
    // Lays out the content, so the form and the bytes must be set first.
    viewer_layout(app.viewer);
    app.mode = AppMode::viewer;
}

void view_file(App& app, const ListItem& item) {
    const std::string path = join_path(app.s.folder, item.key);
    std::vector<uint8_t> bytes;
    std::string why;
    bool cut = false;
    // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the fstat check
    // then turns away what is not a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd < 0) {
        why = std::strerror(errno);
    } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else {
        uint8_t buffer[65536];
        while (bytes.size() < VIEW_LIMIT) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // A read error ends the loop but keeps what was read so far, so the viewer can still
            // show it with the reason.
            if (n < 0) why = std::strerror(errno);
            if (n <= 0) break;
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        // Reads can return odd sizes, so the last one may go past the limit; the surplus is
        // trimmed.
        if (bytes.size() > VIEW_LIMIT) bytes.resize(VIEW_LIMIT);
        // Only a file larger than the limit counts as cut; one of exactly 16 MiB is shown whole.
        cut = bytes.size() == VIEW_LIMIT && st.st_size > static_cast<off_t>(VIEW_LIMIT);
    }
    if (fd >= 0) ::close(fd);
    open_viewer(app, cp437_text(item.key), std::move(bytes), cut, why);
}

// Scans the archive anew instead of relying on the list, which may be out of date if the file has
// changed since it was read.
void view_entry(App& app, const ListItem& item) {
    std::vector<uint8_t> bytes;
    std::string why;
    bool cut = false;
    const int fd = ::open(app.s.archive.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        why = std::strerror(errno);
    } else {
        const ArchiveScan scan = scan_archive(fd);
        const ArchiveEntry* entry = nullptr;
        for (const ArchiveEntry& e : scan.entries) {
            // The offset identifies the entry, and removed ones do not count. The pointer refers
            // into `scan`, which therefore has to stay alive while the content is read.
            if (e.offset == item.offset && !e.removed()) entry = &e;
        }
        if (entry == nullptr) {
            why = "the entry is no longer in the archive";
        } else {
            ContentTables tables;
            why = read_content(fd, *entry, tables, [&](const uint8_t* data, size_t n) {
                // Room left under the limit. With 40 bytes of room and 100 arriving, 40 are kept
                // and the content is marked cut; later pieces then add nothing.
                const size_t room = VIEW_LIMIT - bytes.size();
                if (n > room) cut = true;
                bytes.insert(bytes.end(), data, data + std::min(n, room));
            });
            // A read error takes precedence over this note, which is set only when the title has
            // no other reason to give.
            if (entry->encrypted != 0 && why.empty()) why = "encrypted: shown as it is stored";
        }
        ::close(fd);
    }
    open_viewer(app, item.key, std::move(bytes), cut, why);
}

// The V key: views the highlighted item whatever it is, so unlike Return it shows an archive
// file's bytes and does not open it. Folders and an empty list are ignored.
void view_item(App& app) {
    PanelList& list = shown_list(app.s);
    if (list.items.empty()) return;
    const ListItem item = list.items[static_cast<size_t>(list.cursor)];
    if (item.folder) return;
    if (app.s.side == Side::archive) {
        view_entry(app, item);
    } else {
        view_file(app, item);
    }
}

void open_archive_file(App& app, const std::string& path) {
    app.s.archive = path;
    // The old position belongs to the tree of the previous archive, so it is cleared before the
    // lists are read.
    app.s.archive_dir.clear();
    app_refresh(app);
    app.s.side = Side::archive;
    list_home(archive_list(app));
}

// On a folder it goes in or up, on an archive entry it opens the viewer, and on a file it opens
// the archive or views the file.
void enter(App& app) {
    PanelList& list = shown_list(app.s);
    if (list.items.empty()) return;
    // A copy, because app_refresh replaces the lists below while the item's key is still needed.
    const ListItem item = list.items[static_cast<size_t>(list.cursor)];
    if (app.s.side == Side::archive) {
        if (!item.folder) {
            view_entry(app, item);
            return;
        }
        // A folder of the archive's tree.
        const std::string from = app.s.archive_dir;
        if (item.key == "..") {
            // Going up drops the last part: "a/b" becomes "a", and "a" becomes the empty path of
            // the top level.
            const size_t slash = from.find_last_of('/');
            app.s.archive_dir = slash == std::string::npos ? "" : from.substr(0, slash);
        } else {
            app.s.archive_dir = item.key;
        }
        app_refresh(app);
        PanelList& entries = archive_list(app);
        list_home(entries);
        // Runs only after going up, and puts the cursor on the folder just left. Archive folders
        // have their full path as key, so it is compared with the old path as a whole.
        for (size_t i = 0; item.key == ".." && i < entries.items.size(); ++i) {
            if (entries.items[i].folder && entries.items[i].key == from) {
                list_go(entries, static_cast<int>(i));
            }
        }
        return;
    }
    if (item.folder) {
        const std::string from = app.s.folder;
        // Here a key is a bare name to be joined to the folder, unlike in the archive list, where
        // it is the whole path.
        app.s.folder = item.key == ".." ? parent_of(from) : join_path(from, item.key);
        app_refresh(app);
        PanelList& files = folder_list(app);
        list_home(files);
        // Back up: the cursor on the folder just left.
        if (item.key == "..") {
            // Only the last part can match a key: from "/data/src" it is "src".
            const std::string left = from.substr(from.find_last_of('/') + 1);
            for (size_t i = 0; i < files.items.size(); ++i) {
                if (files.items[i].folder && files.items[i].key == left) {
                    list_go(files, static_cast<int>(i));
                }
            }
        }
        return;
    }
    const std::string path = join_path(app.s.folder, item.key);
    if (looks_like_archive(path)) {
        open_archive_file(app, path);
    } else {
        view_file(app, item);
    }
}

// Handles cursor movement for either list; false tells list_key to try the key elsewhere. Up and
// down move by a whole row of slots, left and right by one.
bool move_key(PanelList& list, int key) {
    switch (key) {
        case MKEY_GO_LEFT:
            list_move(list, -1);
            return true;
        case MKEY_GO_RIGHT:
            list_move(list, 1);
            return true;
        case MKEY_GO_UP:
            list_move(list, -PANEL_SLOTS_A_ROW);
            return true;
        case MKEY_GO_DOWN:
            list_move(list, PANEL_SLOTS_A_ROW);
            return true;
        case MKEY_PAGE_UP:
            list_move(list, -PANEL_PAGE);
            return true;
        case MKEY_PAGE_DOWN:
            list_move(list, PANEL_PAGE);
            return true;
        case MKEY_GO_HOME:
            list_home(list);
            return true;
        case MKEY_GO_END:
            list_end(list);
            return true;
        default:
            return false;
    }
}

// The keys that work on the lists themselves: leave, help, the other list,
// enter, tags and find. False when `key` is none of them.
bool list_work_key(App& app, PanelList& list, int key) {
    switch (key) {
        case MKEY_ESC:
        case MKEY_QUIT:
            app.quit = true;
            return true;
        case MKEY_HELP:
            show_box(app, "Keys", help_lines());
            return true;
        case MKEY_TAB:
        case MKEY_BACK_TAB:
            // Only the shown side changes; tags and cursors of both lists stay.
            app.s.side = app.s.side == Side::folder ? Side::archive : Side::folder;
            return true;
        case MKEY_RETURN:
            enter(app);
            return true;
        case ' ':
        case MKEY_INSERT:
            list_toggle(list);
            return true;
        case '+':
            start_prompt(app, PromptKind::tag);
            return true;
        case '-':
            start_prompt(app, PromptKind::untag);
            return true;
        case '*':
            list_invert(list);
            return true;
        case '/':
            start_prompt(app, PromptKind::find);
            return true;
        default:
            return false;
    }
}

// The letter keys (upper case): the jobs, the viewer and the switches of
// the next add. Any other letter does nothing.
void letter_key(App& app, int letter) {
    switch (letter) {
        case 'A':
            add_job(app);
            return;
        case 'S':
            // Only flips the setting; run copies it into the next job. The M switch is different:
            // add_job and entry_job copy it themselves, so extracting follows it too.
            app.s.squeeze = !app.s.squeeze;
            return;
        case 'M':
            app.s.move = !app.s.move;
            return;
        case 'B':
            app.s.ark_files = !app.s.ark_files;
            return;
        case 'E':
            entry_job(app, JobKind::extract);
            return;
        case 'D':
            entry_job(app, JobKind::remove);
            return;
        case 'T':
            whole_job(app, JobKind::test);
            return;
        case 'C':
            whole_job(app, JobKind::compare);
            return;
        case 'K':
            whole_job(app, JobKind::compact);
            return;
        case 'V':
            view_item(app);
            return;
        default:
            return;
    }
}

void list_key(App& app, int key) {
    PanelList& list = shown_list(app.s);
    // A message in the line lasts until the next key. It is cleared first, so that the handlers
    // below can set a new one.
    app.s.line.clear();
    if (move_key(list, key) || list_work_key(app, list, key)) return;
    // The special keys are not letters, and toupper is defined only for values in the range of
    // unsigned char (and EOF), so anything outside ASCII stops here.
    if (key < 0 || key >= 0x80) return;
    letter_key(app, std::toupper(key));
}

void prompt_done(App& app) {
    // Set before the work is done: a job started below opens the report box, and setting the mode
    // afterwards would hide it.
    app.mode = AppMode::lists;
    PanelList& list = shown_list(app.s);
    // A copy, since a further prompt opened below would clear app.typed.
    const std::string typed = app.typed;
    switch (app.prompt) {
        case PromptKind::tag:
        case PromptKind::untag: {
            if (typed.empty()) return;
            const bool tag = app.prompt == PromptKind::tag;
            const int n = list_tag_pattern(list, typed, tag);
            app.s.line = std::to_string(n) + (tag ? " tagged" : " untagged") + " by " + typed;
            return;
        }
        case PromptKind::find:
            // Nothing is left to do: prompt_key has moved the cursor with each character typed.
            return;
        case PromptKind::new_archive: {
            if (typed.empty()) return;
            // A name that starts with a slash is used as it is; any other lands in the folder on
            // show.
            const std::string path = typed.front() == '/' ? typed : join_path(app.s.folder, typed);
            app.s.archive = path;
            app.s.archive_dir.clear();
            app_refresh(app);
            // Takes up the add that asked for the name; with the archive now set it gets past its
            // own check.
            add_job(app);
            return;
        }
        case PromptKind::confirm_delete:
            // Not reached by way of prompt_key, which settles this prompt on its first key.
            return;
    }
}

// Deleting is settled by a single key, while the other prompts collect a line that Return
// completes and Esc abandons.
void prompt_key(App& app, int key) {
    if (app.prompt == PromptKind::confirm_delete) {
        // Leaves the prompt whatever the answer; with a yes, run then switches on to the report
        // box.
        app.mode = AppMode::lists;
        if (key == 'y' || key == 'Y') {
            JobRequest job;
            job.kind = JobKind::remove;
            job.names = std::move(app.pending);
            run(app, std::move(job));
        } else {
            app.s.line = "Nothing deleted";
        }
        return;
    }
    if (key == MKEY_ESC) {
        app.mode = AppMode::lists;
        app.s.line.clear();
        return;
    }
    if (key == MKEY_RETURN) {
        prompt_done(app);
        return;
    }
    if (key == MKEY_BACK) {
        if (!app.typed.empty()) app.typed.pop_back();
    } else if (key >= 0x20 && key < 0x7F) {
        // Names and patterns are typed in ASCII, as the archive holds them.
        app.typed += static_cast<char>(key);
    } else {
        return;
    }
    // Find works while typing: after each change, backspace included, the search starts again from
    // the top. Without a match the cursor stays where it was.
    if (app.prompt == PromptKind::find) {
        PanelList& list = shown_list(app.s);
        const int at = list_find(list, app.typed, 0);
        if (at >= 0) list_go(list, at);
    }
}

void box_key(App& app, int key) {
    const int n = static_cast<int>(app.box.lines.size());
    // The highest first line that still fills the box; 0 when all lines fit at once.
    const int last = std::max(0, n - BOX_LINES);
    int& first = app.box.first;
    switch (key) {
        case MKEY_ESC:
        case MKEY_RETURN:
        case MKEY_QUIT:
            app.mode = AppMode::lists;
            return;
        case MKEY_GO_UP:
            first -= 1;
            break;
        case MKEY_GO_DOWN:
            first += 1;
            break;
        case MKEY_PAGE_UP:
            first -= BOX_LINES;
            break;
        case MKEY_PAGE_DOWN:
            first += BOX_LINES;
            break;
        case MKEY_GO_HOME:
            first = 0;
            break;
        case MKEY_GO_END:
            first = last;
            break;
        default:
            return;
    }
    // The steps above may overshoot either end, so the limits are applied once here.
    first = std::clamp(first, 0, last);
}

// Moves v.first without checking it against the ends and hands it to viewer_layout, which runs
// after every key that is acted on. Keys that leave the viewer or mean nothing to it skip that
// step.
void viewer_key(App& app, int key) {
    Viewer& v = app.viewer;
    switch (key) {
        case MKEY_ESC:
        case MKEY_QUIT:
            app.mode = AppMode::lists;
            return;
        case MKEY_GO_UP:
            v.first -= 1;
            break;
        case MKEY_GO_DOWN:
        case MKEY_RETURN:
            v.first += 1;
            break;
        case MKEY_PAGE_UP:
            v.first -= VIEWER_LINES;
            break;
        case MKEY_PAGE_DOWN:
        case ' ':
            v.first += VIEWER_LINES;
            break;
        case MKEY_GO_HOME:
            v.first = 0;
            break;
        case MKEY_GO_END:
            // One past the last line, given to viewer_layout below to settle.
            v.first = viewer_line_count(v);
            break;
        case 'h':
        case 'H': {
            // The same place in the other form: the byte at the top stays in view.
            const size_t at = v.hex              ? static_cast<size_t>(v.first) * 16
                              : v.starts.empty() ? 0
                                                 : v.starts[static_cast<size_t>(v.first)];
            v.hex = !v.hex;
            // Needed already at this point, as the search below uses the line starts of the text
            // form.
            viewer_layout(v);
            if (v.hex) {
                // A row holds 16 bytes, so byte 45 is found in row 2, which covers 32 to 47.
                v.first = static_cast<int64_t>(at / 16);
            } else {
                auto it = std::upper_bound(v.starts.begin(), v.starts.end(), at);
                v.first = std::max<int64_t>(0, (it - v.starts.begin()) - 1);
            }
            break;
        }
        default:
            return;
    }
    viewer_layout(v);
}

std::string prompt_label(PromptKind kind) {
    switch (kind) {
        case PromptKind::tag:
            return "Tag (pattern): ";
        case PromptKind::untag:
            return "Untag (pattern): ";
        case PromptKind::find:
            return "Find: ";
        case PromptKind::new_archive:
            return "New archive: ";
        case PromptKind::confirm_delete:
            // app_draw words this question itself, since it names what would be deleted.
            return "";
    }
    return "";
}

}  // namespace

std::vector<std::string> help_lines() {
    std::vector<std::string> out;
    for (const KeyDef& k : cli_definition().keys) {
        std::string keys = k.keys;
        // Pads the keys to a column of 12, or to two blanks past a longer text, so the meaning
        // never runs into them.
        keys.resize(std::max<size_t>(keys.size() + 2, 12), ' ');
        out.push_back(keys + k.meaning);
    }
    return out;
}

// Sets up the starting state. The lists are read once both paths are in place, and the archive is
// shown first if one was given.
void app_open(App& app, const std::string& folder, const std::string& archive) {
    app.s.folder = folder;
    app.s.archive = archive;
    app_refresh(app);
    app.s.side = archive.empty() ? Side::folder : Side::archive;
}

// Rebuilds everything that mirrors the disk: both lists, the archive's figures and the free space.
// To be called after each change of the folder, the archive or the place in its tree, and after
// each job.
void app_refresh(App& app) {
    list_replace(folder_list(app), folder_items(app.s.folder, app.s.folder_error));
    std::vector<ListItem> entries;
    if (!app.s.archive.empty()) {
        entries = archive_items(app.s.archive, app.s.figures, app.s.archive_dir);
    } else {
        // Resets the figures when no archive is named, so those of an earlier one do not linger.
        app.s.figures = ArchiveFigures{};
    }
    // Done with an empty list too, which clears out the entries of an archive that is no longer
    // open.
    list_replace(archive_list(app), std::move(entries));
    app.s.free_known = free_bytes(app.s.folder, app.s.free);
}

// The entry point for input: the mode alone decides which handler gets the key. Handlers change
// the mode to open a box, viewer or prompt, and those return to the lists when they close, so the
// next key goes elsewhere without further bookkeeping.
void app_key(App& app, int key) {
    switch (app.mode) {
        case AppMode::lists:
            list_key(app, key);
            return;
        case AppMode::box:
            box_key(app, key);
            return;
        case AppMode::viewer:
            viewer_key(app, key);
            return;
        case AppMode::prompt:
            prompt_key(app, key);
            return;
    }
}

void app_draw(const App& app, Grid& g) {
    if (app.mode == AppMode::viewer) {
        draw_viewer(app.viewer, g);
        return;
    }
    // Drawing works on a copy, so the prompt can take over the message line without overwriting
    // the stored message.
    ManagerState s = app.s;
    if (app.mode == AppMode::prompt) {
        if (app.prompt == PromptKind::confirm_delete) {
            const size_t n = app.pending.size();
            s.line = "Delete " +
                     (n == 1 ? cp437_text(app.pending.front()) : std::to_string(n) + " entries") +
                     " from the archive? Y deletes, any other key keeps";
        } else {
            s.line = prompt_label(app.prompt) + app.typed + "_";
        }
    }
    draw_manager(s, g);
    // Drawn last, so that the box lies over the lists.
    if (app.mode == AppMode::box) draw_box(app.box, g);
}

}  // namespace mox::launch
