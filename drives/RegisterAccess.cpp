/*
 * Funnels the three register functions into transfer. It checks mayTransfer, turns the register
 * number into a wire address and yields to the link gate. It then tries once, or twice under
 * RetryRule::TwoTries. A final failure puts the link in error, logs in the wording chosen by
 * rules_.report and returns the function's failure code.
 */
#include "drives/RegisterAccess.h"

#include "common/Helpers.h"
#include "common/Log.h"
#include "drives/LinkGate.h"

#include <modbus/modbus.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace travix {

namespace {

const std::string kPrefix = "(EE) [LocalHostDrivePlcDaemon] Error ";

// The single-try serial form reports the failed transfer once on standard error only.
void writeStandardErrorLine(const std::string& line)
{
    // The line is written in one call and flushed at once, so it appears even if the process stops
    // soon after.
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

} // namespace

int RegisterAccess::getRegisters(int firstRegister, int count, std::uint16_t* destination)
{
    return transfer(RegisterFunction::Read, firstRegister, count, destination);
}

int RegisterAccess::setRegisters(int firstRegister, int count, const std::uint16_t* source)
{
    // Writes only read from the buffer.
    return transfer(RegisterFunction::WriteMany, firstRegister, count, const_cast<std::uint16_t*>(source));
}

int RegisterAccess::setRegister(int registerNumber, std::uint16_t value)
{
    // The local value serves as a one-register buffer for the transfer.
    return transfer(RegisterFunction::WriteOne, registerNumber, 1, &value);
}

int RegisterAccess::transfer(RegisterFunction function, int firstRegister, int count, std::uint16_t* data)
{
    if (!mayTransfer()) {
        // Refused without a telegram: no error state is set and nothing is logged.
        return failureCode(function);
    }
    // With registerBase 1, for example, register 100 goes out as address 99.
    const int address = firstRegister - rules_.registerBase;
    // Robot states waiting on the gate go out before this telegram.
    LinkGate::yieldPoint(linkGate());
    if (transferOnce(function, address, count, data, true) >= 0) {
        return 0;
    }
    if (rules_.retry == RetryRule::TwoTries) {
        // errno is read right away, before the logging calls can overwrite it.
        const char* firstError = modbus_strerror(errno);
        logError(std::string("(EE) [LocalHostDrivePlcDaemon] Error Mobus connection (first try). errno: ") +
                 firstError);
        reportFirstTry(function, firstRegister, count, firstError);
        // Robot states go out between the two tries; after them the repeat
        // is paced like a first telegram.
        const bool otherTelegrams = LinkGate::yieldPoint(linkGate());
        // The repeat counts as a first telegram only when robot states went out between the two
        // tries.
        if (transferOnce(function, address, count, data, otherTelegrams) >= 0) {
            return 0;
        }
    }
    // Describes the last failed try: the second one under TwoTries, otherwise the only one.
    const char* error = modbus_strerror(errno);
    // The link is marked in error before the messages are written.
    setCommError();
    reportFinalFailure(function, firstRegister, count, error);
    return failureCode(function);
}

void RegisterAccess::pause(std::int64_t micros)
{
    LinkGate::pause(linkGate(), micros);
}

void RegisterAccess::reportFirstTry(RegisterFunction function, int firstRegister, int count, const char* error)
{
    // Of the first-try messages, only the read message carries the libmodbus error text.
    if (function == RegisterFunction::Read) {
        logError(kPrefix + ">getRegisters()< (first try). FirstRegisterNumber: " + intToString(firstRegister) +
                 ". " + error);
    } else if (function == RegisterFunction::WriteMany) {
        logError(kPrefix + ">setRegisters()< (first try). FirstRegister: " + intToString(firstRegister) +
                 " NumberOfRegisters: " + intToString(count));
    } else {
        logError(kPrefix + ">setRegister()< (first try). RegisterNr: " + intToString(firstRegister));
    }
}

void RegisterAccess::reportFinalFailure(RegisterFunction function, int firstRegister, int count,
                                        const char* error)
{
    const std::string first = intToString(firstRegister);
    // Each wording ends in its own return, so exactly one set of messages is written.
    switch (rules_.report) {
    case FailureReport::SerialTwoTries:
        logError(std::string("(EE) [LocalHostDrivePlcDaemon] Error Mobus connection (second try). errno: ") +
                 error);
        if (function == RegisterFunction::Read) {
            logError(kPrefix + ">getRegisters()< (second try). FirstRegisterNumber: " + first + ". " + error);
        } else if (function == RegisterFunction::WriteMany) {
            logError(kPrefix + ">setRegisters()< (second try). FirstRegister: " + first +
                     " NumberOfRegisters: " + intToString(count));
        } else {
            logError(kPrefix + ">setRegister()< (second try). FirstRegister: " + first);
        }
        return;
    case FailureReport::SerialOneTry:
        // The single-try serial wording also writes one line to standard error, besides the log
        // entry.
        writeStandardErrorLine(std::string("Error Mobus connection. errno: ") + error);
        if (function == RegisterFunction::Read) {
            logError(kPrefix + ">getRegisters()< firstRegisterNumber: " + first + ". " + error);
        } else if (function == RegisterFunction::WriteMany) {
            logError(kPrefix + ">setRegisters()< firstRegister: " + first +
                     " numberOfRegisters: " + intToString(count) + ". " + error);
        } else {
            logError(kPrefix + ">setRegister()< registerNr: " + first + ". " + error);
        }
        return;
    // In the TCP wording, failed writes name neither the register nor the count, only the error.
    case FailureReport::Tcp:
        if (function == RegisterFunction::Read) {
            logError(kPrefix + ">getRegisters()< firstRegisterNumber: " + first + ". " + error);
        } else if (function == RegisterFunction::WriteMany) {
            logError(kPrefix + ">setRegisters()<. errno: " + error);
        } else {
            logError(kPrefix + ">setRegister()<. errno: " + error);
        }
        return;
    }
}

} // namespace travix
