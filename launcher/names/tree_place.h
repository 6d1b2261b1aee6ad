// Recreating a folder tree under a target folder from the records of a tree
// index: files moved in from the folder a worker wrote them in, folders made,
// links made, modes and times applied. Every folder is opened relative to
// its parent, one component at a time, never through a symbolic link: no
// absolute path, no "..", no link on disk before the run or made by it is
// ever followed. Links are made after every file and folder, and folder
// modes and times are set last, deepest first, when nothing more is
// written into them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "launcher/archive/tree_index.h"

namespace mox::launch {

struct Placed {
    enum Kind {
        done,
        skipped,  // this system cannot keep it (a name too long, no permission): status 1
        refused,  // unsafe or unsound (the path, a link or no folder on the way): status 2
    };
    Kind kind = done;
    std::string why;  // skipped or refused: in a few words
};

// What finish() says of each path it could not make.
struct PlacedPath {
    std::string path;
    Placed outcome;
};

class TreePlacer {
   public:
    TreePlacer() = default;
    TreePlacer(const TreePlacer&) = delete;
    TreePlacer& operator=(const TreePlacer&) = delete;
    ~TreePlacer();

    // Opens `target` (which must be a folder; itself it may be reached
    // through a link, as the user named it). false with `error` set.
    bool open(const std::string& target, std::string& error);
    // Files at these (device, inode) are never replaced (the archive).
    void avoid(dev_t dev, ino_t ino) { avoid_.insert({dev, ino}); }
    // Set-user-ID and set-group-ID bits are dropped from files (when the
    // user is root: the files would be root's, whoever made the archive).
    void drop_set_id(bool drop) { drop_set_id_ = drop; }
    // A hard link may take the name of a regular file that is there (the
    // user asked for existing files to be replaced); else that file stays
    // and the link is skipped. The archive itself is never replaced.
    void replace_files(bool replace) { replace_files_ = replace; }

    // A folder record: the folders on its way and itself made (a folder
    // there already is kept); its mode and time are set by finish().
    Placed folder(const TreeRecord& r);
    // A file record: the file `name` of the folder `from` (opened by the
    // caller) moved to the record's path, replacing a regular file there,
    // then given the record's mode and time.
    Placed file(int from, const std::string& name, const TreeRecord& r);
    // A symbolic link or hard link record, made by finish(). Its path is
    // checked now.
    Placed link_later(const TreeRecord& r);
    // The caller has given every link record (none follows): from now on
    // only the files that hard links lead to are remembered as placed, not
    // every path.
    void links_given() { links_given_ = true; }
    // Makes the links (hard links first, then symbolic links; a name that
    // exists is not replaced), then sets the folders' modes and times,
    // deepest first. Returns what could not be made.
    std::vector<PlacedPath> finish();
    // Syncs the folders written into. false with `error` set.
    bool sync(std::string& error);

   private:
    // The parent folder of `path`, made when missing (mode 0777 less the
    // umask until finish() gives a folder of a record its own), or -1 with
    // `out` set.
    int parent_of(const std::string& path, Placed& out);
    // The folder `path` ("" the target), opened anew; made when `create`.
    int open_dir(const std::string& path, bool create, Placed& out);
    // Closes the folders of the chain that are not on the way to `path`.
    void trim_chain(const std::string& path);
    // The component [at, end) of `path`, opened in `fd` (its folder) without
    // following a link, and made when missing and `create`; -1 with `out`
    // set when it cannot be, or is a link or no folder.
    int open_part(int fd, const std::string& path, size_t at, size_t end, bool create, Placed& out);
    // `next`, the folder path[0, end) opened, goes onto the chain when the
    // chain reaches up to it and has room: the chain keeps it and the walk
    // goes on with the copy returned; else `next` itself.
    int keep_on_chain(int next, const std::string& path, size_t at, size_t end);
    Placed make_link(const TreeRecord& r);
    // A hard link at `last` in `dir` to the file placed at r.target; what
    // stands there already (`there`, nullptr when nothing) is kept when it
    // is that file, else replaced only as link_over allows.
    Placed make_hard_link(const TreeRecord& r, int dir, const std::string& last,
                          const struct stat* there);
    // Links src_last in `from` over the file `there` at `last` in `dir`,
    // under a partial name renamed over it; refused or skipped when that
    // file may not be replaced (not a regular file, the archive, or no
    // replace_files), and then left as it was.
    Placed link_over(int from, const std::string& src_last, int dir, const std::string& last,
                     const struct stat& there) const;
    // A symbolic link at `last` in `dir`, with the record's time. What stands
    // there already is kept when it is the same link (an earlier extract's)
    // and else never replaced (skipped).
    Placed make_symlink(const TreeRecord& r, int dir, const std::string& last,
                        const struct stat* there);
    Placed in_the_way(int dir, const std::string& last) const;
    // The file `name` in `from` moved to `last` in `dir`: done, or refused
    // or skipped (errno said) with the file left where it was.
    Placed move_into_place(int from, const std::string& name, int dir,
                           const std::string& last) const;
    // Why what `st` describes may not give way to a file: no regular file,
    // or the archive itself; done when it may.
    Placed refusal(const struct stat& st) const;

    int target_fd_ = -1;
    // The folders on the way to the last one open_dir opened: each one's
    // descriptor and where its path ends in chain_path_.
    std::string chain_path_;
    std::vector<size_t> chain_ends_;
    std::vector<int> chain_fds_;
    std::string cached_;  // the folder whose descriptor is cached_fd_
    int cached_fd_ = -1;
    bool cached_written_ = false;  // cached_ is in written_
    std::set<std::pair<dev_t, ino_t>> avoid_;
    bool drop_set_id_ = false;
    bool replace_files_ = false;
    std::set<std::string> written_;  // folders written into
    // What finish() gives each folder, by path: its record's mode and time
    // (its path is the key; nothing else of the record is kept).
    struct FolderMark {
        uint16_t mode = 0;
        int64_t mtime_sec = 0;
        uint32_t mtime_nsec = 0;
    };
    std::map<std::string, FolderMark> folders_;
    std::vector<TreeRecord> links_;
    // The files that hard links lead to (link_later), and the files placed
    // (after links_given(), only those of them): a hard link is made only
    // to a file that was.
    bool links_given_ = false;
    std::set<std::string> link_targets_;
    std::set<std::string> placed_files_;
};

}  // namespace mox::launch
