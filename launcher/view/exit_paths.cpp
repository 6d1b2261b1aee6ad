// Restoring functions run at exit and on an uncaught exception.
#include "launcher/view/exit_paths.h"

#include <cstdlib>
#include <exception>

namespace mox::launch {

namespace {

constexpr int MAX_STOPS = 4;
void (*g_stops[MAX_STOPS])() = {};
int g_count = 0;
std::terminate_handler g_previous_terminate = nullptr;

// The latest registered first, as atexit runs them.
void on_terminate() {
    for (int i = g_count - 1; i >= 0; --i) g_stops[i]();
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

}  // namespace

void restore_on_exit(void (*stop)()) {
    for (int i = 0; i < g_count; ++i) {
        if (g_stops[i] == stop) return;
    }
    if (g_count == MAX_STOPS) return;
    if (g_count == 0) g_previous_terminate = std::set_terminate(on_terminate);
    g_stops[g_count++] = stop;
    std::atexit(stop);
}

}  // namespace mox::launch
