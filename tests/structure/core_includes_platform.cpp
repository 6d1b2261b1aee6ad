// Builds: core/ stands on platform/.
#include "core/block.h"
#include "platform/platform.h"

int probe_core_includes_platform() {
    return static_cast<int>(mox::MEM_SIZE);
}
