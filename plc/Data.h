#pragma once

// The drive PLC link of travix-daemon: the two PLC connection slots, the lock
// that serialises all PLC traffic, the robot power state that gates motion,
// the network scanner, and one request operation per protocol command.
//
// Every operation takes the PLC connection slot `plcDeviceNumber` (0 or 1)
// first. Results: 0 or the value read on success; -20 socket error or time-out,
// -21 answer not matching, -80 robot not fully turned on (motion). Text
// queries fail with "ERROR_4" (slot not open / input not cleared), "ERROR_3"
// (write), "ERROR_2" (read or time-out), "ERROR_1" (answer not matching).
// Lists start with the status, followed by the values.

#include "network/NetworkScanner.h"
#include "plc/SocketClient.h"

#include "common/Socket.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace travix {

namespace protocol {
struct Message;
} // namespace protocol
namespace detail {
struct PlcRequest;
struct PlcExchange;
} // namespace detail

class Data {
public:
    // How long a request waits for its answer line.
    static constexpr std::int64_t kAnswerTimeoutMicros = 2000000;
    static constexpr int kPlcSlots = 2;
    static constexpr const char* kIpSettingsAddress = "255.255.255.255";

    explicit Data(std::int64_t answerTimeoutMicros = kAnswerTimeoutMicros,
                  std::string ipSettingsAddress = kIpSettingsAddress,
                  std::string scanBroadcastAddress = NetworkScanner::kBroadcastAddress,
                  int scanPort = NetworkScanner::kDiscoveryPort,
                  std::int64_t scanListenMicros = NetworkScanner::kListenMicros);
    ~Data();

    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;

    // Sample title of "set_title"/"get_title" (stored as given; empty at start).
    // Guarded by a lock of its own, never held up by PLC traffic.
    std::string getTitle() const;
    void setTitle(const std::string& title);

    // Bits of the most recent robot state request; bit 0: robot fully on.
    int getRobotPowerState();
    // The robot's state is no longer known (its stream broke off): motion is
    // refused until the next robot state request says the robot is on.
    void clearRobotPowerState();

    // --- connection slots -------------------------------------------------
    // 0 connected, -20 failed.
    int connectDrivePlc(const std::string& ipAddress, int port, int plcDeviceNumber);
    // 0 closed (also when not open), -1 failed.
    int disconnectDrivePlc(int plcDeviceNumber);
    // Broadcasts the network-settings record "10000;text1;text2;text3;text4;"
    // to the given UDP port. Always 0.
    int setIpSettingsPlc(const std::string& text1, int port, const std::string& text2,
                         const std::string& text3, const std::string& text4);

    // --- network scanner --------------------------------------------------
    int startNetworkScan();
    int getNetworkScannerStatus();
    std::string getNetworkScanResults(int index);

    // --- response reading ---------------------------------------------------
    // Discards complete lines already waiting. 0 drained, -1 not open or failure.
    // Requests call it only while nothing is outstanding on the slot.
    int clearInputTcpSocket(SocketClient& client);

    // --- PLC configuration ------------------------------------------------
    int drivePlc_AddDriveToPlc(int plcDeviceNumber, int driveNumber, int driveType,
                               const std::string& address);
    int drivePlc_DeleteDriveFromPlc(int plcDeviceNumber, int driveNumber);

    // --- drive commands ---------------------------------------------------
    int drive_SetPowerOn(int plcDeviceNumber, int driveNumber);
    int drive_SetPowerOff(int plcDeviceNumber, int driveNumber);
    int drive_SetResetTrigger(int plcDeviceNumber, int driveNumber);
    int drive_SetHaltTrigger(int plcDeviceNumber, int driveNumber);
    int drive_SetDistancePerMotorRotation(int plcDeviceNumber, int driveNumber,
                                          double distancePerMotorRotation);
    int drive_SetInstCloneSoftwareLimitSwitches(int plcDeviceNumber, int driveNumber, int enable,
                                                double limitA, double limitB);
    int drivePlc_CompareInstClonesWithDrive(int plcDeviceNumber, int driveNumber);
    int drive_CheckDriveBasicSettings(int plcDeviceNumber, int driveNumber);
    // 1 when the slot is not open.
    int drive_ResetBusWatchdog(int plcDeviceNumber, int driveNumber);
    int drive_Reboot(int plcDeviceNumber, int driveNumber);
    int drive_SaveZeroPointOffset(int plcDeviceNumber, int driveNumber, int value);
    int drive_SaveInstClonesToDrive(int plcDeviceNumber, int driveNumber, int value);

    // --- motion (refused with -80 while bit 0 of the robot power state is clear)
    int drive_ExecuteHoming(int plcDeviceNumber, int driveNumber, int homingMethod,
                            double value1, double value2, double value3, int value4,
                            double value5, double value6);
    int drive_MoveAbsolute(int plcDeviceNumber, int driveNumber, double position, double velocity,
                           double acceleration, double deceleration);
    int drive_MoveRelative(int plcDeviceNumber, int driveNumber, double distance, double velocity,
                           double acceleration, double deceleration);
    int drive_MoveVelocity(int plcDeviceNumber, int driveNumber, int direction, double velocity,
                           double acceleration, double deceleration);
    int drive_MoveJog(int plcDeviceNumber, int driveNumber, int direction, double velocity,
                      double acceleration, double deceleration, double positiveEnd,
                      double negativeEnd);

    // --- PLC queries ------------------------------------------------------
    // 1 the PLC answers, 0 the slot is not open (nothing sent), -20, -21.
    int isDrivePlcConnected(int plcDeviceNumber);
    std::string drivePlc_GetMacAdress(int plcDeviceNumber);
    std::string drivePlc_GetSubNetMask(int plcDeviceNumber);
    std::string drivePlc_GetGateway(int plcDeviceNumber);
    std::string drivePlc_GetDeviceName(int plcDeviceNumber);
    int drivePlc_GetNumberOfDrives(int plcDeviceNumber);
    // Stores `robotStatusBits` as the robot power state, then sends the state.
    // 0 answered, 1 slot not open (nothing sent), -20, -21.
    int drivePlc_SyncRobotState(int plcDeviceNumber, int safetyStatusBits, int runtimeState,
                                int robotStatusBits, int speedPercent);
    // The same for a state read from the robot controller: it gates motion only
    // until `knownUntilMicros` (monotonic clock); a newer state must follow by
    // then. A request that waited for the lock cannot make an old state new.
    int drivePlc_SyncRobotStateKnownUntil(int plcDeviceNumber, int safetyStatusBits,
                                          int runtimeState, int robotStatusBits,
                                          int speedPercent, std::int64_t knownUntilMicros);

    // --- drive queries ----------------------------------------------------
    std::vector<int> drive_GetCurrentFaultCodes(int plcDeviceNumber, int driveNumber,
                                                int numberOfCodes);
    int drive_GetPowerStatus(int plcDeviceNumber, int driveNumber);
    int drive_GetHomingStatus(int plcDeviceNumber, int driveNumber);
    int drive_GetFaultStatus(int plcDeviceNumber, int driveNumber);
    std::vector<int> drive_GetStatusBits(int plcDeviceNumber, int driveNumber);
    int drive_GetPowerSetpoint(int plcDeviceNumber, int driveNumber);
    double drive_GetDistancePerMotorRotation(int plcDeviceNumber, int driveNumber);
    std::vector<double> drive_GetSoftwareLimitSwitches(int plcDeviceNumber, int driveNumber);
    std::vector<double> drive_GetPosition(int plcDeviceNumber, int driveNumber);
    int drive_GetStationary(int plcDeviceNumber, int driveNumber);
    int drive_GetInTargetPosition(int plcDeviceNumber, int driveNumber);
    std::string drive_GetDriveType(int plcDeviceNumber, int driveNumber);
    double drive_GetMaxRotationSpeed(int plcDeviceNumber, int driveNumber);

private:
    // A request sent on a slot whose answer has not come yet.
    struct Outstanding {
        const protocol::Message* message;
        int driveNumber;
        bool done = false;   // an answer line is in `line`, or the read failed
        bool failed = false; // the connection failed or went away
        std::string line;
    };
    // What the link knows of one slot besides its socket.
    struct SlotLink {
        // Sent and not yet answered, oldest first.
        std::list<Outstanding*> outstanding;
        // The latest requests whose answer time ran out: their answers may
        // still arrive, after a later request went out. A line that answers
        // one of them and no outstanding request is skipped, not taken as
        // an outstanding request's (mismatching) answer.
        struct OwedAnswer {
            const protocol::Message* message;
            int driveNumber;
        };
        std::deque<OwedAnswer> owed;
        // One waiting request at a time reads the socket for all of them.
        bool readerActive = false;
        // The slot's socket is being connected: requests find it not open.
        bool connecting = false;
        // Ends a reader's wait when the slot's socket is about to change.
        FileDescriptor wake;
    };
    static constexpr std::size_t kMaxOwedAnswers = 8;

    SocketClient* slot(int plcDeviceNumber);
    // The one algorithm of every request operation: gate, drain, send, read, match.
    detail::PlcExchange exchange(const detail::PlcRequest& request);
    // Waits (link lock held in `lock`) until `request` has its line or its time ran out.
    // 0 answered, -1 read failure or time-out.
    int awaitAnswer(std::unique_lock<std::mutex>& lock, int plcDeviceNumber, Outstanding& request,
                    std::int64_t deadline);
    // Reads every complete line waiting on the slot and hands each to its request.
    // -1 when the connection failed.
    int readAndSortLines(int plcDeviceNumber);
    // With `oldestTakesAny` false, a line that answers no outstanding request
    // is dropped instead of going to the oldest one.
    void sortLine(SlotLink& link, std::string line, bool oldestTakesAny = true);
    // Before a GUI request: reads the lines waiting on the slot; those that
    // answer an outstanding request go to it, the others are dropped.
    // -1 when the connection failed.
    int dropStaleLines(int plcDeviceNumber);
    // Ends every outstanding request of the slot as failed.
    void failOutstanding(SlotLink& link);
    // Before the slot's socket changes: no reader may be waiting on it (link lock held).
    void quietSlot(std::unique_lock<std::mutex>& lock, int plcDeviceNumber);

    mutable std::mutex titleMutex_;
    std::string title_;
    // Serialises the requests of the GUI (every request but the robot state's)
    // and the slots' set-up: one of them at a time across both slots, held
    // for the whole exchange.
    std::mutex mutex_;
    // Guards the sockets, the outstanding requests and the robot power state;
    // held only for short steps, never across a wait.
    std::mutex linkMutex_;
    std::condition_variable linkChanged_;
    int robotPowerState_ = 0;
    std::int64_t robotStateKnownUntil_ = -1; // monotonic µs; -1: no limit
    SocketClient plcClients_[kPlcSlots];
    SlotLink links_[kPlcSlots];
    NetworkScanner networkScanner_;
    const std::int64_t answerTimeoutMicros_;
    const std::string ipSettingsAddress_;
};

} // namespace travix
