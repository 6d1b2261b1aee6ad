// Fuzz target: arbitrary files through the launcher's archive scan and what
// list prints of them. The scan must stay inside the file, agree between its
// two readers (bytes in memory, positional reads of a descriptor), and give a
// consistent account (complete entries in order, where it stopped and why);
// the listing, in text and JSON, must never pass a control character of a
// name to the terminal.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/archive/archive.h"
#include "launcher/view/report.h"

namespace {

using mox::launch::ArchiveEntry;
using mox::launch::ArchiveScan;
using mox::launch::ArchiveStop;

void check(bool ok) {
    if (!ok) std::abort();
}

bool same(const ArchiveScan& a, const ArchiveScan& b) {
    if (a.entries.size() != b.entries.size()) return false;
    for (size_t i = 0; i < a.entries.size(); ++i) {
        const ArchiveEntry &x = a.entries[i], &y = b.entries[i];
        if (x.offset != y.offset || x.method != y.method || x.name != y.name ||
            x.packed_size != y.packed_size || x.unpacked_size != y.unpacked_size) {
            return false;
        }
    }
    return a.how == b.how && a.stop == b.stop && a.good_end == b.good_end &&
           a.problem == b.problem && a.foreign == b.foreign && a.start == b.start;
}

// What `print` writes, as a string.
template <typename Print>
std::string printed(Print print) {
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    check(out != nullptr);
    print(out);
    std::fclose(out);
    std::string s(text, size);
    std::free(text);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    const ArchiveScan s = mox::launch::scan_archive_bytes(bytes);
    const int64_t n = static_cast<int64_t>(size);

    check(s.file_size == n);
    check(s.stop >= 0 && s.stop <= n);
    int64_t at = 0;
    for (const ArchiveEntry& e : s.entries) {
        check(e.offset >= at);  // in order, none overlapping another
        check(e.packed_size >= 0 && e.end() <= n);
        check(e.method == mox::METHOD_STORED || e.method == mox::METHOD_SQUEEZED ||
              e.method == mox::METHOD_REMOVED);
        at = e.end();
    }
    check(s.good_end == at);
    switch (s.how) {
        case ArchiveStop::end_mark:
            check(s.stop >= at && s.stop + 2 <= n && data[s.stop] == mox::ENTRY_MARKER &&
                  data[s.stop + 1] == mox::METHOD_END);
            break;
        case ArchiveStop::end_of_file:
            check(s.stop == n && at == n);
            break;
        case ArchiveStop::torn_tail:
        case ArchiveStop::damaged:
            check(s.stop >= at && !s.problem.empty());
            break;
    }
    check(s.foreign == (s.damaged() && s.stop == 0 && n > 0 &&
                        (data[0] != mox::ENTRY_MARKER ||
                         (n > 1 && data[1] != mox::METHOD_END && data[1] != mox::METHOD_STORED &&
                          data[1] != mox::METHOD_SQUEEZED && data[1] != mox::METHOD_REMOVED))));
    check(s.start.size() == (s.foreign ? std::min<size_t>(size, 8) : 0));

    // The descriptor's reader sees the same archive.
    int fd = memfd_create("fuzz-scan", MFD_CLOEXEC);
    check(fd >= 0);
    check(size == 0 || write(fd, data, size) == static_cast<ssize_t>(size));
    check(same(mox::launch::scan_archive(fd), s));
    close(fd);

    // Names reach the terminal escaped: nothing but printable ASCII and
    // line ends, whatever the entries hold.
    const std::string text = printed([&](std::FILE* out) { mox::launch::print_listing(out, s); });
    const std::string json =
        printed([&](std::FILE* out) { mox::launch::print_listing_json(out, "A\x1b.ARK", s); });
    for (const std::string* t : {&text, &json}) {
        for (char c : *t) {
            auto u = static_cast<unsigned char>(c);
            check(u == '\n' || (u >= 0x20 && u < 0x7F));
        }
    }
    return 0;
}
