#pragma once

// Register access shared by every Modbus transport: the three register
// functions with their tries, failure codes and messages. A transport (the
// shared serial line, the TCP link of one drive) supplies one raw transfer with
// whatever it needs around it: pacing and slave id on the serial line, the lock
// of the context on a TCP link.

#include <cstdint>

namespace travix {

class LinkGate;

enum class RegisterFunction {
    Read,      // function 3
    WriteMany, // function 16
    WriteOne,  // function 6
};

enum class RetryRule {
    OneTry,   // a failed transfer puts the link in error at once
    TwoTries, // a failed transfer is repeated once before the link is in error
};

// Which wording the failure messages take.
enum class FailureReport {
    SerialOneTry,
    SerialTwoTries,
    Tcp,
};

struct RegisterAccessRules {
    int registerBase = 0; // subtracted from register numbers before they go out
    RetryRule retry = RetryRule::OneTry;
    FailureReport report = FailureReport::SerialOneTry;
    int readFailure = -25;  // code of a read that failed for good
    int writeFailure = -1;  // code of a write that failed for good
};

// The register functions over one transport; each transport derives from it
// and supplies the raw transfer.
class RegisterAccess {
public:
    // Function 3.
    int getRegisters(int firstRegister, int count, std::uint16_t* destination);
    // Function 16 (libmodbus refuses more than 123 registers).
    int setRegisters(int firstRegister, int count, const std::uint16_t* source);
    // Function 6.
    int setRegister(int registerNumber, std::uint16_t value);

    // Waits `micros` in a driver's wait; robot states that arrive meanwhile
    // go out on the link.
    void pause(std::int64_t micros);

protected:
    explicit RegisterAccess(const RegisterAccessRules& rules) : rules_(rules) {}
    ~RegisterAccess() = default;

    int failureCode(RegisterFunction function) const
    {
        return function == RegisterFunction::Read ? rules_.readFailure : rules_.writeFailure;
    }

private:
    // When false, nothing goes out: the function fails with its code, the
    // link's state stays as it is.
    virtual bool mayTransfer() { return true; }
    // One transfer at the wire address; libmodbus's result (negative with errno
    // set on failure). `first` is false for the repetition of a failed try.
    virtual int transferOnce(RegisterFunction function, int address, int count, std::uint16_t* data,
                             bool first) = 0;
    // The transfer failed for good: the link is in error.
    virtual void setCommError() = 0;
    // Who may use the link when; robot states run at every telegram's start.
    virtual LinkGate* linkGate() const = 0;

    int transfer(RegisterFunction function, int firstRegister, int count, std::uint16_t* data);
    void reportFirstTry(RegisterFunction function, int firstRegister, int count, const char* error);
    void reportFinalFailure(RegisterFunction function, int firstRegister, int count, const char* error);

    RegisterAccessRules rules_;
};

} // namespace travix
