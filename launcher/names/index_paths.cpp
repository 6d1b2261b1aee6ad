// The entries paths choose, through the tree index alone (index_paths.h).
#include "launcher/names/index_paths.h"

#include <algorithm>

#include "launcher/archive/index_tail.h"
#include "launcher/names/tree_select.h"

namespace mox::launch {

bool choose_through_index(int fd, const std::vector<std::string>& patterns, ArchiveScan& scan,
                          TreeView& tree) {
    if (patterns.empty()) return false;
    TailIndex ix;
    if (!find_tail_index(fd, ix)) return false;
    // The records chosen, by their number in the index.
    std::vector<std::pair<size_t, TreeRecordView>> chosen;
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
    if (!sound || !tail.present || tail.unnamed != 0 || tail.offset != ix.entry.offset) {
        return false;
    }
    // The entries of the file records chosen, in archive order.
    std::vector<std::pair<int64_t, size_t>> files;  // offset, index in `chosen`
    for (size_t k = 0; k < chosen.size(); ++k) {
        if (chosen[k].second.kind == TreeKind::file) files.emplace_back(chosen[k].second.offset, k);
    }
    std::sort(files.begin(), files.end());
    std::vector<bool> removed(chosen.size(), false);
    std::vector<ArchiveEntry> entries;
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
    tree = TreeView{};
    tree.present = true;
    tree.sound = true;
    tree.offset = ix.entry.offset;
    for (size_t k = 0; k < chosen.size(); ++k) {
        if (removed[k]) continue;
        const TreeRecordView& r = chosen[k].second;
        if (r.kind == TreeKind::file) tree.file_of[r.offset] = tree.records.size();
        tree.records.push_back(record_from(r));
    }
    scan = ArchiveScan{};
    scan.entries = std::move(entries);
    scan.entries.push_back(ix.entry);
    scan.how = ArchiveStop::end_mark;
    scan.file_size = ix.file_size;
    scan.stop = ix.file_size - static_cast<int64_t>(END_MARK_SIZE);
    scan.good_end = scan.stop;
    return true;
}

}  // namespace mox::launch
