// The name map that records where each renamed or foldered file came from,
// so that extract can put it back. The map is plain text, two columns per
// line: the archive name, then the original path relative to the folder the
// add ran in.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace mox::launch {

// One line of a name map.
struct MapLine {
    std::string archive_name;
    std::string path;  // relative, '/' between folders
    size_t line = 0;   // where parse_map found it
};

// The path with '\' and every control byte written as an escape (\\, \t, \n,
// \r, \xHH), and a blank at its start or end as \x20, so that each path is
// one line whatever it holds; unescape_map_path reverses it and returns false
// on a malformed escape.
std::string escape_map_path(const std::string& path);
bool unescape_map_path(const std::string& text, std::string& out);

// The text of a map file: a comment line that says what the columns are,
// then one line per entry, the archive name, a tab and the escaped path.
std::string format_map(const std::vector<MapLine>& lines);
// The same made a line at a time (no list of the lines held): the comment
// line, then each line added to it.
std::string map_text_head();
void add_map_line(std::string& text, const std::string& archive_name, const std::string& path);

struct MapParse {
    std::vector<MapLine> lines;
    std::vector<std::string> errors;  // "line N: what is wrong"
};
// Reads map text: blank lines and lines starting with '#' are passed over;
// otherwise the archive name runs to the first blank or tab, the path (which
// the blanks and tabs after the name do not belong to) to the end of the line
// (a CR before the newline dropped). An archive name that is not an 8.3 name,
// a line with no path, a malformed escape or an archive name given twice is
// an error of its line.
MapParse parse_map(const std::string& text);

// The relative path with "." components and repeated or trailing '/'
// dropped; ".." stays.
std::string normalize_path(const std::string& path);
// Why `path` cannot be placed under a target folder ("is absolute", "leaves
// the folder through ..", "is empty", "holds a NUL byte"); empty when every
// component stays inside.
std::string target_path_problem(const std::string& path);
// The path as a map holds it: normalised, each ".." taking back the
// component before it, a leading '/' and the ".." that would climb above the
// start dropped (a file named from outside the folder the add ran in is put
// back inside the target). target_path_problem is empty for every result
// but "".
std::string map_path_of(const std::string& path);

// The largest map mox reads: a line of about 100 bytes for each of 650,000
// entries.
inline constexpr size_t MAP_FILE_CAP = 64u << 20;

// Reads and writes map files. read_map_file: false with `error` set when the
// file cannot be read, is not a regular file (a FIFO, a device: never waited
// on) or is larger than MAP_FILE_CAP; the parse's own errors are in `out`. write_map_file
// writes a temporary file beside `path`, syncs it and renames it over `path`,
// so that a map is always whole; false with `error` set on failure.
bool read_map_file(const std::string& path, MapParse& out, std::string& error);
// The map file of that text, as write_map_file writes it.
bool write_map_text(const std::string& path, const std::string& text, std::string& error);
bool write_map_file(const std::string& path, const std::vector<MapLine>& lines, std::string& error);

// The map a command puts files back by: archive name -> path under the
// target, normalised. False when the file cannot be read, or when a line is
// malformed, holds a path that would leave the target, names the path of an
// earlier line ("line N: the path of X is also the path of Y (line M)") or,
// with `target` given (the folder the paths are under), the map file itself
// (each said in `errors`, "line N: ..."): such a map is refused whole,
// before anything is written.
bool load_target_map(const std::string& file, std::map<std::string, std::string>& out,
                     std::vector<std::string>& errors, const std::string& target = "");

}  // namespace mox::launch
