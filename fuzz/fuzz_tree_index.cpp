// Fuzz target: arbitrary bytes as the body of a tree index, and as a whole
// archive whose index a reader takes. A body the decoder accepts must hold
// records in their ranges and come back byte for byte through the encoder;
// one it refuses must leave no record behind; the view of an archive must
// name by each live entry only a file record of that entry.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/archive/tree_index.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Relative, and no component leaves or names no folder entry.
bool stays_inside(const std::string& path) {
    if (path.empty() || path[0] == '/') return false;
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") return false;
        at = end + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mox::launch;
    std::vector<TreeRecord> records;
    std::string problem;
    const bool sound = decode_tree_index(data, size, records, problem);
    check(sound == problem.empty());
    if (sound) {
        for (const TreeRecord& r : records) {
            check(r.mode <= 07777 && r.mtime_nsec < 1000000000u && !r.path.empty());
            check((r.kind == TreeKind::file) == (r.offset >= 0));
            check(r.kind != TreeKind::symlink || !r.target.empty());
            if (tree_path_problem(r.path).empty()) check(stays_inside(r.path));
        }
        const std::vector<uint8_t> again = encode_tree_index(records);
        check(again.size() == size && std::equal(again.begin(), again.end(), data));
    } else {
        check(records.empty());
    }

    // The same bytes as an archive, and wrapped as the index of one.
    std::vector<uint8_t> bytes(data, data + size);
    for (int round = 0; round < 2; ++round) {
        const ArchiveScan scan = scan_archive_bytes(bytes);
        const TreeView view = read_tree_view_bytes(bytes, scan);
        check(view.sound || view.file_of.empty());
        for (const auto& [offset, i] : view.file_of) {
            check(i < view.records.size() && view.records[i].offset == offset);
            bool live = false;
            for (const ArchiveEntry& e : scan.entries) {
                live = live ||
                       (e.offset == offset && !e.removed() && e.name == view.records[i].dos_name);
            }
            check(live);
        }
        if (round == 0) {
            std::vector<uint8_t> wrapped(bytes);
            bytes = tree_index_entry({}, 0, 0);
            // Replace the empty body by the input, keeping sizes true.
            bytes.resize(mox::ENTRY_OVERHEAD);
            const int32_t n = static_cast<int32_t>(wrapped.size());
            for (int k = 0; k < 4; ++k) {
                bytes[2 + 13 + k] = static_cast<uint8_t>(n >> (8 * k));
                bytes[2 + 23 + k] = static_cast<uint8_t>(n >> (8 * k));
            }
            bytes.insert(bytes.end(), wrapped.begin(), wrapped.end());
        }
    }
    return 0;
}
