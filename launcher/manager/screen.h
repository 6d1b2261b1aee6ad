// What the manager shows, drawn into the 80 x 25 grid by pure functions: the
// lists in the workers' panel (rows 3-16, columns 23-78) inside a frame, the
// commands and their keys in the columns left of it, the details of the
// highlighted name, the status rows 23-24 as the workers use them, and the
// boxes (a job's report, the help, a prompt) and the viewer over them. The
// colours are the workers' three attribute bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/manager/grid.h"
#include "launcher/manager/lists.h"
#include "launcher/manager/sources.h"

namespace mox::launch {

// The attribute bytes the launcher gives the workers (normal, highlight,
// list), used here by the same roles.
inline constexpr uint8_t NORMAL_COLOUR = 0x07;
inline constexpr uint8_t HIGHLIGHT_COLOUR = 0x70;
inline constexpr uint8_t LIST_COLOUR = 0x1F;

enum class Side { folder = 0, archive = 1 };

struct ManagerState {
    std::string folder;        // the folder shown, an absolute path
    std::string folder_error;  // why it could not be read
    std::string archive;       // the archive's path ("" when none is open)
    std::string archive_dir;   // the folder of its tree shown ("" the top)
    ArchiveFigures figures;
    PanelList lists[2];  // by Side
    Side side = Side::folder;
    bool squeeze = true;     // S: add squeezed, else stored
    bool move = false;       // M: the job moves (deletes what it copied)
    bool ark_files = false;  // B: .ARK files are taken too
    bool free_known = false;
    uint64_t free = 0;  // bytes free in the folder's file system
    std::string line;   // row 1: a prompt with what is typed, or a message
};

PanelList& shown_list(ManagerState& s);
const PanelList& shown_list(const ManagerState& s);

// The manager's screen: every cell of `g`.
void draw_manager(const ManagerState& s, Grid& g);

// The panel alone, as a worker draws it: the rectangle cleared in the list
// colour, one page of names from `list.top` with their marks (a 10h triangle
// for a tag, parentheses for a bracketed name), a folder's name followed by
// a backslash, and, when `highlight`, the cursor's slot in the highlight
// colour.
void draw_panel(const PanelList& list, Grid& g, bool highlight);

// A box of lines over the screen (a job's report, the help): a frame with
// the title on rows 1-23, the lines from `first` inside it, and the keys
// that move and leave it on its bottom edge.
struct TextBox {
    std::string title;
    std::vector<std::string> lines;  // UTF-8 or ASCII, shown in code page 437
    int first = 0;
};
inline constexpr int BOX_LINES = 21;  // lines a box shows at a time
inline constexpr int BOX_WIDTH = 72;  // and characters of a line
void draw_box(const TextBox& box, Grid& g);

// A file's content page by page: as text (lines at newlines, tabs to
// columns of 8, long lines wrapped) or as hex (16 bytes a line).
struct Viewer {
    std::string title;           // what is viewed
    std::vector<uint8_t> bytes;  // the content (perhaps its first part)
    bool cut = false;            // the content is longer than `bytes`
    bool hex = false;
    int64_t first = 0;           // first line shown
    std::vector<size_t> starts;  // text: where each line starts (viewer_layout)
};
inline constexpr int VIEWER_LINES = 23;  // rows 1-23
inline constexpr int VIEWER_WIDTH = 80;
// Lays the text lines out (after `bytes` or `hex` changed); `first` kept in range.
void viewer_layout(Viewer& v);
int64_t viewer_line_count(const Viewer& v);
// True when the content looks like text: no NUL and few control bytes.
bool looks_like_text(const std::vector<uint8_t>& bytes);
void draw_viewer(const Viewer& v, Grid& g);

// A UTF-8 (or ASCII) line in code page 437 bytes: each character that the
// code page holds as its byte, anything else as '?'; control bytes as '?'.
std::string cp437_text(const std::string& utf8);

}  // namespace mox::launch
