/*
 * Simulates one drive axis around a motion profile, with every member behind one mutex so state()
 * returns a consistent snapshot. Motion commands take effect only when mayMove() and the profile
 * accept them. advance() steps the profile and finishes homing at the switch. A fault unpowers and
 * brakes the axis and blocks powerOn() until resetFault().
 */
#include "sim/Axis.h"

namespace travix::sim {

Axis::Axis(std::string name, double quickStopDeceleration)
    : name_(std::move(name)), quickStopDeceleration_(quickStopDeceleration)
{
}

AxisState Axis::state() const
{
    std::lock_guard lock(mutex_);
    AxisState s;
    s.position = profile_.position();
    s.velocity = profile_.velocity();
    s.powered = powered_;
    // An axis that is homing is never reported in target, because the move only reaches the switch
    // and the position is re-referenced there.
    s.inTarget = profile_.inTarget() && !homing_;
    s.stationary = profile_.stationary();
    s.homed = homed_;
    s.homing = homing_;
    s.fault = fault_;
    s.faultCode = faultCode_;
    s.linkUp = linkUp_;
    s.target = profile_.target();
    return s;
}

int Axis::powerOn()
{
    std::lock_guard lock(mutex_);
    // A fault must be cleared with resetFault() before power comes back.
    if (fault_) {
        return -1;
    }
    powered_ = true;
    return 0;
}

void Axis::powerOff()
{
    std::lock_guard lock(mutex_);
    powered_ = false;
    homing_ = false;
    profile_.brake(quickStopDeceleration_);
}

int Axis::moveTo(double target, double velocity, double acceleration, double deceleration)
{
    std::lock_guard lock(mutex_);
    // homing_ is cleared only when the new move is accepted; a refused move leaves homing running.
    if (!mayMove() || profile_.moveTo(target, velocity, acceleration, deceleration) != 0) {
        return -1;
    }
    homing_ = false;
    return 0;
}

int Axis::moveAt(double velocity, double acceleration, double deceleration)
{
    std::lock_guard lock(mutex_);
    if (!mayMove() || profile_.moveAt(velocity, acceleration, deceleration) != 0) {
        return -1;
    }
    homing_ = false;
    return 0;
}

void Axis::halt()
{
    std::lock_guard lock(mutex_);
    homing_ = false;
    profile_.halt();
}

void Axis::quickStop()
{
    std::lock_guard lock(mutex_);
    homing_ = false;
    profile_.brake(quickStopDeceleration_);
}

int Axis::brake(double deceleration)
{
    std::lock_guard lock(mutex_);
    if (profile_.brake(deceleration) != 0) {
        return -1;
    }
    homing_ = false;
    return 0;
}

int Axis::home(double velocity, double acceleration, double homePosition)
{
    std::lock_guard lock(mutex_);
    // Drives to the switch, using `acceleration` for both speeding up and slowing down. homed_ is
    // cleared only once that move is accepted.
    if (!mayMove() || profile_.moveTo(homeSwitch_, velocity, acceleration, acceleration) != 0) {
        return -1;
    }
    homed_ = false;
    homing_ = true;
    homePosition_ = homePosition;
    return 0;
}

void Axis::resetFault()
{
    std::lock_guard lock(mutex_);
    // This does not power the axis on again.
    fault_ = false;
    faultCode_ = 0;
}

void Axis::advance(std::int64_t micros)
{
    std::lock_guard lock(mutex_);
    // Converts microseconds to the profile's seconds.
    profile_.advance(static_cast<double>(micros) / 1e6);
    if (homing_ && profile_.inTarget()) {
        // At the switch: this is the reference point from now on.
        homing_ = false;
        homed_ = true;
        // Shifts the switch by the same offset as the position, so it keeps its physical place. A
        // switch at 10 with home position 0, reached at 10, becomes 0.
        homeSwitch_ += homePosition_ - profile_.position();
        profile_.setPosition(homePosition_);
    }
}

void Axis::setTruePosition(double position)
{
    std::lock_guard lock(mutex_);
    homing_ = false;
    profile_.setPosition(position);
}

void Axis::setHomeSwitch(double position)
{
    std::lock_guard lock(mutex_);
    homeSwitch_ = position;
}

void Axis::injectFault(int code)
{
    std::lock_guard lock(mutex_);
    fault_ = true;
    faultCode_ = code;
    // Like powerOff(), a fault brakes at the quick-stop deceleration.
    powered_ = false;
    homing_ = false;
    profile_.brake(quickStopDeceleration_);
}

void Axis::setLinkUp(bool up)
{
    std::lock_guard lock(mutex_);
    linkUp_ = up;
}

} // namespace travix::sim
