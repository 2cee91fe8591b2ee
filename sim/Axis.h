#pragma once

// One simulated axis of the cell: the motor and mechanics behind a drive. A
// drive model (the register map of a V90, CMMT or NT60 on its bus) turns the
// registers written by virtual-plc into the commands below and fills its
// status registers from state(); the cell advances every axis with time and
// injects faults, link loss and true positions through the hooks.
//
// Glue of a register-level drive model, in outline:
//   on a control word write:  enable bit -> powerOn()/powerOff(),
//                             start bit  -> moveTo(setpoint, v, a, d) or home(...),
//                             halt bit   -> halt(), quick stop bit -> quickStop(),
//                             reset bit  -> resetFault()
//   on a status read:         AxisState s = axis.state(); map its flags to bits
//   on every request:         if (!axis.state().linkUp) stay silent
//
// Positions are in the drive model's own unit (whatever its setpoints use);
// velocities per second. Thread-safe: drive models run on their bus threads,
// the cell on its own.

#include "sim/MotionProfile.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace travix::sim {

struct AxisState {
    double position = 0;
    double velocity = 0;
    bool powered = false;
    bool inTarget = false;   // the last positioning move ended at its target
    bool stationary = true;  // not moving
    bool homed = false;
    bool homing = false;     // a homing run is under way
    bool fault = false;
    int faultCode = 0;
    bool linkUp = true;      // false: the drive does not answer on its bus
    double target = 0;       // the target of the last positioning move
};

class Axis {
public:
    // Quick stop and power-off brake with `quickStopDeceleration`.
    Axis(std::string name, double quickStopDeceleration);

    const std::string& name() const { return name_; }
    AxisState state() const;

    // What a drive model commands. The int results are 0, or -1 when the axis
    // refuses (not powered, faulted, or values not finite and positive).
    int powerOn();                 // -1 while faulted
    void powerOff();               // the brake engages: stops with the quick-stop deceleration
    int moveTo(double target, double velocity, double acceleration, double deceleration);
    int moveAt(double velocity, double acceleration, double deceleration); // signed velocity
    void halt();                   // stops with the move's own deceleration
    void quickStop();              // stops with the quick-stop deceleration
    int brake(double deceleration); // stops with this deceleration; -1 unless finite and positive
    // Runs to the home switch; there the position becomes `homePosition` and
    // the axis counts as homed.
    int home(double velocity, double acceleration, double homePosition = 0.0);
    void resetFault();             // clears an injected fault

    // What the cell does.
    void advance(std::int64_t micros);
    void setTruePosition(double position);
    void setHomeSwitch(double position);   // where homing ends (default 0)
    void injectFault(int code);            // quick stop, power off, fault flag
    void setLinkUp(bool up);

private:
    bool mayMove() const { return powered_ && !fault_; }

    const std::string name_;
    const double quickStopDeceleration_;
    mutable std::mutex mutex_;
    MotionProfile profile_;
    bool powered_ = false;
    bool homed_ = false;
    bool homing_ = false;
    double homeSwitch_ = 0;
    double homePosition_ = 0;
    bool fault_ = false;
    int faultCode_ = 0;
    bool linkUp_ = true;
};

} // namespace travix::sim
