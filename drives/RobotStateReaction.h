#pragma once

// How the motion drivers react to the robot's state: the rules every make
// follows alike.

namespace travix {

// Safety status bit of the robot's reduced mode.
inline constexpr int kReducedModeBit = 0x0002;

// Whether a running absolute move must go out again at the robot's new speed:
// the program plays (runtime state 2) and the speed slider has moved by at
// least 0.1 % or reduced mode was entered or left.
inline bool moveFollowsNewSpeed(int runtimeState, bool absoluteMoveRunning, double speedFraction,
                                double previousSpeedFraction, int safetyStatusBits,
                                int previousSafetyStatusBits)
{
    const bool sliderMoved = speedFraction >= previousSpeedFraction + 0.001 ||
                             speedFraction <= previousSpeedFraction - 0.001;
    const bool reducedModeChanged = ((safetyStatusBits ^ previousSafetyStatusBits) & kReducedModeBit) != 0;
    return runtimeState == 2 && absoluteMoveRunning && (sliderMoved || reducedModeChanged);
}

// Safety status bits of a robot stopped for safety (protective, safeguard and
// emergency stops, stopped for safety): its axes must stop too.
inline constexpr int kSafetyStopBits = 0x04F0;

// What a motion driver remembers of the robot's state, updated by
// followRobotState().
struct RobotStateSeen {
    int& safetyStatusBits;
    int& runtimeState;
    double& speedFraction;
};

// Takes one robot state through the rules every make follows: a safety stop
// stops the axis (`safetyStop`, the make's own way); a running program that
// stops or pauses halts it (`halt`); a running absolute move
// (`absoluteMoveRunning`, asked after those two) goes out again at a new speed
// (`reissue`, which finds the new state already taken over). 0, or the code of
// the step that failed; the state is then not taken over.
template <class SafetyStop, class Halt, class AbsoluteMoveRunning, class Reissue>
int followRobotState(RobotStateSeen seen, int safetyStatusBits, int runtimeState, int speedPercent,
                     SafetyStop safetyStop, Halt halt, AbsoluteMoveRunning absoluteMoveRunning,
                     Reissue reissue)
{
    if ((safetyStatusBits & kSafetyStopBits) != 0) {
        if (const int result = safetyStop(); result != 0) {
            return result;
        }
    }
    const bool wasRunning = seen.runtimeState == 0 || seen.runtimeState == 2 || seen.runtimeState == 3;
    if (wasRunning && (runtimeState == 1 || runtimeState == 4)) {
        if (const int result = halt(); result != 0) {
            return result;
        }
    }
    seen.runtimeState = runtimeState;
    const double fraction = speedPercent / 100.0;
    const bool follow = moveFollowsNewSpeed(runtimeState, absoluteMoveRunning(), fraction, seen.speedFraction,
                                            safetyStatusBits, seen.safetyStatusBits);
    seen.speedFraction = fraction;
    seen.safetyStatusBits = safetyStatusBits;
    if (follow) {
        reissue();
    }
    return 0;
}

} // namespace travix
