// The offsets a report was told were said while the runs went.
#include <gtest/gtest.h>

#include "launcher/view/report.h"

namespace mox::launch {
namespace {

TEST(SaidSet, HoldsEachOnceInAnyOrder) {
    struct Case {
        std::vector<int64_t> inserted;
        std::vector<int64_t> held;
    };
    const Case cases[] = {
        {{}, {}},
        {{0, 33, 90}, {0, 33, 90}},           // rising, as the runs say them
        {{33, 33, 90, 90}, {33, 90}},         // twice
        {{90, 0, 33, 0, 5}, {0, 5, 33, 90}},  // out of order
    };
    for (const Case& c : cases) {
        SaidSet said;
        for (int64_t v : c.inserted) said.insert(v);
        EXPECT_EQ(said.size(), c.held.size());
        EXPECT_EQ(said.empty(), c.held.empty());
        for (int64_t v : c.held) EXPECT_EQ(said.count(v), 1u) << v;
        for (int64_t v : {-1, 1, 32, 34, 91}) EXPECT_EQ(said.count(v), 0u) << v;
    }
}

}  // namespace
}  // namespace mox::launch
