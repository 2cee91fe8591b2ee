/*
 * Integrates a trapezoidal profile exactly. advance() splits each step into phases, and each step
 * function handles one phase of the current mode and returns the time it used. The loop continues
 * with the time left until it is used up or the axis holds. moveTo, moveAt and brake only set the
 * mode and its rates; the motion itself happens in advance(). A positioning move ends in Holding
 * with inTarget set.
 */
#include "sim/MotionProfile.h"

#include <algorithm>
#include <cmath>

namespace travix::sim {

namespace {

// Below these, distances, speeds and times count as zero.
constexpr double kEpsilon = 1e-9;
// Phases per advance(): a step holds at most a handful of phase changes; the
// limit only guards against a phase that makes no progress.
constexpr int kMaxPhases = 64;

bool positive(double value)
{
    // NaN and infinities are refused along with zero and negative values.
    return std::isfinite(value) && value > 0;
}

double sign(double value)
{
    // Zero counts as positive, so a move that starts exactly at the target uses direction +1.
    return value < 0 ? -1.0 : 1.0;
}

} // namespace

int MotionProfile::moveTo(double target, double velocity, double acceleration, double deceleration)
{
    if (!std::isfinite(target) || !positive(velocity) || !positive(acceleration) ||
        !positive(deceleration)) {
        return -1;
    }
    // Position and velocity carry over, so a move can be changed in flight and the new profile
    // starts from the current state.
    start(Mode::Positioning, acceleration, deceleration);
    target_ = target;
    maxVelocity_ = velocity;
    return 0;
}

int MotionProfile::moveAt(double velocity, double acceleration, double deceleration)
{
    // The velocity may be zero or negative; only the two rates must be positive.
    if (!std::isfinite(velocity) || !positive(acceleration) || !positive(deceleration)) {
        return -1;
    }
    start(Mode::Velocity, acceleration, deceleration);
    targetVelocity_ = velocity;
    return 0;
}

void MotionProfile::start(Mode mode, double acceleration, double deceleration)
{
    mode_ = mode;
    acceleration_ = acceleration;
    deceleration_ = deceleration;
    inTarget_ = false;
}

int MotionProfile::brake(double deceleration)
{
    if (!positive(deceleration)) {
        return -1;
    }
    // inTarget survives only if the axis already holds; braking a running move clears it.
    inTarget_ = inTarget_ && mode_ == Mode::Holding;
    if (mode_ != Mode::Holding) {
        mode_ = Mode::Braking;
        deceleration_ = deceleration;
    }
    return 0;
}

void MotionProfile::halt()
{
    // Uses the rates of the last move; before any move that is the initial deceleration of 1.
    brake(deceleration_);
}

void MotionProfile::setPosition(double position)
{
    position_ = position;
    stand();
    // A position set from outside is not the end of a move, so inTarget is cleared.
    inTarget_ = false;
}

void MotionProfile::stand()
{
    velocity_ = 0;
    mode_ = Mode::Holding;
}

void MotionProfile::accelerate(double rate, double t)
{
    // Position is updated first because it needs the velocity at the start of the interval.
    position_ += velocity_ * t + rate * t * t / 2;
    velocity_ += rate * t;
}

void MotionProfile::advance(double seconds)
{
    // A zero, negative or non-finite step passes no time.
    double left = std::isfinite(seconds) && seconds > 0 ? seconds : 0;
    for (int phase = 0; phase < kMaxPhases && left > 0 && mode_ != Mode::Holding; ++phase) {
        double used = 0;
        switch (mode_) {
        case Mode::Positioning:
            used = stepPositioning(left);
            break;
        case Mode::Velocity:
            used = stepVelocity(left);
            break;
        case Mode::Braking:
            used = stepBraking(left);
            break;
        case Mode::Holding:
            break;
        }
        // A phase that uses no time, such as arriving at the target, still counts, and the loop
        // then re-checks the mode.
        left -= used;
    }
}

double MotionProfile::stepPositioning(double left)
{
    const double diff = target_ - position_;
    const double direction = sign(diff);
    const double distance = std::fabs(diff);
    const double speed = velocity_ * direction; // toward the target
    const double vmax = maxVelocity_;
    const double d = deceleration_;
    const double a = acceleration_;

    if (distance <= kEpsilon && std::fabs(velocity_) <= kEpsilon) {
        position_ = target_;
        stand();
        inTarget_ = true;
        return 0;
    }
    if (speed < 0) {
        // Moving away: brake to standstill first.
        return rampVelocity(0, d, left);
    }

    // Speed at which the braking curve to the target is met when accelerating
    // from `speed`, and the time until then.
    const double peak = std::sqrt((2 * a * d * distance + d * speed * speed) / (a + d));
    // peak is the speed at which the acceleration ramp meets the braking curve. With a = d = 1,
    // speed 0 and distance 1: peak = sqrt(2/2) = 1 and timeToCurve = 1 s. Accelerating covers 0.5
    // and braking covers the other 0.5.
    const double timeToCurve = (peak - speed) / a;
    // This is the distance left before braking must begin; zero or less means the axis is on the
    // braking curve now.
    const double onCurveSlack = distance - brakingDistance(speed, d);
    const bool onCurve = onCurveSlack <= kEpsilon * std::max(1.0, distance) ||
                         (speed < vmax && timeToCurve <= kEpsilon);
    if (onCurve) {
        // The axis is at the target but still moving: it overshoots, braking with d, and a later
        // phase brings it back.
        if (distance <= kEpsilon) {
            // At the target but still moving: overshoot, braking with d, then come back.
            return rampVelocity(0, d, left);
        }
        // Brake so as to stop exactly at the target.
        const double rate = speed * speed / (2 * distance);
        // A constant deceleration from v to 0 over s takes 2s/v. For example, v = 2 and s = 1 give
        // rate 2 and a stop time of 1 s, so the axis lands on the target despite rounding.
        const double stopTime = 2 * distance / speed;
        if (stopTime <= left) {
            position_ = target_;
            stand();
            inTarget_ = true;
            return stopTime;
        }
        accelerate(-direction * rate, left);
        return left;
    }
    if (speed < vmax - kEpsilon) {
        const double toVmax = (vmax - speed) / a;
        // The phase ends at the earliest event: end of step, reaching vmax, or meeting the braking
        // curve.
        const double t = std::min({left, toVmax, timeToCurve});
        accelerate(direction * a, t);
        // Snaps to vmax exactly so rounding cannot leave the speed just below it and start another
        // tiny phase.
        if (t == toVmax) {
            velocity_ = direction * vmax;
        }
        return t;
    }
    if (speed > vmax + kEpsilon) {
        // The move was changed to a lower velocity: slow down to it.
        const double t = std::min(left, (speed - vmax) / d);
        accelerate(-direction * d, t);
        return t;
    }
    // Cruises at vmax until the braking point, which is onCurveSlack away.
    const double t = std::min(left, onCurveSlack / vmax);
    velocity_ = direction * vmax;
    position_ += velocity_ * t;
    return t;
}

double MotionProfile::rampVelocity(double goal, double rate, double left)
{
    // rate is positive and the direction comes from the sign of the gap, so the same ramp serves
    // speeding up and slowing down.
    const double needed = std::fabs(goal - velocity_) / rate;
    if (needed <= left) {
        accelerate(sign(goal - velocity_) * rate, needed);
        velocity_ = goal;
        return needed;
    }
    accelerate(sign(goal - velocity_) * rate, left);
    return left;
}

double MotionProfile::stepVelocity(double left)
{
    // Already at the target velocity: cruises for the rest of the step.
    if (std::fabs(targetVelocity_ - velocity_) <= kEpsilon) {
        velocity_ = targetVelocity_;
        position_ += velocity_ * left;
        return left;
    }
    // Faster in the same direction: accelerate; otherwise slow down (through
    // standstill when the direction changes).
    const bool speedingUp = velocity_ * targetVelocity_ >= 0 &&
                            std::fabs(targetVelocity_) > std::fabs(velocity_);
    if (speedingUp) {
        return rampVelocity(targetVelocity_, acceleration_, left);
    }
    // On a direction change the ramp goes to 0 first. For v = 2, target -1 and d = 1, that takes 2
    // s; the next phase sees velocity 0 and speeds up with the acceleration.
    return rampVelocity(velocity_ * targetVelocity_ < 0 ? 0 : targetVelocity_, deceleration_, left);
}

double MotionProfile::stepBraking(double left)
{
    const double used = rampVelocity(0, deceleration_, left);
    // rampVelocity sets the velocity exactly to the goal when reached, so this equality holds at
    // standstill.
    if (velocity_ == 0) {
        stand();
    }
    return used;
}

double MotionProfile::moveDuration(double distance, double velocity, double acceleration,
                                   double deceleration)
{
    distance = std::fabs(distance);
    const double rampDistance =
        velocity * velocity / (2 * acceleration) + brakingDistance(velocity, deceleration);
    // If the ramps fit, the move is a trapezoid with a cruise part; otherwise it is a triangle.
    // For distance 1, v = 2 and a = d = 1, the ramps need 4, so peak = 1 and the time is 2 s.
    if (distance >= rampDistance) {
        return velocity / acceleration + velocity / deceleration + (distance - rampDistance) / velocity;
    }
    const double peak = std::sqrt(2 * distance * acceleration * deceleration / (acceleration + deceleration));
    return peak / acceleration + peak / deceleration;
}

double MotionProfile::brakingDistance(double speed, double deceleration)
{
    return speed * speed / (2 * deceleration);
}

} // namespace travix::sim
