// Must not build: core/ stands below screen/, so the screen's headers are not
// on core's include path.
#include "core/block.h"
#include "screen/panel.h"

int probe_core_includes_screen() {
    return mox::KEY_ESC;
}
