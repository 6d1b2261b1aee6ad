// The worker's status line names the file in work by its DOS path in the
// run's folder, which is a stage folder (.mox-stage-XXXXXX) when the files
// reach the worker through one (an extract through a name map). As shown,
// the line names the file's own path instead, shortened from the left.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace mox::launch {

// The DOS form of host folder `dir` as the workers paint it: "C:" and the
// path with each "/" as "\".
std::string dos_folder_text(const std::string& dir);

// What the workers' status line names file `name` by when they run in the
// folder whose DOS form is `dos_dir`: the folder and the name, or the name
// alone where the folder's text is 53 characters or longer.
std::string worker_status_text(const std::string& dos_dir, const std::string& name);

// Rewrites row 23 of `page` (the 80 x 25 cells of character and attribute
// of the worker's active page): where the text after its label ("Unsqueezing
// :  ") is `dos_dir` + "\" + NAME, or NAME alone, and `path_of(NAME)` is not
// empty, the cells from there to the row's end get that path in code page
// 437 ("..." and its end where it is too long, "?" for a character the code
// page lacks) in the attribute of the text's first cell, then blanks (in
// the attributes the cells had).
// Anything else is left as it is.
void show_own_path(uint8_t* page, const std::string& dos_dir,
                   const std::function<std::string(const std::string& name)>& path_of);

}  // namespace mox::launch
