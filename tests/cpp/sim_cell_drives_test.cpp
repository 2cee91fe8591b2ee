// The cell's drive commands: which drives can be added, what is refused, and
// the serial line and the CMMT's listening socket they bring with them.

#include "sim/Cell.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

using travix::sim::Cell;

namespace {

struct Step {
    const char* command;
    const char* answer; // the answer starts with this
};

TEST(CellDrives, AddListAndRefuse)
{
    Cell cell(0);
    const Step steps[] = {
        {"drive line", "error no serial line yet"},
        {"drive add v90 track 3 2.5", "ok"},
        {"drive add nt60 gantry 7", "ok"},
        {"drive add cmmt lift 127.0.0.2", "ok"},
        {"drive list", "ok gantry=nt60:7 lift=cmmt:127.0.0.2 track=v90:3"},
        {"axis list", "ok gantry lift track"},
        // Names, slave ids and addresses are taken once; makes and values checked.
        {"drive add nt60 track 9", "error axis \"track\" exists"},
        {"drive add nt60 other 3", "error slave 3 is taken by \"track\""},
        {"drive add v90 other 0", "error a slave id is a number from 1 to 247"},
        {"drive add v90 other 248", "error a slave id is a number from 1 to 247"},
        {"drive add v90 other x", "error a slave id is a number from 1 to 247"},
        {"drive add cmmt other 192.168.0.10", "error a CMMT of the cell lives on a loopback address"},
        {"drive add cmmt other 127.0.0.2", "error cannot listen on 127.0.0.2:502"},
        {"drive add cmmt other localhost", "error a CMMT of the cell lives on a loopback address"},
        {"drive add servo other 4", "error makes: v90, nt60, cmmt"},
        {"drive add v90 other 4 -1", "error quick-stop deceleration must be a positive number"},
        {"drive add v90", "error unknown drive command"},
        {"axis other state", "error no axis \"other\""},
        {"axis track state", "ok position=0.000000 velocity=0.000000 powered=0"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.command);
        // The answer is shown as it came: running the command again would
        // answer another question ("exists" for a drive just added).
        const std::string answer = cell.command(step.command);
        EXPECT_EQ(answer.rfind(step.answer, 0), 0u) << answer;
    }

    const std::string pty = cell.command("drive line");
    ASSERT_EQ(pty.rfind("ok /dev/pts/", 0), 0u) << pty;
    struct stat info {};
    EXPECT_EQ(stat(pty.substr(3).c_str(), &info), 0);
}

} // namespace
