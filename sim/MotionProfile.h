#pragma once

// Trapezoidal motion of one axis: position and velocity integrated from a
// positioning target (with velocity, acceleration and deceleration), a
// velocity target, or a braking deceleration. Pure: time passes only through
// advance(), which integrates exactly (phase changes inside a step are taken
// at their moment), so the result does not depend on the step size.
//
// Positions and velocities are in the axis's own units (per second).

namespace travix::sim {

class MotionProfile {
public:
    enum class Mode {
        Holding,     // standing still
        Positioning, // on the way to a target
        Velocity,    // approaching or keeping a velocity
        Braking,     // braking to standstill
    };

    double position() const { return position_; }
    double velocity() const { return velocity_; }
    Mode mode() const { return mode_; }
    double target() const { return target_; }
    // The last positioning move ended at its target and nothing moved since.
    bool inTarget() const { return inTarget_; }
    bool stationary() const { return mode_ == Mode::Holding; }

    // Starts (or changes) a move to `target`. -1 (nothing changes) unless
    // velocity, acceleration and deceleration are finite and positive and the
    // target is finite.
    int moveTo(double target, double velocity, double acceleration, double deceleration);
    // Approaches the signed `velocity` (accelerating with `acceleration`,
    // slowing down with `deceleration`) and keeps it. -1 for values as above.
    int moveAt(double velocity, double acceleration, double deceleration);
    // Brakes to standstill with `deceleration`; -1 unless finite and positive.
    int brake(double deceleration);
    // Brakes with the deceleration of the current move.
    void halt();
    // The axis stands at `position` (a true position set from outside).
    void setPosition(double position);

    // Lets `seconds` pass.
    void advance(double seconds);

    // Time a move over `distance` takes from standstill to standstill.
    static double moveDuration(double distance, double velocity, double acceleration,
                               double deceleration);
    // Distance needed to brake from `speed` with `deceleration`.
    static double brakingDistance(double speed, double deceleration);

private:
    void start(Mode mode, double acceleration, double deceleration);
    // One phase of the current mode, at most `left` seconds; the time used.
    double stepPositioning(double left);
    double stepVelocity(double left);
    double stepBraking(double left);
    // Changes the velocity toward `goal` at `rate` (positive) for at most
    // `left` seconds; the time used (goal reached exactly when less than left).
    double rampVelocity(double goal, double rate, double left);
    // Constant acceleration `rate` (signed) for `t` seconds.
    void accelerate(double rate, double t);
    void stand();

    Mode mode_ = Mode::Holding;
    double position_ = 0;
    double velocity_ = 0;
    double target_ = 0;
    double maxVelocity_ = 0;
    double acceleration_ = 1;
    double deceleration_ = 1;
    double targetVelocity_ = 0;
    bool inTarget_ = false;
};

} // namespace travix::sim
