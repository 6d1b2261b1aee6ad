// The manager's two lists, the folder's files and the archive's entries, as
// the workers' selection lists keep them: a flag byte (SEL_SELECTED for a
// tag, SEL_BRACKETED for a .ARK name, SEL_ENCRYPTED) and a name, with what
// the screen shows beside them. The cursor moves over the panel's slots (4
// to a row, 56 to a page) and the tags change by key or by pattern; all of
// it is pure, so that tests run it on values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mox::launch {

// The panel's geometry, as both workers draw it: rows 3-16, columns 23-78,
// 4 slots of 14 columns to a row, each slot a mark column and 13 cells.
inline constexpr int PANEL_TOP = 3;
inline constexpr int PANEL_BOTTOM = 16;
inline constexpr int PANEL_LEFT = 23;
inline constexpr int PANEL_RIGHT = 78;
inline constexpr int PANEL_SLOTS_A_ROW = 4;
inline constexpr int PANEL_SLOT_WIDTH = 14;
inline constexpr int PANEL_PAGE = (PANEL_BOTTOM - PANEL_TOP + 1) * PANEL_SLOTS_A_ROW;  // 56

struct ListItem {
    uint8_t flags = 0;    // SEL_SELECTED, SEL_BRACKETED, SEL_ENCRYPTED
    std::string name;     // as shown: code page 437 bytes, at most 12
    std::string key;      // what a job names it by: the file's name on disk, the entry's name
    bool folder = false;  // a folder to go into ("..": the one above)
    // A folder of the archive's tree index (its key is its path): tagged,
    // extract takes its whole tree.
    bool tree_folder = false;
    int64_t size = 0;     // a file's size, an entry's unpacked size
    int64_t packed = 0;   // an entry's packed size
    uint8_t method = 0;   // an entry's method byte
    int64_t offset = -1;  // an entry's offset in the archive
    std::string when;     // date and time shown: "YYYY-MM-DD HH:MM:SS"
};

struct PanelList {
    std::vector<ListItem> items;
    int cursor = 0;  // the highlighted item
    int top = 0;     // the item in the panel's first slot, a multiple of 4
};

// The slot of item `index` when the page starts at `top`: its row and the
// column of its name (the mark column is one to the left); false when the
// item is not on the page.
bool slot_of(int index, int top, int& row, int& name_col);

// Moves the cursor by `delta` items (clamped to the list) and turns the
// panel so that it stays on the page: by rows, so that the slots keep their
// columns.
void list_move(PanelList& list, int delta);
void list_home(PanelList& list);
void list_end(PanelList& list);
// The cursor set to `index` (clamped), the page turned as by list_move.
void list_go(PanelList& list, int index);
// After the items changed: the tags kept on the items of the same keys, the
// cursor kept on the item of the same key when it is still there, else
// clamped.
void list_replace(PanelList& list, std::vector<ListItem> items);

// True when the item may be tagged: a file, an entry, a folder (add takes
// its whole tree, extract the archive folder's), but never "..".
bool taggable(const ListItem& item);
// Space or Ins: the highlighted item's tag flips, and the cursor goes to the
// next item.
void list_toggle(PanelList& list);
// + and -: every file or entry whose name the shell pattern matches (case
// ignored) is tagged (or untagged); returns how many changed. Folders are
// tagged one by one only (Space), as a tagged folder brings its tree.
int list_tag_pattern(PanelList& list, const std::string& pattern, bool tag);
// The tags of the items of these keys taken off (a job has worked on them).
void list_untag(PanelList& list, const std::vector<std::string>& keys);
// *: every file's or entry's tag flips (folders keep theirs).
void list_invert(PanelList& list);
// The first item at or after `from` (going round) whose name starts with
// `prefix`, case ignored; -1 when none.
int list_find(const PanelList& list, const std::string& prefix, int from);

// What a job works on: the keys of the tagged items, or, when none is
// tagged, of the highlighted item when it may be tagged.
std::vector<std::string> job_names(const PanelList& list);
int tagged_count(const PanelList& list);
int64_t tagged_bytes(const PanelList& list);

// A host file name as the panel shows it, in code page 437: ASCII as it is,
// each UTF-8 character that the code page holds as its byte, anything else
// as '?'; a name longer than 12 is cut to 11 and ends in '~'.
std::string panel_name(const std::string& host_name);

}  // namespace mox::launch
