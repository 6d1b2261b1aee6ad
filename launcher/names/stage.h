// Directories that let a worker, which sees one directory and 8.3 names only,
// work on files of other names and folders.
//
// LinkStage (add): a fresh directory of symbolic links, one per file, each
// named by the file's archive name and pointing at the file; the add worker
// runs in it and reads each file through its link. Or, in place of the
// links, a name view (platform/name_view.h) that the worker is given with
// the empty directory: each name then stands for its file as its link
// would, and no link is made or removed on the disk.
//
// PlaceStage (extract): a fresh directory inside the target folder, in which
// the extract worker writes files under their archive names; the launcher
// then moves each file to its own path under the target, creating folders,
// and never through a symbolic link or out of the target. A file that
// exists at a path already is stood for in the stage by an empty
// placeholder of the archive name, so that the worker asks about it as it
// asks about any file that exists.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace mox::launch {

// Whether the add worker at `worker` (a program file) follows bare names
// through a name view: its file holds NAME_VIEW_SPOKEN. A worker that does
// not (another build, one made from the host contract alone) looks up every
// name in its working directory, and is given links on the disk. A file
// that cannot be read, or is larger than 256 MiB, is taken as one that does
// not. Read once a process for each path.
bool worker_follows_view(const std::string& worker);
// Whether the extract worker at `worker` holds the files it creates under
// their partial names for the launcher (MOX_HOLD_CLOSED): its file holds
// HOLD_CLOSED_SPOKEN. Any other writes each file under its final name, and
// is given a stage folder to write in (docs/host.md).
bool worker_holds_files(const std::string& worker);
// Whether the worker at `worker` publishes a host report (MOX_HOST_REPORT):
// its file holds HOST_REPORT_SPOKEN. Runs side by side are judged by their
// reports; a worker that publishes none runs one at a time.
bool worker_reports(const std::string& worker);
// Whether the program file `worker` holds `text` (the three above).
bool worker_carries(const std::string& worker, const char* text);

class LinkStage {
   public:
    LinkStage() = default;
    LinkStage(const LinkStage&) = delete;
    LinkStage& operator=(const LinkStage&) = delete;
    ~LinkStage() { remove(); }
    // Removes the links and the directory now (once: then it is as new).
    void remove();

    // Makes the directory "mox-add-XXXXXX" in $TMPDIR when that is set,
    // else in /dev/shm when it is a shared scratch folder (sticky, writable),
    // else in /tmp. false with `error` set.
    bool open(std::string& error);
    // A link `name` to `target` (made absolute). false with `error` set.
    bool link(const std::string& name, const std::string& target, std::string& error);
    // The same name and target into the name view instead (names of at most
    // 12 bytes, each once); seal_view then writes the view into a memory
    // file, whose descriptor (close-on-exec) view_fd() gives: -1 before.
    // false with `error` set.
    bool view(const std::string& name, const std::string& target, std::string& error);
    bool seal_view(std::string& error);
    int view_fd() const { return view_fd_; }
    const std::string& dir() const { return dir_; }

   private:
    // `target` made absolute; "" with `error` set.
    std::string absolute(const std::string& target, std::string& error);

    struct Viewed {
        char name[13];
        uint32_t folder;     // into folder_texts_
        uint32_t host_name;  // offset in texts_
    };
    std::string dir_;
    int dir_fd_ = -1;
    std::string cwd_;  // the working directory, read at the first relative target
    std::vector<std::string> names_;
    std::vector<Viewed> viewed_;
    std::vector<uint32_t> folder_texts_;  // offsets in texts_
    std::string texts_;                   // NUL-terminated folder paths and names
    std::string last_folder_;
    int view_fd_ = -1;
};

// What stands at `path` under `target` (which itself may be a link).
enum class TargetKind {
    none,       // nothing: the folders on the way may be missing
    file,       // a regular file
    directory,  // a folder
    link,       // a symbolic link (it is never written through)
    other,      // a device, a pipe, a socket
    blocked,    // a folder on the way is a symbolic link or no folder
};
TargetKind target_kind(const std::string& target, const std::string& path);

class PlaceStage {
   public:
    PlaceStage() = default;
    PlaceStage(const PlaceStage&) = delete;
    PlaceStage& operator=(const PlaceStage&) = delete;
    ~PlaceStage();  // removes what is left in the stage and the stage itself

    // Makes `target`/.mox-stage-XXXXXX and locks it (flock) while the record
    // lives. false with `error` set.
    bool open(const std::string& target, std::string& error);
    const std::string& dir() const { return dir_; }

    // Exchanges the stages two records stand for (a command that works in
    // several stages, one after another).
    void swap(PlaceStage& other) noexcept;

    // An empty file `name` in the stage. false with `error` set.
    bool placeholder(const std::string& name, std::string& error);
    // Moves the stage's file `name` to `path` under the target, replacing a
    // file there, creating the folders on the way (mode 0777 less the
    // umask); a folder on the way that is a symbolic link, or a link or a
    // folder at `path`, is refused. Across file systems the file is copied
    // (with its modification time) and the stage's copy removed. The folders
    // written into are synced by sync(). false with `error` set.
    bool place(const std::string& name, const std::string& path, std::string& error);
    // Removes the stage's file `name` (a placeholder the worker did not
    // replace, a file that is not placed).
    void discard(const std::string& name);
    // Removes the placeholder `name` when one was made and is still there
    // (the worker's file for it, held under another name, goes to the path
    // from there).
    void drop_placeholder(const std::string& name);
    // Syncs every folder a file was placed in. false with `error` set.
    bool sync(std::string& error);

   private:
    int open_parent(const std::string& path, bool create, std::string& error);

    std::string target_;
    std::string dir_;
    int target_fd_ = -1;
    int stage_fd_ = -1;
    std::map<std::string, int> folders_;  // folder under the target -> its descriptor
    std::set<std::string> placeholders_;  // made and not yet removed
};

// Removes the stages that an extract left in `target` when it was stopped
// (".mox-stage-XXXXXX" folders as mkdtemp makes them, of the user running
// mox and mode 0700, holding only regular files of that user, that no run
// holds: a stage in use is locked); returns their names. Anything else of
// such a name is not mox's, and stays.
std::vector<std::string> remove_stale_stages(const std::string& target);

// Whether `component`, one file name, is of a form mox keeps for its own
// files beside what it extracts (".mox-stage-...", ".mox-partial....").
bool is_kept_name(const std::string& component);

}  // namespace mox::launch
