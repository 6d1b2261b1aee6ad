// The entries paths choose, through the tree index alone (index_paths.h).
#include "launcher/names/index_paths.h"

#include <algorithm>

#include "launcher/archive/index_tail.h"
#include "launcher/names/tree_select.h"

namespace mox::launch {

namespace {

// A record the patterns chose, with its number in the index; its texts lie
// in the index's body.
using Chosen = std::vector<std::pair<size_t, TreeRecordView>>;

// The records of the index `ix` that the patterns choose, into `chosen`.
// False when the index is not sound, or its tail does not show it as the
// archive's last entry with every entry named.
bool choose_records(const TailIndex& ix, const std::vector<std::string>& patterns, Chosen& chosen) {
    std::vector<bool> used;
    const PathPatterns prepared = path_patterns(patterns);
    TreeTail tail;
    std::string problem;
    const bool sound = walk_tree_index(ix.body.data(), ix.body.size(), problem, &tail,
                                       [&](size_t n, const TreeRecordView& r) {
                                           if (path_chosen(r.path, r.dos_name, prepared, used)) {
                                               chosen.emplace_back(n, r);
                                           }
                                       });
    return sound && tail.present && tail.unnamed == 0 && tail.offset == ix.entry.offset;
}

// The entries of the file records chosen, in archive order, each read at
// its offset: live ones into `entries`, removed ones marked in `removed`
// (by their place in `chosen`). False when one is not a complete entry of
// the record's name before the index, or two overlap.
bool read_chosen_entries(int fd, const TailIndex& ix, const Chosen& chosen,
                         std::vector<ArchiveEntry>& entries, std::vector<bool>& removed) {
    std::vector<std::pair<int64_t, size_t>> files;  // offset, index in `chosen`
    for (size_t k = 0; k < chosen.size(); ++k) {
        if (chosen[k].second.kind == TreeKind::file) files.emplace_back(chosen[k].second.offset, k);
    }
    std::sort(files.begin(), files.end());
    removed.assign(chosen.size(), false);
    int64_t after = 0;  // where the entry read last ends
    for (const auto& [offset, k] : files) {
        ArchiveEntry e;
        if (offset < after || !complete_entry_at(fd, offset, ix.entry.offset, e) ||
            e.name != chosen[k].second.dos_name || is_tree_index_name(e.name)) {
            return false;
        }
        after = e.end();
        if (e.removed()) {
            removed[k] = true;
            continue;
        }
        entries.push_back(e);
    }
    return true;
}

// The sound view of the chosen records, those of removed entries left out.
TreeView chosen_view(const TailIndex& ix, const Chosen& chosen, const std::vector<bool>& removed) {
    TreeView tree;
    tree.present = true;
    tree.sound = true;
    tree.offset = ix.entry.offset;
    for (size_t k = 0; k < chosen.size(); ++k) {
        if (removed[k]) continue;
        const TreeRecordView& r = chosen[k].second;
        if (r.kind == TreeKind::file) tree.file_of[r.offset] = tree.records.size();
        tree.records.push_back(record_from(r));
    }
    return tree;
}

// A scan of an intact archive that holds `entries` and then the index.
ArchiveScan chosen_scan(const TailIndex& ix, std::vector<ArchiveEntry> entries) {
    ArchiveScan scan;
    scan.entries = std::move(entries);
    scan.entries.push_back(ix.entry);
    scan.how = ArchiveStop::end_mark;
    scan.file_size = ix.file_size;
    scan.stop = ix.file_size - static_cast<int64_t>(END_MARK_SIZE);
    scan.good_end = scan.stop;
    return scan;
}

}  // namespace

bool choose_through_index(int fd, const std::vector<std::string>& patterns, ArchiveScan& scan,
                          TreeView& tree) {
    if (patterns.empty()) return false;
    TailIndex ix;
    if (!find_tail_index(fd, ix)) return false;
    Chosen chosen;
    if (!choose_records(ix, patterns, chosen)) return false;
    std::vector<ArchiveEntry> entries;
    std::vector<bool> removed;
    if (!read_chosen_entries(fd, ix, chosen, entries, removed)) return false;
    tree = chosen_view(ix, chosen, removed);
    scan = chosen_scan(ix, std::move(entries));
    return true;
}

}  // namespace mox::launch
