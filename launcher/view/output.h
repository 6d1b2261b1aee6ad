// How the mox program speaks: how much it says (-q, -v) and whether the
// screen has colour (--color, NO_COLOR). Set once from the command line,
// before a command runs.
#pragma once

namespace mox::launch {

enum class Verbosity { quiet, normal, verbose };
enum class ColourChoice { automatic, always, never };

struct OutputChoice {
    Verbosity verbosity = Verbosity::normal;
    ColourChoice colour = ColourChoice::automatic;
};

void set_output_choice(const OutputChoice& choice);
const OutputChoice& output_choice();

}  // namespace mox::launch
