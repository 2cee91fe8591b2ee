#include "plc/Data.h"

#include "common/Clock.h"
#include "common/Log.h"
#include "protocol/Protocol.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

namespace travix {

namespace detail {

// Log lines a request writes when a step fails.
enum LogKey : unsigned {
    kLogWrite = 1,     // W: the request could not be sent
    kLogRead = 2,      // R: no answer line (read failure or time-out)
    kLogMismatch = 4,  // C: a command's answer does not match
    kLogFormat = 8,    // F: a query's answer does not match
    kLogRobotOff = 16, // G: motion refused
};

struct PlcRequest {
    int code = 0;
    int plcDeviceNumber = 0;
    std::optional<int> driveNumber;
    std::vector<protocol::Value> values;
    unsigned logs = 0;
    bool motion = false;                // gated by bit 0 of the robot power state
    bool reportNotOpen = false;         // a slot that is not open is an answer of its own
    std::optional<int> robotStatusBits; // stored as the robot power state first
    std::int64_t robotStateKnownUntil = -1; // with it: monotonic end of its validity, -1 none
    // Further condition on a matching answer (the values it carries); an
    // answer that fails it counts as not matching.
    bool (*answerUsable)(const std::vector<std::string>& fields) = nullptr;
};

// How an exchange ended.
enum class Outcome {
    Answered,   // a matching answer is in `fields`
    NoSlot,     // plcDeviceNumber names no slot
    NotOpen,    // the slot holds no connection (operations with reportNotOpen)
    NotCleared, // the slot holds no connection or its stale input could not be read
    WriteFailed,
    ReadFailed,
    Mismatch,
    RobotOff, // motion refused by the robot power state
};

struct PlcExchange {
    Outcome outcome;
    std::vector<std::string> fields;
};

} // namespace detail

namespace {

using namespace detail;
using Fields = std::vector<std::string>;
using protocol::Value;
namespace code = protocol::code;

constexpr const char* kFile = "Data";

// An operation's result for each way it can fail.
template <class R>
struct Failures {
    R notSent; // no slot, slot not open, stale input not cleared
    R writeFailed;
    R readFailed;
    R mismatch;
    R notOpen; // slot not open, for operations that answer that themselves
    R robotOff;
};

Failures<int> intFailures(int notOpen = -20)
{
    return {-20, -20, -20, -21, notOpen, -80};
}

const Failures<double> kRealFailures{-20.0, -20.0, -20.0, -1.0, -20.0, -20.0};

const Failures<std::string> kTextFailures{"ERROR_4", "ERROR_3", "ERROR_2",
                                          "ERROR_1", "ERROR_4", "ERROR_4"};

// A list's failures: the error code followed by fixed filler values.
template <class T>
Failures<std::vector<T>> listFailures(std::vector<T> filler)
{
    auto with = [&filler](T first) {
        std::vector<T> list{first};
        list.insert(list.end(), filler.begin(), filler.end());
        return list;
    };
    return {with(-20), with(-20), with(-20), with(-21), with(-20), with(-20)};
}

template <class R, class Convert>
R resultOf(const PlcExchange& exchange, const Failures<R>& failures, Convert convert)
{
    switch (exchange.outcome) {
    case Outcome::Answered:
        return convert(exchange.fields);
    case Outcome::NotOpen:
        return failures.notOpen;
    case Outcome::WriteFailed:
        return failures.writeFailed;
    case Outcome::ReadFailed:
        return failures.readFailed;
    case Outcome::Mismatch:
        return failures.mismatch;
    case Outcome::RobotOff:
        return failures.robotOff;
    case Outcome::NoSlot:
    case Outcome::NotCleared:
        break;
    }
    return failures.notSent;
}

// --- request kinds ----------------------------------------------------------

PlcRequest makeRequest(int code, int plc, std::optional<int> drive, std::vector<Value> values,
                       unsigned logs)
{
    PlcRequest r;
    r.code = code;
    r.plcDeviceNumber = plc;
    r.driveNumber = drive;
    r.values = std::move(values);
    r.logs = logs;
    return r;
}

PlcRequest command(int code, int plc, int drive, std::vector<Value> values = {})
{
    return makeRequest(code, plc, drive, std::move(values), kLogWrite | kLogRead | kLogMismatch);
}

PlcRequest motion(int code, int plc, int drive, std::vector<Value> values)
{
    PlcRequest r = makeRequest(code, plc, drive, std::move(values),
                               kLogWrite | kLogRead | kLogMismatch | kLogRobotOff);
    r.motion = true;
    return r;
}

PlcRequest plcQuery(int code, int plc, std::vector<Value> values = {}, unsigned logs = kLogWrite | kLogRead)
{
    return makeRequest(code, plc, std::nullopt, std::move(values), logs);
}

PlcRequest driveQuery(int code, int plc, int drive, unsigned extraLogs = 0,
                      std::vector<Value> values = {})
{
    return makeRequest(code, plc, drive, std::move(values), kLogWrite | kLogRead | extraLogs);
}

// --- answer conversions (the answer has been matched) -----------------------

int statusField(const Fields& f)
{
    return protocol::parseInt(f[2]);
}

int alwaysZero(const Fields&)
{
    return 0;
}

int isOne(const Fields& f)
{
    return f[2] == "1" ? 1 : 0;
}

double realField(const Fields& f)
{
    return protocol::parseReal(f[2]);
}

std::string textField1(const Fields& f)
{
    return f[1];
}

// Reals of an answer must be finite numbers: XML-RPC cannot carry anything else.
bool isFiniteReal(const std::string& field)
{
    return std::isfinite(protocol::parseReal(field));
}

bool realField2Usable(const Fields& f)
{
    return isFiniteReal(f[2]);
}

PlcRequest withUsableAnswer(PlcRequest request, bool (*usable)(const Fields&))
{
    request.answerUsable = usable;
    return request;
}

// A text value that would split the request into other fields or lines.
bool breaksFraming(const std::string& text)
{
    return text.find_first_of(";\n") != std::string::npos;
}

void logWithName(const char* before, const char* name, const char* after)
{
    logError(std::string(before) + name + after, kFile);
}

} // namespace

// --- object -------------------------------------------------------------------

Data::Data(std::int64_t answerTimeoutMicros, std::string ipSettingsAddress,
           std::string scanBroadcastAddress, int scanPort, std::int64_t scanListenMicros)
    : networkScanner_(std::move(scanBroadcastAddress), scanPort, scanListenMicros),
      answerTimeoutMicros_(answerTimeoutMicros), ipSettingsAddress_(std::move(ipSettingsAddress))
{
    for (SlotLink& link : links_) {
        link.wake.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    }
}

// Members go in reverse order: the scanner first (waiting for a running
// scan), then both slots are closed.
Data::~Data() = default;

std::string Data::getTitle() const
{
    std::lock_guard<std::mutex> lock(titleMutex_);
    return title_;
}

void Data::setTitle(const std::string& title)
{
    std::lock_guard<std::mutex> lock(titleMutex_);
    title_ = title;
}

int Data::getRobotPowerState()
{
    std::lock_guard<std::mutex> lock(linkMutex_);
    return robotPowerState_;
}

void Data::clearRobotPowerState()
{
    std::lock_guard<std::mutex> lock(linkMutex_);
    robotPowerState_ = 0;
    robotStateKnownUntil_ = -1;
}

SocketClient* Data::slot(int plcDeviceNumber)
{
    if (plcDeviceNumber < 0 || plcDeviceNumber >= kPlcSlots) {
        return nullptr;
    }
    return &plcClients_[plcDeviceNumber];
}

void Data::failOutstanding(SlotLink& link)
{
    for (Outstanding* request : link.outstanding) {
        request->done = true;
        request->failed = true;
    }
    link.outstanding.clear();
    linkChanged_.notify_all();
}

void Data::quietSlot(std::unique_lock<std::mutex>& lock, int plcDeviceNumber)
{
    SlotLink& link = links_[plcDeviceNumber];
    while (link.readerActive) {
        const std::uint64_t one = 1;
        if (write(link.wake.get(), &one, sizeof one) < 0) {
            // The counter is full: the reader wakes all the same.
        }
        linkChanged_.wait(lock);
    }
    failOutstanding(link);
    link.owed.clear(); // a new or closed connection owes nothing
}

// --- connection slots -----------------------------------------------------------

int Data::connectDrivePlc(const std::string& ipAddress, int port, int plcDeviceNumber)
{
    SocketClient* client = slot(plcDeviceNumber);
    int result = -1;
    if (client != nullptr && port > 0 && port <= 65535) {
        std::lock_guard<std::mutex> guiLock(mutex_);
        {
            std::unique_lock<std::mutex> lock(linkMutex_);
            quietSlot(lock, plcDeviceNumber);
            client->closeSocket();
            links_[plcDeviceNumber].connecting = true;
        }
        // While it connects, requests find the slot not open and leave its
        // socket alone; the other slot goes on meanwhile.
        // A slot that carried the settings broadcast becomes a stream client again.
        client->setDomain(AF_INET);
        client->setType(SOCK_STREAM);
        client->setIpAddress(ipAddress);
        client->setPort(port);
        logOut("(II) Try to connect to " + loggedText(ipAddress) + ":" + std::to_string(port) +
               " plcDeviceNumber:" + std::to_string(plcDeviceNumber));
        result = client->connectSocketServer(
            static_cast<int>((answerTimeoutMicros_ + 999) / 1000));
        std::lock_guard<std::mutex> lock(linkMutex_);
        links_[plcDeviceNumber].connecting = false;
    }
    if (result != 0) {
        logError("(EE) Connection to plc-server failed.");
        return -20;
    }
    return 0;
}

int Data::disconnectDrivePlc(int plcDeviceNumber)
{
    SocketClient* client = slot(plcDeviceNumber);
    if (client == nullptr) {
        return -1;
    }
    int result;
    {
        std::lock_guard<std::mutex> guiLock(mutex_);
        std::unique_lock<std::mutex> lock(linkMutex_);
        quietSlot(lock, plcDeviceNumber);
        result = client->closeSocket();
    }
    if (result < 0) {
        logError("(EE) Close socket-connection to plc-server failed. FILE: ", kFile);
        return -1;
    }
    return 0;
}

int Data::setIpSettingsPlc(const std::string& text1, int port, const std::string& text2,
                           const std::string& text3, const std::string& text4)
{
    if (port <= 0 || port > 65535) {
        return 0;
    }
    std::lock_guard<std::mutex> guiLock(mutex_);
    std::unique_lock<std::mutex> lock(linkMutex_);
    quietSlot(lock, 1);
    SocketClient& client = plcClients_[1];
    client.setIpAddress(ipSettingsAddress_);
    client.setPort(port);
    client.setDomain(AF_INET);
    client.setType(SOCK_DGRAM);
    if (client.createSocket(true) == 0) {
        const Value texts[] = {text1, text2, text3, text4};
        client.writeString(*protocol::formatRequest(*protocol::findMessage(protocol::kIpSettingsCode),
                                                    std::nullopt, texts));
    }
    return 0;
}

// --- network scanner ------------------------------------------------------------

int Data::startNetworkScan()
{
    std::lock_guard<std::mutex> lock(mutex_);
    networkScanner_.startScan();
    return 0;
}

int Data::getNetworkScannerStatus()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return networkScanner_.getScanStatus();
}

std::string Data::getNetworkScanResults(int index)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return networkScanner_.getScanResult(index);
}

// --- response reading -------------------------------------------------------------

int Data::clearInputTcpSocket(SocketClient& client)
{
    if (!client.isOpen()) {
        return -1;
    }
    for (;;) {
        std::string line;
        const int result = client.readLine(true, line);
        if (result == 0) {
            logOut("!!!!!!!!!!!!!!! IP/TCP-Daten verworfen: " + line);
        } else if (result == 1) {
            return 0;
        } else {
            logError("(EE) <clearInputTcpSocket> Error occurred while reading. errno: " +
                         client.lastReadError() + " FILE: ",
                     kFile);
            return -1;
        }
    }
}

// A line goes to the oldest outstanding request it answers. A line that
// answers none is a late answer of a request that timed out (skipped), or
// else the answer of the oldest outstanding request, which a PLC answering in
// order is answering now (it does not match).
void Data::sortLine(SlotLink& link, std::string line, bool oldestTakesAny)
{
    const std::vector<std::string> fields = protocol::splitFields(line);
    const bool text = protocol::isProtocolText(line);
    auto taker = std::find_if(link.outstanding.begin(), link.outstanding.end(), [&](const Outstanding* o) {
        return text && protocol::matchesResponse(*o->message, fields, o->driveNumber);
    });
    if (taker == link.outstanding.end()) {
        const auto late = std::find_if(link.owed.begin(), link.owed.end(), [&](const SlotLink::OwedAnswer& o) {
            return protocol::matchesResponse(*o.message, fields, o.driveNumber);
        });
        // A line that is no answer at all (junk, a garbled or split answer)
        // is nobody's: were it taken as the oldest request's answer, that
        // request's real answer would come as one more line and every answer
        // after it would go to the request after its own.
        const bool anAnswer =
            !fields.empty() && std::any_of(protocol::messages().begin(), protocol::messages().end(),
                                           [&](const protocol::Message& m) {
                                               return protocol::responseCodeText(m.code) == fields[0];
                                           });
        if (late != link.owed.end() || link.outstanding.empty() || !oldestTakesAny || !anAnswer) {
            if (late != link.owed.end()) {
                // Answers arrive in order: the ones owed before this one will not come.
                link.owed.erase(link.owed.begin(), late + 1);
            }
            logOut("!!!!!!!!!!!!!!! IP/TCP-Daten verworfen: " + line);
            return;
        }
        taker = link.outstanding.begin();
    }
    (*taker)->line = std::move(line);
    (*taker)->done = true;
    link.outstanding.erase(taker);
}

int Data::dropStaleLines(int plcDeviceNumber)
{
    SocketClient& client = plcClients_[plcDeviceNumber];
    SlotLink& link = links_[plcDeviceNumber];
    for (;;) {
        std::string line;
        const int result = client.isOpen() ? client.readLine(true, line) : -1;
        if (result == 1) {
            return 0;
        }
        if (result < 0) {
            logError("(EE) <clearInputTcpSocket> Error occurred while reading. errno: " +
                         client.lastReadError() + " FILE: ",
                     kFile);
            return -1;
        }
        sortLine(link, std::move(line), false);
    }
}

int Data::readAndSortLines(int plcDeviceNumber)
{
    SocketClient& client = plcClients_[plcDeviceNumber];
    SlotLink& link = links_[plcDeviceNumber];
    // Lines beyond the last answer waited for stay for the next request to drop.
    while (!link.outstanding.empty()) {
        std::string line;
        const int result = client.isOpen() ? client.readLine(true, line) : -1;
        if (result == 1) {
            return 0;
        }
        if (result < 0) {
            logError("(EE) <readDataFromTcpSocketAndSort> Error occurred while reading. errno: " +
                         client.lastReadError() + " FILE: ",
                     kFile);
            failOutstanding(link);
            return -1;
        }
        sortLine(link, std::move(line));
    }
    return 0;
}

int Data::awaitAnswer(std::unique_lock<std::mutex>& lock, int plcDeviceNumber, Outstanding& request,
                      std::int64_t deadline)
{
    SlotLink& link = links_[plcDeviceNumber];
    SocketClient& client = plcClients_[plcDeviceNumber];
    while (!request.done) {
        if (monotonicMicros() > deadline) {
            link.outstanding.remove(&request);
            logError("(EE) <readDataFromTcpSocketAndSort> Socket read time-out. FILE: ", kFile);
            return -1;
        }
        if (link.readerActive) {
            linkChanged_.wait_until(lock, std::chrono::steady_clock::time_point(
                                              std::chrono::microseconds(deadline + 1)));
            continue;
        }
        // This request reads for every request waiting on the slot.
        link.readerActive = true;
        pollfd fds[2] = {{client.socketFd(), POLLIN, 0}, {link.wake.get(), POLLIN, 0}};
        lock.unlock();
        const int ready = poll(fds, 2, millisUntil(deadline + 1));
        std::uint64_t count = 0;
        if (ready > 0 && (fds[1].revents & POLLIN) != 0 && read(link.wake.get(), &count, sizeof count) < 0) {
            // Drained already.
        }
        lock.lock();
        link.readerActive = false;
        if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            readAndSortLines(plcDeviceNumber);
        }
        linkChanged_.notify_all();
    }
    if (request.failed) {
        return -1;
    }
    return 0;
}

// --- the request algorithm ----------------------------------------------------------

// The robot state request never waits for the GUI's requests: it goes out
// while one of them is outstanding, and each takes its own answer (a PLC
// answering in order sends the GUI's first; one that acts on the robot state
// at once may answer it first). So at most one GUI request and the robot
// state requests are outstanding on a slot at any time.
PlcExchange Data::exchange(const PlcRequest& request)
{
    const protocol::Message* message = protocol::findMessage(request.code);
    std::unique_lock<std::mutex> guiLock(mutex_, std::defer_lock);
    if (!request.robotStatusBits) {
        guiLock.lock();
    }
    std::unique_lock<std::mutex> lock(linkMutex_);
    if (request.robotStatusBits) {
        robotPowerState_ = *request.robotStatusBits;
        robotStateKnownUntil_ = request.robotStateKnownUntil;
    }
    SocketClient* client = slot(request.plcDeviceNumber);
    if (client == nullptr || message == nullptr) {
        return {Outcome::NoSlot, {}};
    }
    // A state from the robot controller that was not renewed in time says
    // nothing about the robot any more.
    const bool robotStateKnown = robotStateKnownUntil_ < 0 || monotonicMicros() <= robotStateKnownUntil_;
    if (request.motion && ((robotPowerState_ & 1) == 0 || !robotStateKnown)) {
        if (request.logs & kLogRobotOff) {
            logWithName("(EE) The robot is not fully turned on (PowerOff) <", message->name,
                        "()>. FILE: ");
        }
        return {Outcome::RobotOff, {}};
    }
    SlotLink& link = links_[request.plcDeviceNumber];
    // Requests travel only on a stream connection, never as a datagram of a
    // slot that carried the settings broadcast.
    const bool connected = !link.connecting && client->isOpen() && client->type() == SOCK_STREAM;
    if (!connected) {
        return {request.reportNotOpen ? Outcome::NotOpen : Outcome::NotCleared, {}};
    }
    // Stale lines are dropped before a GUI request goes out, so that one
    // extra line (a garbled or split answer, a late one) can never shift the
    // answers of the requests after it. Only robot state requests may be
    // outstanding now: a line that answers one of them goes to it, every other
    // line is stale. While a robot state request reads, that reader sorts them.
    if (!link.readerActive && (link.outstanding.empty() || !request.robotStatusBits)) {
        const int cleared = link.outstanding.empty() ? clearInputTcpSocket(*client)
                                                     : dropStaleLines(request.plcDeviceNumber);
        if (cleared != 0) {
            failOutstanding(link);
            return {Outcome::NotCleared, {}};
        }
        linkChanged_.notify_all(); // a robot state request may have its answer now
    }
    const std::optional<std::string> line = protocol::formatRequest(*message, request.driveNumber, request.values);
    if (!line || client->writeString(*line) != 0) {
        if (request.logs & kLogWrite) {
            logWithName("(EE) >", message->name, "< socket-write-error. FILE: ");
        }
        return {Outcome::WriteFailed, {}};
    }
    const int driveNumber = request.driveNumber.value_or(0);
    Outstanding waiting{message, driveNumber, false, false, {}};
    link.outstanding.push_back(&waiting);
    PlcExchange result{Outcome::Answered, {}};
    if (awaitAnswer(lock, request.plcDeviceNumber, waiting, monotonicMicros() + answerTimeoutMicros_) != 0) {
        if (request.logs & kLogRead) {
            logWithName("(EE) >", message->name, "< socket-read-error. FILE: ");
        }
        if (!waiting.failed) {
            if (link.owed.size() == kMaxOwedAnswers) {
                link.owed.pop_front();
            }
            link.owed.push_back({message, driveNumber});
        }
        result.outcome = Outcome::ReadFailed;
        return result;
    }
    result.fields = protocol::splitFields(waiting.line);
    const bool answers = protocol::isProtocolText(waiting.line) &&
                         protocol::matchesResponse(*message, result.fields, driveNumber) &&
                         (request.answerUsable == nullptr || request.answerUsable(result.fields));
    if (!answers) {
        if (request.logs & kLogMismatch) {
            logWithName("(EE) TCP send confirmation does not match <", message->name,
                        "()>. FILE: ");
        } else if (request.logs & kLogFormat) {
            logWithName("(EE) >", message->name, "< Nachrichtenformat-Fehler. FILE: ");
        }
        result.outcome = Outcome::Mismatch;
    }
    return result;
}

// --- PLC configuration ----------------------------------------------------------------

int Data::drivePlc_AddDriveToPlc(int plcDeviceNumber, int driveNumber, int driveType,
                                 const std::string& address)
{
    if (breaksFraming(address)) {
        return -10; // refused: the address would smuggle further fields or lines to the PLC
    }
    return resultOf(exchange(command(code::AddDriveToPlc, plcDeviceNumber, driveNumber, {driveType, address})),
                    intFailures(), statusField);
}

int Data::drivePlc_DeleteDriveFromPlc(int plcDeviceNumber, int driveNumber)
{
    return resultOf(exchange(command(code::DeleteDriveFromPlc, plcDeviceNumber, driveNumber)), intFailures(),
                    statusField);
}

// --- drive commands ------------------------------------------------------------------

int Data::drive_SetPowerOn(int plcDeviceNumber, int driveNumber)
{
    return resultOf(exchange(command(code::SetPowerOn, plcDeviceNumber, driveNumber)), intFailures(),
                    statusField);
}

int Data::drive_SetPowerOff(int plcDeviceNumber, int driveNumber)
{
    return resultOf(exchange(command(code::SetPowerOff, plcDeviceNumber, driveNumber)), intFailures(),
                    alwaysZero);
}

int Data::drive_SetResetTrigger(int plcDeviceNumber, int driveNumber)
{
    return resultOf(exchange(command(code::SetResetTrigger, plcDeviceNumber, driveNumber)), intFailures(),
                    alwaysZero);
}

int Data::drive_SetHaltTrigger(int plcDeviceNumber, int driveNumber)
{
    return resultOf(exchange(command(code::SetHaltTrigger, plcDeviceNumber, driveNumber)), intFailures(),
                    alwaysZero);
}

int Data::drive_SetDistancePerMotorRotation(int plcDeviceNumber, int driveNumber,
                                            double distancePerMotorRotation)
{
    return resultOf(
        exchange(command(code::SetDistancePerMotorRotation, plcDeviceNumber, driveNumber, {distancePerMotorRotation})),
        intFailures(), alwaysZero);
}

int Data::drive_SetInstCloneSoftwareLimitSwitches(int plcDeviceNumber, int driveNumber,
                                                  int enable, double limitA, double limitB)
{
    return resultOf(
        exchange(command(code::SetInstCloneSoftwareLimitSwitches, plcDeviceNumber, driveNumber, {enable, limitA, limitB})),
        intFailures(), alwaysZero);
}

int Data::drivePlc_CompareInstClonesWithDrive(int plcDeviceNumber, int driveNumber)
{
    return resultOf(exchange(command(code::CompareInstClonesWithDrive, plcDeviceNumber, driveNumber)), intFailures(),
                    statusField);
}

int Data::drive_CheckDriveBasicSettings(int plcDeviceNumber, int driveNumber)
{
    return resultOf(exchange(command(code::CheckDriveBasicSettings, plcDeviceNumber, driveNumber)), intFailures(),
                    statusField);
}

int Data::drive_ResetBusWatchdog(int plcDeviceNumber, int driveNumber)
{
    PlcRequest request = command(code::ResetBusWatchdog, plcDeviceNumber, driveNumber);
    request.logs = 0;
    request.reportNotOpen = true;
    return resultOf(exchange(request), intFailures(1), alwaysZero);
}

int Data::drive_Reboot(int plcDeviceNumber, int driveNumber)
{
    return resultOf(exchange(command(code::Reboot, plcDeviceNumber, driveNumber)), intFailures(),
                    statusField);
}

int Data::drive_SaveZeroPointOffset(int plcDeviceNumber, int driveNumber, int value)
{
    return resultOf(exchange(command(code::SaveZeroPointOffset, plcDeviceNumber, driveNumber, {value})),
                    intFailures(), statusField);
}

int Data::drive_SaveInstClonesToDrive(int plcDeviceNumber, int driveNumber, int value)
{
    return resultOf(exchange(command(code::SaveInstClonesToDrive, plcDeviceNumber, driveNumber, {value})),
                    intFailures(), statusField);
}

// --- motion ------------------------------------------------------------------------------

int Data::drive_ExecuteHoming(int plcDeviceNumber, int driveNumber, int homingMethod,
                              double value1, double value2, double value3, int value4,
                              double value5, double value6)
{
    return resultOf(exchange(motion(code::ExecuteHoming, plcDeviceNumber, driveNumber,
                                    {homingMethod, value1, value2, value3, value4, value5,
                                     value6})),
                    intFailures(), alwaysZero);
}

int Data::drive_MoveAbsolute(int plcDeviceNumber, int driveNumber, double position,
                             double velocity, double acceleration, double deceleration)
{
    return resultOf(exchange(motion(code::MoveAbsolute, plcDeviceNumber, driveNumber,
                                    {position, velocity, acceleration, deceleration})),
                    intFailures(), statusField);
}

int Data::drive_MoveRelative(int plcDeviceNumber, int driveNumber, double distance,
                             double velocity, double acceleration, double deceleration)
{
    return resultOf(exchange(motion(code::MoveRelative, plcDeviceNumber, driveNumber,
                                    {distance, velocity, acceleration, deceleration})),
                    intFailures(), statusField);
}

int Data::drive_MoveVelocity(int plcDeviceNumber, int driveNumber, int direction,
                             double velocity, double acceleration, double deceleration)
{
    return resultOf(exchange(motion(code::MoveVelocity, plcDeviceNumber, driveNumber,
                                    {direction, velocity, acceleration, deceleration})),
                    intFailures(), statusField);
}

int Data::drive_MoveJog(int plcDeviceNumber, int driveNumber, int direction, double velocity,
                        double acceleration, double deceleration, double positiveEnd,
                        double negativeEnd)
{
    return resultOf(exchange(motion(code::MoveJog, plcDeviceNumber, driveNumber,
                                    {direction, velocity, acceleration, deceleration, positiveEnd,
                                     negativeEnd})),
                    intFailures(), alwaysZero);
}

// --- PLC queries -----------------------------------------------------------------------

int Data::isDrivePlcConnected(int plcDeviceNumber)
{
    PlcRequest request = plcQuery(code::IsDrivePlcConnected, plcDeviceNumber);
    request.reportNotOpen = true;
    return resultOf(exchange(request), intFailures(0), [](const Fields&) { return 1; });
}

std::string Data::drivePlc_GetMacAdress(int plcDeviceNumber)
{
    return resultOf(exchange(plcQuery(code::GetMacAdress, plcDeviceNumber)), kTextFailures, textField1);
}

std::string Data::drivePlc_GetSubNetMask(int plcDeviceNumber)
{
    return resultOf(exchange(plcQuery(code::GetSubNetMask, plcDeviceNumber)), kTextFailures, textField1);
}

std::string Data::drivePlc_GetGateway(int plcDeviceNumber)
{
    return resultOf(exchange(plcQuery(code::GetGateway, plcDeviceNumber)), kTextFailures, textField1);
}

std::string Data::drivePlc_GetDeviceName(int plcDeviceNumber)
{
    return resultOf(exchange(plcQuery(code::GetDeviceName, plcDeviceNumber)), kTextFailures, textField1);
}

int Data::drivePlc_GetNumberOfDrives(int plcDeviceNumber)
{
    // Field 2 is a status; an answer without it carries only the count.
    return resultOf(exchange(plcQuery(code::GetNumberOfDrives, plcDeviceNumber)), intFailures(),
                    [](const Fields& f) {
                        if (f.size() >= 3 && f[2] != "0") {
                            return protocol::parseInt(f[2]);
                        }
                        return protocol::parseInt(f[1]);
                    });
}

int Data::drivePlc_SyncRobotState(int plcDeviceNumber, int safetyStatusBits, int runtimeState,
                                  int robotStatusBits, int speedPercent)
{
    return drivePlc_SyncRobotStateKnownUntil(plcDeviceNumber, safetyStatusBits, runtimeState,
                                             robotStatusBits, speedPercent, -1);
}

int Data::drivePlc_SyncRobotStateKnownUntil(int plcDeviceNumber, int safetyStatusBits,
                                            int runtimeState, int robotStatusBits,
                                            int speedPercent, std::int64_t knownUntilMicros)
{
    PlcRequest request = plcQuery(
        code::SyncRobotState, plcDeviceNumber, {safetyStatusBits, runtimeState, robotStatusBits, speedPercent}, 0);
    request.reportNotOpen = true;
    request.robotStatusBits = robotStatusBits;
    request.robotStateKnownUntil = knownUntilMicros;
    return resultOf(exchange(request), intFailures(1), alwaysZero);
}

// --- drive queries ---------------------------------------------------------------------

std::vector<int> Data::drive_GetCurrentFaultCodes(int plcDeviceNumber, int driveNumber,
                                                  int numberOfCodes)
{
    return resultOf(
        exchange(driveQuery(code::GetCurrentFaultCodes, plcDeviceNumber, driveNumber, 0, {numberOfCodes})),
        listFailures<int>({}), [](const Fields& f) -> std::vector<int> {
            if (f[2] != "0") {
                return {-4};
            }
            const int count = protocol::parseInt(f[3]);
            // Never read codes the answer does not carry.
            if (count < 0 || f.size() - 4 < static_cast<std::size_t>(count)) {
                return {-21};
            }
            std::vector<int> list{0, count};
            for (int i = 0; i < count; ++i) {
                list.push_back(protocol::parseInt(f[4 + static_cast<std::size_t>(i)]));
            }
            return list;
        });
}

int Data::drive_GetPowerStatus(int plcDeviceNumber, int driveNumber)
{
    return resultOf(exchange(driveQuery(code::GetPowerStatus, plcDeviceNumber, driveNumber)), intFailures(),
                    statusField);
}

int Data::drive_GetHomingStatus(int plcDeviceNumber, int driveNumber)
{
    return resultOf(exchange(driveQuery(code::GetHomingStatus, plcDeviceNumber, driveNumber)), intFailures(),
                    statusField);
}

int Data::drive_GetFaultStatus(int plcDeviceNumber, int driveNumber)
{
    return resultOf(exchange(driveQuery(code::GetFaultStatus, plcDeviceNumber, driveNumber)), intFailures(),
                    [](const Fields& f) { return f[2] == "0" ? 0 : f[2] == "1" ? 1 : -25; });
}

std::vector<int> Data::drive_GetStatusBits(int plcDeviceNumber, int driveNumber)
{
    return resultOf(exchange(driveQuery(code::GetStatusBits, plcDeviceNumber, driveNumber)),
                    listFailures<int>({0, 0, 0, 0, 0}), [](const Fields& f) -> std::vector<int> {
                        if (f[2] != "0") {
                            return {-21, 0, 0, 0, 0, 0};
                        }
                        std::vector<int> list{0};
                        for (std::size_t i = 3; i <= 7; ++i) {
                            list.push_back(protocol::parseInt(f[i]));
                        }
                        return list;
                    });
}

int Data::drive_GetPowerSetpoint(int plcDeviceNumber, int driveNumber)
{
    return resultOf(exchange(driveQuery(code::GetPowerSetpoint, plcDeviceNumber, driveNumber)), intFailures(),
                    isOne);
}

double Data::drive_GetDistancePerMotorRotation(int plcDeviceNumber, int driveNumber)
{
    return resultOf(exchange(withUsableAnswer(driveQuery(code::GetDistancePerMotorRotation, plcDeviceNumber, driveNumber),
                                              realField2Usable)),
                    kRealFailures, realField);
}

std::vector<double> Data::drive_GetSoftwareLimitSwitches(int plcDeviceNumber, int driveNumber)
{
    // The limits are read only when the status is "0".
    const auto usable = [](const Fields& f) {
        return f[2] != "0" || (isFiniteReal(f[4]) && isFiniteReal(f[5]));
    };
    return resultOf(exchange(withUsableAnswer(
                        driveQuery(code::GetSoftwareLimitSwitches, plcDeviceNumber, driveNumber, kLogFormat), usable)),
                    listFailures<double>({-1, 0, 0}), [](const Fields& f) -> std::vector<double> {
                        if (f[2] != "0") {
                            return {-25, -1, 0, 0};
                        }
                        return {0, static_cast<double>(protocol::parseInt(f[3])),
                                protocol::parseReal(f[4]), protocol::parseReal(f[5])};
                    });
}

std::vector<double> Data::drive_GetPosition(int plcDeviceNumber, int driveNumber)
{
    // The position is read only when the status is "0".
    const auto usable = [](const Fields& f) { return f[2] != "0" || isFiniteReal(f[3]); };
    return resultOf(exchange(withUsableAnswer(
                        driveQuery(code::GetPosition, plcDeviceNumber, driveNumber, kLogFormat), usable)),
                    listFailures<double>({0}), [](const Fields& f) -> std::vector<double> {
                        if (f[2] != "0") {
                            return {-25, 0};
                        }
                        return {0, protocol::parseReal(f[3])};
                    });
}

int Data::drive_GetStationary(int plcDeviceNumber, int driveNumber)
{
    return resultOf(exchange(driveQuery(code::GetStationary, plcDeviceNumber, driveNumber, kLogFormat)),
                    intFailures(), isOne);
}

int Data::drive_GetInTargetPosition(int plcDeviceNumber, int driveNumber)
{
    return resultOf(exchange(driveQuery(code::GetInTargetPosition, plcDeviceNumber, driveNumber, kLogFormat)),
                    intFailures(), isOne);
}

std::string Data::drive_GetDriveType(int plcDeviceNumber, int driveNumber)
{
    return resultOf(exchange(driveQuery(code::GetDriveType, plcDeviceNumber, driveNumber, kLogFormat)),
                    kTextFailures, [](const Fields& f) { return f[2]; });
}

double Data::drive_GetMaxRotationSpeed(int plcDeviceNumber, int driveNumber)
{
    return resultOf(exchange(withUsableAnswer(
                        driveQuery(code::GetMaxRotationSpeed, plcDeviceNumber, driveNumber, kLogFormat),
                        realField2Usable)),
                    kRealFailures, realField);
}

} // namespace travix
