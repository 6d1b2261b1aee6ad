// Fuzz target: arbitrary bytes as the body of a tree index, and as a whole
// archive whose index a reader takes. A body the decoder accepts must hold
// records in their ranges and come back byte for byte through the encoder;
// one it refuses must leave no record behind; the view of an archive must
// name by each live entry only a file record of that entry. The reader of
// one path through the index found from the archive's end (index_paths.h)
// gets the bytes as an archive, and as the records of a sealed index that
// ends an archive of two entries: what it takes must lie inside the file,
// and where the scan finds that archive intact and every entry named, be
// what the scan and its view choose.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/archive/tree_index.h"
#include "launcher/names/index_paths.h"
#include "launcher/names/tree_select.h"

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

const std::vector<std::string>& patterns() {
    static const std::vector<std::string> p = {"a", "B.TXT", "*/x*", "d/e"};
    return p;
}

// The reader of one path over `bytes`, in a file of their own.
bool read_by_index(const std::vector<uint8_t>& bytes, mox::launch::ArchiveScan& scan,
                   mox::launch::TreeView& tree) {
    const int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
    check(fd >= 0);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        check(n > 0);
        done += static_cast<size_t>(n);
    }
    const bool ok = mox::launch::choose_through_index(fd, patterns(), scan, tree);
    ::close(fd);
    return ok;
}

// What the reader took lies inside the file, in archive order, the index last.
void check_taken(const std::vector<uint8_t>& bytes, const mox::launch::ArchiveScan& scan,
                 const mox::launch::TreeView& tree) {
    using namespace mox::launch;
    check(!scan.entries.empty() && is_tree_index_name(scan.entries.back().name));
    check(scan.stop + 2 == static_cast<int64_t>(bytes.size()) && scan.intact());
    int64_t after = 0;
    for (const ArchiveEntry& e : scan.entries) {
        check(e.offset >= after && e.end() <= scan.stop && !e.removed());
        after = e.end();
    }
    for (const auto& [offset, i] : tree.file_of) {
        check(i < tree.records.size() && tree.records[i].offset == offset);
    }
}

// The same choice through the scan: the live entries (the indexes aside) by
// their paths or names, and the records of those and of the folders and
// links chosen, in the index's order; compared with what the reader took.
void check_same_as_scan(const std::vector<uint8_t>& bytes, const mox::launch::ArchiveScan& fast,
                        const mox::launch::TreeView& fast_tree) {
    using namespace mox::launch;
    const ArchiveScan scan = scan_archive_bytes(bytes);
    const TreeView view = read_tree_view_bytes(bytes, scan);
    if (!scan.intact() || !view.sound || scan.entries.empty() ||
        view.offset != scan.entries.back().offset) {
        return;
    }
    std::vector<int64_t> want;
    std::vector<bool> used;
    for (const ArchiveEntry& e : scan.entries) {
        if (e.removed() || is_tree_index_name(e.name)) continue;
        const TreeRecord* r = view.record_of(e.offset);
        if (r == nullptr) return;  // known by its name alone: for the scan
        if (path_chosen(r->path, e.name, patterns(), used)) want.push_back(e.offset);
    }
    std::vector<int64_t> got;
    for (size_t k = 0; k + 1 < fast.entries.size(); ++k) got.push_back(fast.entries[k].offset);
    check(got == want);
    std::vector<std::string> want_paths, got_paths;
    for (size_t i = 0; i < view.records.size(); ++i) {
        const TreeRecord& r = view.records[i];
        const bool chosen = r.kind == TreeKind::file
                                ? view.record_of(r.offset) == &r &&
                                      std::find(want.begin(), want.end(), r.offset) != want.end()
                                : path_chosen(r.path, "", patterns(), used);
        if (chosen) want_paths.push_back(r.path);
    }
    for (const TreeRecord& r : fast_tree.records) got_paths.push_back(r.path);
    check(got_paths == want_paths);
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

    // The bytes as an archive, for the reader of one path.
    ArchiveScan fast;
    TreeView fast_tree;
    const std::vector<uint8_t> raw(data, data + size);
    if (read_by_index(raw, fast, fast_tree)) check_taken(raw, fast, fast_tree);
    // The bytes as the count and records of a sealed version 2 index that
    // ends an archive of A.TXT and B.TXT, its tail true.
    std::vector<uint8_t> arc;
    auto add = [&](const std::vector<uint8_t>& e) { arc.insert(arc.end(), e.begin(), e.end()); };
    ArchiveEntry a;
    a.method = mox::METHOD_STORED;
    a.name = "A.TXT";
    a.packed_size = a.unpacked_size = 5;
    add(encode_entry(a, {'a', 'l', 'p', 'h', 'a'}));
    a.name = "B.TXT";
    a.packed_size = a.unpacked_size = 4;
    add(encode_entry(a, {'b', 'e', 't', 'a'}));
    TreeTail tail;
    tail.offset = static_cast<int64_t>(arc.size());
    std::vector<uint8_t> body = encode_tree_index({}, &tail);
    const size_t records_at = 10;  // magic and version; the input from the count on
    body.erase(body.begin() + records_at, body.end() - TREE_TAIL_END);
    body.insert(body.begin() + records_at, data, data + size);
    const uint32_t n = static_cast<uint32_t>(body.size());
    for (int k = 0; k < 4; ++k) {
        body[body.size() - TREE_TAIL_END + 8 + static_cast<size_t>(k)] =
            static_cast<uint8_t>(n >> (8 * k));
    }
    const uint32_t crc = crc32_of(body.data(), body.size() - 4);
    for (int k = 0; k < 4; ++k) {
        body[body.size() - 4 + static_cast<size_t>(k)] = static_cast<uint8_t>(crc >> (8 * k));
    }
    a.name = TREE_INDEX_NAME;
    a.packed_size = a.unpacked_size = static_cast<int32_t>(body.size());
    add(encode_entry(a, body));
    arc.push_back(mox::ENTRY_MARKER);
    arc.push_back(mox::METHOD_END);
    if (read_by_index(arc, fast, fast_tree)) {
        check_taken(arc, fast, fast_tree);
        check_same_as_scan(arc, fast, fast_tree);
    }
    return 0;
}
