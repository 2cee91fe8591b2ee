#pragma once

// The move a jog call starts, the same for every make: direction 1 towards the
// positive end, 2 towards the negative end, anything else a halt.

#include "drives/Drive.h"

namespace travix {

inline int startJogMove(Drive& drive, int direction, double velocity, double acceleration, double deceleration,
                        double targetPositive, double targetNegative)
{
    if (direction == 1) {
        return drive.moveAbsolute(targetPositive, velocity, acceleration, deceleration);
    }
    if (direction == 2) {
        return drive.moveAbsolute(targetNegative, velocity, acceleration, deceleration);
    }
    return drive.setHaltTrigger();
}

} // namespace travix
