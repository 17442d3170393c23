// The progress line, with a clock the test controls.
#include <gtest/gtest.h>

#include "cli/cli.h"

using namespace varlo;

namespace {
std::time_t fakenow = 1000;
std::time_t fakeclock() { return fakenow; }

std::string show(ProgressState& p, double fraction) {
    testing::internal::CaptureStdout();
    progressshow(p, fraction);
    return testing::internal::GetCapturedStdout();
}
}  // namespace

TEST(Progress, PercentEtaAndRedraw) {
    ProgressState progress;
    progress.clock = fakeclock;
    fakenow = 1000;
    progressstart(progress);
    EXPECT_EQ(show(progress, 0.0), "   0% processed\r");   // no ETA in the first second
    EXPECT_EQ(show(progress, 0.004), "\r");                // same percent, same second
    EXPECT_EQ(show(progress, 0.25), "  25% processed\r");
    fakenow = 1002;
    EXPECT_EQ(show(progress, 0.25), "  25% processed, ETA =   6sec\r");
    EXPECT_EQ(show(progress, 0.5), "  50% processed\r");   // the old ETA text stays visible
    fakenow = 1003;
    EXPECT_EQ(show(progress, 1.0), " 100% processed, ETA =   0sec\r");
    fakenow = 1004;
    EXPECT_EQ(show(progress, 0.0), "   0% processed, ETA =   0sec\r");  // fraction 0: ETA 0

    progressstart(progress);
    EXPECT_EQ(progress.lastpercent, -1);
    EXPECT_EQ(progress.lastsec, 0);
    progress.quiet = 1;
    EXPECT_EQ(show(progress, 0.5), "");  // not even "\r"
}

// The converters reach the line only through the sink made for it.
TEST(Progress, SinkDrivesItsOwnState) {
    ProgressState a, b;
    a.clock = b.clock = fakeclock;
    fakenow = 2000;
    const ProgressSink sink = progresssink(a);
    progressstart(sink);
    testing::internal::CaptureStdout();
    progressshow(sink, 0.5, 100);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "  50% processed\r");
    EXPECT_EQ(a.lastpercent, 50);
    EXPECT_EQ(b.lastpercent, -1);
    // An empty sink shows nothing.
    testing::internal::CaptureStdout();
    progressstart(ProgressSink{});
    progressshow(ProgressSink{}, 0.5, 100);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// A source of unknown length has no fraction: the line shows the seconds of
// audio done, and the final percentage blanks what is left of that text.
TEST(Progress, AudioTimeWhenTheLengthIsUnknown) {
    ProgressState progress;
    progress.clock = fakeclock;
    fakenow = 3000;
    progressstart(progress);
    testing::internal::CaptureStdout();
    progressshowtime(progress, 12.25);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " 12.2 sec of audio processed\r");
    testing::internal::CaptureStdout();
    progressshowtime(progress, 1234.5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " 1234.5 sec of audio processed\r");
    testing::internal::CaptureStdout();
    progressshow(progress, 1.0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " 100% processed" + std::string(15, ' ') + "\r");
    progress.quiet = 1;
    testing::internal::CaptureStdout();
    progressshowtime(progress, 1.0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
