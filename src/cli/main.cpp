#include "cli/cli.h"

// The one place where a run ends: its report becomes the exit status, its
// error a message and a status.
int main(int argc, char** argv) {
    varlo::catchsignals();
    varlo::Result<varlo::RunReport> run = varlo::runconversion(argc, argv);
    if (!run) varlo::endwith(run.error());
    if (run->answered == varlo::RunSettings::Ask::info) return varlo::show(run->infotext);
    if (run->answered == varlo::RunSettings::Ask::batch) {
        if (run->endsignal) varlo::endbysignal(run->endsignal);
        return run->status;
    }
    if (run->answered != varlo::RunSettings::Ask::convert) return varlo::answer(run->answered);
    return 0;
}
