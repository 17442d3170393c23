// The progress line, with a clock the test controls.
#include <gtest/gtest.h>

#include "cli/cli.h"

using namespace varlo;

namespace {
std::time_t fakenow = 1000;
std::time_t fakeclock() { return fakenow; }

std::string show(double fraction) {
    testing::internal::CaptureStdout();
    progressshow(fraction);
    return testing::internal::GetCapturedStdout();
}
}  // namespace

TEST(Progress, PercentEtaAndRedraw) {
    resetsettings();
    progress.clock = fakeclock;
    fakenow = 1000;
    progressstart();
    EXPECT_EQ(show(0.0), "   0% processed\r");   // no ETA in the first second
    EXPECT_EQ(show(0.004), "\r");                // same percent, same second
    EXPECT_EQ(show(0.25), "  25% processed\r");
    fakenow = 1002;
    EXPECT_EQ(show(0.25), "  25% processed, ETA =   6sec\r");
    EXPECT_EQ(show(0.5), "  50% processed\r");   // the old ETA text stays visible
    fakenow = 1003;
    EXPECT_EQ(show(1.0), " 100% processed, ETA =   0sec\r");
    fakenow = 1004;
    EXPECT_EQ(show(0.0), "   0% processed, ETA =   0sec\r");  // fraction 0: ETA 0

    progressstart();
    EXPECT_EQ(progress.lastpercent, -1);
    EXPECT_EQ(progress.lastsec, 0);
    quiet = 1;
    EXPECT_EQ(show(0.5), "");  // not even "\r"
    progress.clock = nullptr;
    resetsettings();
}
