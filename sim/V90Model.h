#pragma once

// A SINAMICS V90 at register level, as a slave of SimulatedRtuLine. Registers
// are named as the drive's documentation writes them (40100 is address 99 on
// the line). Besides keeping registers it
// - reacts to the control word as a drive that reaches every target at once
//   (power status, homing, absolute and relative tasks, fault acknowledge),
//   or, glued to an axis of the cell, commands that axis (power, quick stop,
//   homing, tasks with the written velocity and the acceleration and
//   deceleration the overrides give, fault acknowledge) and reads status bits
//   and actual values back from it;
// - serves the acyclic parameter channel from 40601: a request written there is
//   answered "busy" for a number of polls, then with the PROFIdrive response,
//   or refused, answered with a wrong reference or count, or never finished;
// - fails telegrams on order (RtuSlave::failNext, failForGood) and logs every
//   telegram with its monotonic time (RtuSlave::telegrams).

#include "sim/SimulatedRtuLine.h"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace travix::sim {

class V90Model : public RtuSlave {
public:
    static constexpr int kRegisterBase = 40001;
    static constexpr int kControlWord = 40100;
    static constexpr int kTargetPosition = 40102;
    static constexpr int kTargetVelocity = 40104;
    static constexpr int kStatusWord = 40110;
    static constexpr int kActualVelocity = 40114;
    static constexpr int kMaxRotationSpeed = 40324;
    static constexpr int kActualPosition = 40350;
    static constexpr int kMaxAcceleration = 40880;
    static constexpr int kMaxDeceleration = 40882;
    static constexpr int kAccelerationOverride = 40934;
    static constexpr int kDecelerationOverride = 40935;
    static constexpr int kChannel = 40601;
    static constexpr int kChannelWords = 122;

    // How the parameter channel answers the next requests.
    enum class ChannelReply {
        Ready,          // the PROFIdrive response after the busy polls
        Refused,        // channel state 3 instead of ready
        NegativeAck,    // response identifier with the error bit (0x81 / 0x82) and error number 0x14
        WrongReference, // response reference 0x7F instead of the request's
        WrongCount,     // one parameter more than asked for
        NeverReady,     // busy for ever
    };

    // The drive's own homing settings: the axis runs to its home switch with these.
    static constexpr double kHomingVelocity = 0.1;
    static constexpr double kHomingAcceleration = 0.5;

    // Stationary in target, maximum acceleration and deceleration 100.00,
    // overrides 100 %, maximum rotation speed 3000.
    explicit V90Model(Axis* axis = nullptr);

    void set(int number, std::uint16_t value);
    std::uint16_t get(int number);
    void set32(int number, std::int32_t value); // high word first
    std::int32_t get32(int number);

    // Values served for a parameter read (values in their low bytes).
    void setParameter(int number, std::uint8_t dataType, std::vector<std::uint32_t> values);
    // The value last written to a parameter through the channel.
    std::optional<std::uint32_t> writtenParameter(int number);
    // Every request written to the channel, word for word.
    std::vector<std::vector<std::uint16_t>> channelRequests();
    void setChannelReply(ChannelReply reply);
    // Polls answered "busy" before each response is ready.
    void setChannelBusyPolls(int polls);
    // The next response, word for word from 40601 on (state word first),
    // instead of the one the model would build.
    void setChannelResponse(std::vector<std::uint16_t> words);

protected:
    void read(int address, int count, std::vector<std::uint16_t>& values) override;
    void write(int address, const std::vector<std::uint16_t>& values) override;
    // Called with the lock held after the control word changed from `previous`.
    virtual void controlWordWritten(std::uint16_t previous, std::uint16_t current);

    // Helpers for derived models; the lock is held.
    std::uint16_t& reg(int number) { return registers_[number - kRegisterBase]; }
    std::int32_t reg32(int number);
    void setReg32(int number, std::int32_t value);
    void setStatusBit(int bit, bool on);

private:
    // What the control word change means for the axis.
    void commandAxis(std::uint16_t previous, std::uint16_t current);
    // Status word and actual values as the axis has them now.
    void readAxis();

    struct Parameter {
        std::uint8_t dataType;
        std::vector<std::uint32_t> values;
    };
    void channelRequest(const std::vector<std::uint16_t>& request);
    std::vector<std::uint16_t> respond(const std::vector<std::uint16_t>& request);

    std::map<int, Parameter> parameters_;
    std::map<int, std::uint32_t> written_;
    std::vector<std::vector<std::uint16_t>> channelRequests_;
    ChannelReply reply_ = ChannelReply::Ready;
    int busyPolls_ = 2;
    int busyLeft_ = 0;
    std::optional<std::vector<std::uint16_t>> scriptedResponse_;
    std::vector<std::uint16_t> response_; // from 40601 on, state word first
};

} // namespace travix::sim
