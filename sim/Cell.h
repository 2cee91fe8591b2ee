#pragma once

// The simulated robot cell: the robot behind its RTDE server, the axes, and
// the line-based control language that scripts drive it with. Every control
// line gets one answer line, "ok" (with values for queries) or "error " and
// the reason. Events (accepted commands that change something) are written to
// standard output with the cell's time, so that a run can be plotted.

#include "sim/Axis.h"
#include "sim/CmmtModel.h"
#include "sim/Robot.h"
#include "sim/RtdeController.h"
#include "sim/SimulatedRtuLine.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace travix::sim {

inline constexpr std::uint16_t kRtdePort = 30004;
// The controller streams at the frequency its client asks for; this period
// holds until then (125 Hz, the daemon's frequency).
inline constexpr std::chrono::microseconds kRtdePeriod{8000};
// Port of the CMMT models on their loopback addresses.
inline constexpr int kCmmtPort = CmmtModel::kPort;
// Quick-stop deceleration of an axis added without one.
inline constexpr double kDefaultQuickStopDeceleration = 1000.0;

class Cell {
public:
    // Serves RTDE on 127.0.0.1:`rtdePort` (0: a free port); throws when it
    // cannot listen. CMMT models listen on `cmmtPort` of their addresses.
    explicit Cell(std::uint16_t rtdePort = kRtdePort,
                  std::chrono::microseconds rtdePeriod = kRtdePeriod, int cmmtPort = kCmmtPort);

    std::uint16_t rtdePort() const { return controller_.port(); }

    // An axis of the cell; a drive model keeps the reference. A name already
    // taken gives the axis of that name.
    Axis& addAxis(const std::string& name, double quickStopDeceleration);
    Axis* findAxis(const std::string& name);

    // Executes one control line; the answer without line end.
    std::string command(const std::string& line);
    // Advances every axis to now and writes the trace when one is due.
    void advance();
    bool quitRequested() const;

    // Writes "time axis position velocity" lines every `periodMicros`, and
    // the robot's events as "# event time command" lines (taken over: closed
    // with the cell).
    void setTrace(std::FILE* file, std::int64_t periodMicros);

    // Seconds since the cell started.
    double elapsedSeconds() const;

private:
    using Words = std::vector<std::string>;
    struct CommandEntry;

    std::string robotCommand(const Words& words);
    std::string axisCommand(const Words& words);
    std::string rtdeCommand(const Words& words);
    std::string driveCommand(const Words& words);
    std::string addDriveLocked(const std::string& make, const std::string& name, const std::string& address,
                               double quickStopDeceleration);
    std::string axisListLocked() const;
    void publishRobotLocked();
    void logEvent(const std::string& line);

    const std::int64_t startMicros_;
    RtdeController controller_;
    mutable std::mutex mutex_;
    Robot robot_;
    std::map<std::string, std::unique_ptr<Axis>> axes_;
    const int cmmtPort_;
    // The drive models (after the axes: they go first). The serial line with
    // the V90s and NT60s is made with the first of them.
    std::unique_ptr<SimulatedRtuLine> line_;
    std::vector<std::unique_ptr<CmmtModel>> cmmts_;
    std::map<std::string, std::string> drives_; // axis name: "make:address"
    std::int64_t lastAdvanceMicros_;
    bool quit_ = false;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> trace_{nullptr, &std::fclose};
    std::int64_t tracePeriodMicros_ = 0;
    std::int64_t nextTraceMicros_ = 0;
};

} // namespace travix::sim
