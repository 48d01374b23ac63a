// The neighbours that are still stand-ins, one line each, so that the owner
// who lands the real module removes its line here. None is left: every
// neighbour the program's setup fills is the real one.

#include <gtest/gtest.h>

namespace corvane::agents {
namespace {

TEST(StandIns, ListedForTheirOwners) { SUCCEED(); }

}  // namespace
}  // namespace corvane::agents
