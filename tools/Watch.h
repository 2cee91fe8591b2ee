#pragma once

// travixctl watch: one sample of the drives of a PLC slot, read through the
// daemon's query methods, and its table.

#include "tools/DaemonClient.h"

#include <string>
#include <vector>

namespace travix::ctl {

// Drive numbers of a PLC.
inline constexpr int kDrivesPerPlc = 6;
// Status of a power query for a slot without a drive and for a drive whose
// link is broken.
inline constexpr int kEmptySlot = -31;
inline constexpr int kLinkLost = -25;

struct DriveSample {
    int drive = 0;
    int powerStatus = 0; // 0 off, 1 on, negative: the query's failure status
    std::string type;
    int positionStatus = 0;
    double position = 0;
    int inTarget = 0;
    int fault = 0;
};

// Reads one drive (the further queries only when the power query found it).
// A CallResult; the first failing call's error in `error`.
int readDrive(DaemonClient& client, int slot, int drive, DriveSample& sample, std::string& error);

// The table of one sample; slots without a drive are left out.
std::string formatTable(int slot, const std::vector<DriveSample>& samples);

} // namespace travix::ctl
