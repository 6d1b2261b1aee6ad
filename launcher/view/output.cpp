// The output choice of the running mox program.
#include "launcher/view/output.h"

namespace mox::launch {

namespace {
OutputChoice g_choice;
}  // namespace

void set_output_choice(const OutputChoice& choice) {
    g_choice = choice;
}

const OutputChoice& output_choice() {
    return g_choice;
}

}  // namespace mox::launch
