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

} // namespace travix
