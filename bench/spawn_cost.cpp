// What one worker start costs the launcher, with the launcher's own heap at
// a given size: the heap is allocated and written (so that its pages are
// real), then a worker is started ROUNDS times on a token it refuses, which
// makes it paint its message and exit at once. Prints the median, the
// lowest and the highest time of one start in microseconds.
//
//   spawn_cost HEAP_MIB [ROUNDS]     (the worker: worker_path("mox2"))
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "launcher/run/run.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: spawn_cost HEAP_MIB [ROUNDS]\n");
        return 2;
    }
    const size_t heap_mib = std::strtoul(argv[1], nullptr, 10);
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
    // Many small blocks, as a launcher holding a large tree has them.
    std::vector<std::unique_ptr<char[]>> heap;
    constexpr size_t block = 4096;
    for (size_t i = 0; i < heap_mib * 1024 * 1024 / block; ++i) {
        heap.emplace_back(new char[block]);
        std::memset(heap.back().get(), static_cast<int>(i), block);
    }
    mox::launch::RunSpec spec;
    spec.worker = mox::launch::worker_path("mox2");
    spec.test.args = std::vector<std::string>{"NOTRUN"};
    spec.keep_image = false;
    std::vector<double> us;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const mox::launch::RunResult r = mox::launch::run_worker(spec);
        const auto end = std::chrono::steady_clock::now();
        if (r.status != 255) {
            std::fprintf(stderr, "spawn_cost: the worker ended with %d\n", r.status);
            return 1;
        }
        us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(us.begin(), us.end());
    std::printf("%zu MiB heap: %.0f us per start (low %.0f, high %.0f, %d rounds)\n", heap_mib,
                us[us.size() / 2], us.front(), us.back(), rounds);
    return 0;
}
