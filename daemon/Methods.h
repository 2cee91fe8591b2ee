/*
 * Declares the operations exposed remotely and binds each one to its own adapter class, passing
 * the operation's address as RemoteMethod's template argument. The four free functions declared
 * here take Data& first, while every other operation is a member function of Data, so RemoteMethod
 * accepts both forms. The adapter classes add no members. Inheriting RemoteMethod's constructors
 * means each one is built exactly as RemoteMethod is.
 */
#pragma once

// The remote methods of travix-daemon, one class each. Every class is an
// adapter onto one operation; RemoteMethod carries the parameter reading, the
// end-of-parameters check, the call and the result wrapping.

#include "daemon/RemoteMethod.h"

#include <string>

namespace travix {

// The operations of the sample methods; everything else is an operation of Data.
std::string sampleGetTitle(Data& data);
// Writes the title into Data and returns the argument itself, not a fresh read of Data.
std::string sampleSetTitle(Data& data, const std::string& title);
// Leaves Data untouched; an empty name yields a fixed text instead of a greeting.
std::string sampleGetMessage(Data& data, const std::string& name);
// Returns 1 for every call, and Data is not read.
int xmlrpcServerReachable(Data& data);

// One adapter class per remote method, named after it.
class GetTitle : public RemoteMethod<&sampleGetTitle> {
    public: using RemoteMethod::RemoteMethod;
};
// Its one parameter is the string after Data& in sampleSetTitle, and the string returned is the
// one received.
class SetTitle : public RemoteMethod<&sampleSetTitle> {
    public: using RemoteMethod::RemoteMethod;
};
// sampleGetMessage ignores its Data& parameter yet keeps it, matching the shape every free
// operation here has.
class GetMessage : public RemoteMethod<&sampleGetMessage> {
    public: using RemoteMethod::RemoteMethod;
};
// Answers with an int, unlike the three sample adapters above, which all answer with a string.
class IsXmlrpcServerReachable : public RemoteMethod<&xmlrpcServerReachable> {
    public: using RemoteMethod::RemoteMethod;
};
// The first adapter bound to a member of Data rather than to a free function taking Data&; that
// member's own signature sets the parameters and the result.
class SetIpSettingsPlc : public RemoteMethod<&Data::setIpSettingsPlc> {
    public: using RemoteMethod::RemoteMethod;
};
class GetNetworkScannerStatus : public RemoteMethod<&Data::getNetworkScannerStatus> {
    public: using RemoteMethod::RemoteMethod;
};
class StartNetworkScan : public RemoteMethod<&Data::startNetworkScan> {
    public: using RemoteMethod::RemoteMethod;
};
class GetNetworkScanResults : public RemoteMethod<&Data::getNetworkScanResults> {
    public: using RemoteMethod::RemoteMethod;
};
class ConnectDrivePlc : public RemoteMethod<&Data::connectDrivePlc> {
    public: using RemoteMethod::RemoteMethod;
};
class DisconnectDrivePlc : public RemoteMethod<&Data::disconnectDrivePlc> {
    public: using RemoteMethod::RemoteMethod;
};
class IsDrivePlcConnected : public RemoteMethod<&Data::isDrivePlcConnected> {
    public: using RemoteMethod::RemoteMethod;
};
// Renaming a member of Data means changing the template argument here too, since the address is
// taken at compile time.
class DrivePlc_GetMacAdress : public RemoteMethod<&Data::drivePlc_GetMacAdress> {
    public: using RemoteMethod::RemoteMethod;
};
class DrivePlc_GetSubNetMask : public RemoteMethod<&Data::drivePlc_GetSubNetMask> {
    public: using RemoteMethod::RemoteMethod;
};
class DrivePlc_GetGateway : public RemoteMethod<&Data::drivePlc_GetGateway> {
    public: using RemoteMethod::RemoteMethod;
};
class DrivePlc_GetDeviceName : public RemoteMethod<&Data::drivePlc_GetDeviceName> {
    public: using RemoteMethod::RemoteMethod;
};
class DrivePlc_GetNumberOfDrives : public RemoteMethod<&Data::drivePlc_GetNumberOfDrives> {
    public: using RemoteMethod::RemoteMethod;
};
class DrivePlc_SyncRobotState : public RemoteMethod<&Data::drivePlc_SyncRobotState> {
    public: using RemoteMethod::RemoteMethod;
};
class DrivePlc_AddDriveToPlc : public RemoteMethod<&Data::drivePlc_AddDriveToPlc> {
    public: using RemoteMethod::RemoteMethod;
};
class DrivePlc_DeleteDriveFromPlc : public RemoteMethod<&Data::drivePlc_DeleteDriveFromPlc> {
    public: using RemoteMethod::RemoteMethod;
};
// Power on and power off are two adapters bound to two members, not one adapter with a flag.
class Drive_SetPowerOn : public RemoteMethod<&Data::drive_SetPowerOn> {
    public: using RemoteMethod::RemoteMethod;
};
class Drive_SetPowerOff : public RemoteMethod<&Data::drive_SetPowerOff> {
    public: using RemoteMethod::RemoteMethod;
};
class Drive_SetResetTrigger : public RemoteMethod<&Data::drive_SetResetTrigger> {
    public: using RemoteMethod::RemoteMethod;
};
class Drive_SetHaltTrigger : public RemoteMethod<&Data::drive_SetHaltTrigger> {
    public: using RemoteMethod::RemoteMethod;
};
class Drive_SetDistancePerMotorRotation : public RemoteMethod<&Data::drive_SetDistancePerMotorRotation> {
    public: using RemoteMethod::RemoteMethod;
};
class Drive_SetInstCloneSoftwareLimitSwitches : public RemoteMethod<&Data::drive_SetInstCloneSoftwareLimitSwitches> {
    public: using RemoteMethod::RemoteMethod;
};
class DrivePlc_CompareInstClonesWithDrive : public RemoteMethod<&Data::drivePlc_CompareInstClonesWithDrive> {
    public: using RemoteMethod::RemoteMethod;
};
class Drive_CheckDriveBasicSettings : public RemoteMethod<&Data::drive_CheckDriveBasicSettings> {
    public: using RemoteMethod::RemoteMethod;
};
class Drive_ResetBusWatchdog : public RemoteMethod<&Data::drive_ResetBusWatchdog> {
    public: using RemoteMethod::RemoteMethod;
};
// Drive_Reboot is an adapter like any other: whatever its member does, the class adds no waiting
// or checks of its own.
class Drive_Reboot : public RemoteMethod<&Data::drive_Reboot> {
    public: using RemoteMethod::RemoteMethod;
};
class Drive_SaveZeroPointOffset : public RemoteMethod<&Data::drive_SaveZeroPointOffset> {
    public: using RemoteMethod::RemoteMethod;
};
class Drive_SaveInstClonesToDrive : public RemoteMethod<&Data::drive_SaveInstClonesToDrive> {
    public: using RemoteMethod::RemoteMethod;
};
class Drive_ExecuteHoming : public RemoteMethod<&Data::drive_ExecuteHoming> {
    public: using RemoteMethod::RemoteMethod;
};
// Each motion command is its own class, so each is a distinct type even when two members share a
// signature.
class Drive_MoveAbsolute : public RemoteMethod<&Data::drive_MoveAbsolute> {
    public: using RemoteMethod::RemoteMethod;
};
class Drive_MoveRelative : public RemoteMethod<&Data::drive_MoveRelative> {
    public: using RemoteMethod::RemoteMethod;
};
class Drive_MoveVelocity : public RemoteMethod<&Data::drive_MoveVelocity> {
    public: using RemoteMethod::RemoteMethod;
};
class Drive_MoveJog : public RemoteMethod<&Data::drive_MoveJog> {
    public: using RemoteMethod::RemoteMethod;
};
class Drive_GetCurrentFaultCodes : public RemoteMethod<&Data::drive_GetCurrentFaultCodes> {
    public: using RemoteMethod::RemoteMethod;
};
class Drive_GetPowerStatus : public RemoteMethod<&Data::drive_GetPowerStatus> {
    public: using RemoteMethod::RemoteMethod;
};
class Drive_GetHomingStatus : public RemoteMethod<&Data::drive_GetHomingStatus> {
    public: using RemoteMethod::RemoteMethod;
};
class Drive_GetFaultStatus : public RemoteMethod<&Data::drive_GetFaultStatus> {
    public: using RemoteMethod::RemoteMethod;
};
class Drive_GetStatusBits : public RemoteMethod<&Data::drive_GetStatusBits> {
    public: using RemoteMethod::RemoteMethod;
};
class Drive_GetPowerSetpoint : public RemoteMethod<&Data::drive_GetPowerSetpoint> {
    public: using RemoteMethod::RemoteMethod;
};
class Drive_GetDistancePerMotorRotation : public RemoteMethod<&Data::drive_GetDistancePerMotorRotation> {
    public: using RemoteMethod::RemoteMethod;
};
class Drive_GetSoftwareLimitSwitches : public RemoteMethod<&Data::drive_GetSoftwareLimitSwitches> {
    public: using RemoteMethod::RemoteMethod;
};
class Drive_GetPosition : public RemoteMethod<&Data::drive_GetPosition> {
    public: using RemoteMethod::RemoteMethod;
};
class Drive_GetStationary : public RemoteMethod<&Data::drive_GetStationary> {
    public: using RemoteMethod::RemoteMethod;
};
class Drive_GetInTargetPosition : public RemoteMethod<&Data::drive_GetInTargetPosition> {
    public: using RemoteMethod::RemoteMethod;
};
class Drive_GetDriveType : public RemoteMethod<&Data::drive_GetDriveType> {
    public: using RemoteMethod::RemoteMethod;
};
// A further adapter follows the same two lines: a base naming the operation, then the inherited
// constructors.
class Drive_GetMaxRotationSpeed : public RemoteMethod<&Data::drive_GetMaxRotationSpeed> {
    public: using RemoteMethod::RemoteMethod;
};

} // namespace travix
