// How the mox program speaks: how much it says (-q, -v), whether the screen
// has colour (--color, NO_COLOR) and whether the report is JSON (--json). Set once from the command
// line, before a command runs.
#pragma once

namespace mox::launch {

enum class Verbosity { quiet, normal, verbose };
enum class ColourChoice { automatic, always, never };

struct OutputChoice {
    Verbosity verbosity = Verbosity::normal;
    ColourChoice colour = ColourChoice::automatic;
    // --json: standard output holds the report as one JSON object alone.
    bool json = false;
};

void set_output_choice(const OutputChoice& choice);
const OutputChoice& output_choice();

}  // namespace mox::launch
