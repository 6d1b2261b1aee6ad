// Cursor, page and tags of the manager's lists.
#include "launcher/manager/lists.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "core/format.h"
#include "launcher/view/cp437.h"

namespace mox::launch {

namespace {

constexpr int LAST_ROW_START = PANEL_PAGE - PANEL_SLOTS_A_ROW;

// Brings the cursor back into the list, then scrolls by whole rows until it is on the page. The
// functions that move the cursor or replace the items end here, so they may first set it out of
// range. An empty list gets cursor 0, which then names no item.
void keep_on_page(PanelList& list) {
    const int n = static_cast<int>(list.items.size());
    list.cursor = n == 0 ? 0 : std::clamp(list.cursor, 0, n - 1);
    const int row_start = list.cursor - list.cursor % PANEL_SLOTS_A_ROW;
    if (list.cursor < list.top) list.top = row_start;
    // A cursor below the page puts its row last on the page; one above it, in the line before,
    // puts its row first.
    if (list.cursor >= list.top + PANEL_PAGE) list.top = row_start - LAST_ROW_START;
    list.top = std::max(0, list.top - list.top % PANEL_SLOTS_A_ROW);
}

// Only ASCII letters are folded; bytes from 80h up must match exactly.
uint8_t folded(uint8_t c) {
    return c < 0x80 ? static_cast<uint8_t>(std::toupper(c)) : c;
}

}  // namespace

// When the index is not on the page, row and name_col are left unchanged.
bool slot_of(int index, int top, int& row, int& name_col) {
    const int d = index - top;
    if (d < 0 || d >= PANEL_PAGE) return false;
    row = PANEL_TOP + d / PANEL_SLOTS_A_ROW;
    name_col = PANEL_LEFT + 1 + PANEL_SLOT_WIDTH * (d % PANEL_SLOTS_A_ROW);
    return true;
}

void list_move(PanelList& list, int delta) {
    list.cursor += delta;
    keep_on_page(list);
}

void list_home(PanelList& list) {
    list.cursor = 0;
    keep_on_page(list);
}

void list_end(PanelList& list) {
    // An empty list gives -1 here, which keep_on_page turns into 0.
    list.cursor = static_cast<int>(list.items.size()) - 1;
    keep_on_page(list);
}

void list_go(PanelList& list, int index) {
    list.cursor = index;
    keep_on_page(list);
}

// Carries the cursor and the tags over by key, as indexes may shift between two readings. If the
// item under the cursor is gone, the cursor keeps its old index, clamped to the new list.
void list_replace(PanelList& list, std::vector<ListItem> items) {
    std::string key;
    bool folder = false;
    if (list.cursor >= 0 && list.cursor < static_cast<int>(list.items.size())) {
        key = list.items[static_cast<size_t>(list.cursor)].key;
        folder = list.items[static_cast<size_t>(list.cursor)].folder;
    }
    std::set<std::string> tagged;
    for (const ListItem& item : list.items) {
        if ((item.flags & SEL_SELECTED) != 0) tagged.insert(item.key);
    }
    list.items = std::move(items);
    for (ListItem& item : list.items) {
        if (taggable(item) && tagged.count(item.key) != 0) item.flags |= SEL_SELECTED;
    }
    for (size_t i = 0; i < list.items.size(); ++i) {
        if (list.items[i].key == key && list.items[i].folder == folder) {
            list.cursor = static_cast<int>(i);
            break;
        }
    }
    keep_on_page(list);
}

bool taggable(const ListItem& item) {
    // The folder ".." is the one item that can't be tagged, so no job is given it.
    return item.key != ".." || !item.folder;
}

void list_toggle(PanelList& list) {
    if (list.items.empty()) return;
    ListItem& item = list.items[static_cast<size_t>(list.cursor)];
    if (taggable(item)) item.flags ^= SEL_SELECTED;
    // Moving on lets repeated presses tag a run of items; on the last item the cursor stays.
    list_move(list, 1);
}

int list_tag_pattern(PanelList& list, const std::string& pattern, bool tag) {
    int changed = 0;
    for (ListItem& item : list.items) {
        if (!taggable(item) || item.folder) continue;
        // Case is ignored, and without further flags * also matches a leading dot.
        if (::fnmatch(pattern.c_str(), item.key.c_str(), FNM_CASEFOLD) != 0) continue;
        const bool was = (item.flags & SEL_SELECTED) != 0;
        // Items already in the wanted state are skipped, so the flip below can only go the right
        // way and the count holds real changes.
        if (was == tag) continue;
        item.flags ^= SEL_SELECTED;
        ++changed;
    }
    return changed;
}

void list_untag(PanelList& list, const std::vector<std::string>& keys) {
    const std::set<std::string> done(keys.begin(), keys.end());
    for (ListItem& item : list.items) {
        if (done.count(item.key) != 0) item.flags &= static_cast<uint8_t>(~SEL_SELECTED);
    }
}

void list_invert(PanelList& list) {
    for (ListItem& item : list.items) {
        // Folders keep whatever tag they have.
        if (taggable(item) && !item.folder) item.flags ^= SEL_SELECTED;
    }
}

// The search includes `from` and wraps once: with 5 items and from 3 it tries 3, 4, 0, 1, 2.
// `from` must not be negative. An empty prefix matches the first item tried.
int list_find(const PanelList& list, const std::string& prefix, int from) {
    const int n = static_cast<int>(list.items.size());
    for (int k = 0; k < n; ++k) {
        const int i = (from + k) % n;
        const std::string& name = list.items[static_cast<size_t>(i)].name;
        if (name.size() < prefix.size()) continue;
        bool same = true;
        for (size_t j = 0; j < prefix.size() && same; ++j) {
            same = folded(static_cast<uint8_t>(name[j])) == folded(static_cast<uint8_t>(prefix[j]));
        }
        if (same) return i;
    }
    return -1;
}

std::vector<std::string> job_names(const PanelList& list) {
    std::vector<std::string> out;
    for (const ListItem& item : list.items) {
        if (taggable(item) && (item.flags & SEL_SELECTED) != 0) out.push_back(item.key);
    }
    // With nothing tagged, the item under the cursor stands in; on ".." the result stays empty, so
    // callers must expect that.
    if (out.empty() && !list.items.empty()) {
        const ListItem& item = list.items[static_cast<size_t>(list.cursor)];
        if (taggable(item)) out.push_back(item.key);
    }
    return out;
}

int tagged_count(const PanelList& list) {
    int n = 0;
    for (const ListItem& item : list.items) n += (item.flags & SEL_SELECTED) != 0 ? 1 : 0;
    return n;
}

int64_t tagged_bytes(const PanelList& list) {
    int64_t n = 0;
    for (const ListItem& item : list.items) n += (item.flags & SEL_SELECTED) != 0 ? item.size : 0;
    return n;
}

// Turns UTF-8 into one code page 437 byte per character, so bytes equal screen cells. The result
// can lose information, and jobs therefore use the item's key.
std::string panel_name(const std::string& host_name) {
    std::string out;
    for (size_t i = 0; i < host_name.size();) {
        const auto lead = static_cast<uint8_t>(host_name[i]);
        if (lead < 0x80) {
            out += lead >= 0x20 && lead < 0x7F ? static_cast<char>(lead) : '?';
            ++i;
            continue;
        }
        size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // The mask keeps the lead byte's payload bits. For C3h A9h it leaves 3, and the loop below
        // makes (3 << 6) | 29h = E9h.
        char32_t cp = lead & (0xFFu >> (len + 1));
        bool valid = len > 1 && i + len <= host_name.size();
        for (size_t k = 1; valid && k < len; ++k) {
            const auto b = static_cast<uint8_t>(host_name[i + k]);
            valid = (b & 0xC0) == 0x80;
            cp = (cp << 6) | (b & 0x3Fu);
        }
        const int byte = valid ? cp437_from_unicode(cp) : -1;
        out += byte >= 0x80 ? static_cast<char>(byte) : '?';
        // After a bad sequence only one byte is skipped, so a valid character right behind it is
        // still read.
        i += valid ? len : 1;
    }
    // A name of 13 or more characters becomes its first 11 and "~", 12 in all.
    if (out.size() > 12) out = out.substr(0, 11) + "~";
    return out;
}

}  // namespace mox::launch
