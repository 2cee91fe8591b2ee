/*
 * Builds the XML-RPC method registry from a fixed table that pairs each remote method name with a
 * factory for its class. The constructor walks the table in order. For each entry it creates one
 * object bound to the shared Data pointer and hands it to the registry. After that the registry
 * holds every method object, and getRegistry gives the server read access to it for processing
 * calls.
 */
#include "daemon/AbyssServer.h"

#include "daemon/Methods.h"

namespace travix {

namespace {

// Each instantiation is a plain function with no captures, so its address fits the function
// pointer in the constexpr table.
template <typename Method>
xmlrpc_c::method* create(Data* data)
{
    return new Method(data);
}

// A table entry: the remote name the registry dispatches on, and the factory that makes the object
// serving it.
struct Registration {
    const char* name;
    xmlrpc_c::method* (*create)(Data*);
};

// Every remote method, in the order of registration.
constexpr Registration kMethods[] = {
    {"get_title", create<GetTitle>},
    {"set_title", create<SetTitle>},
    {"get_message", create<GetMessage>},
    {"isXmlrpcServerReachable", create<IsXmlrpcServerReachable>},
    {"setIpSettingsPlc", create<SetIpSettingsPlc>},
    {"getNetworkScannerStatus", create<GetNetworkScannerStatus>},
    {"startNetworkScan", create<StartNetworkScan>},
    {"getNetworkScanResults", create<GetNetworkScanResults>},
    {"connectDrivePlc", create<ConnectDrivePlc>},
    {"disconnectDrivePlc", create<DisconnectDrivePlc>},
    {"isDrivePlcConnected", create<IsDrivePlcConnected>},
    {"drivePlc_GetMacAdress", create<DrivePlc_GetMacAdress>},
    {"drivePlc_GetSubNetMask", create<DrivePlc_GetSubNetMask>},
    {"drivePlc_GetGateway", create<DrivePlc_GetGateway>},
    {"drivePlc_GetDeviceName", create<DrivePlc_GetDeviceName>},
    {"drivePlc_GetNumberOfDrives", create<DrivePlc_GetNumberOfDrives>},
    {"drivePlc_SyncRobotState", create<DrivePlc_SyncRobotState>},
    {"drivePlc_AddDriveToPlc", create<DrivePlc_AddDriveToPlc>},
    {"drivePlc_DeleteDriveFromPlc", create<DrivePlc_DeleteDriveFromPlc>},
    {"drive_SetPowerOn", create<Drive_SetPowerOn>},
    {"drive_SetPowerOff", create<Drive_SetPowerOff>},
    {"drive_SetResetTrigger", create<Drive_SetResetTrigger>},
    {"drive_SetHaltTrigger", create<Drive_SetHaltTrigger>},
    {"drive_SetDistancePerMotorRotation", create<Drive_SetDistancePerMotorRotation>},
    {"drive_SetInstCloneSoftwareLimitSwitches", create<Drive_SetInstCloneSoftwareLimitSwitches>},
    {"drivePlc_CompareInstClonesWithDrive", create<DrivePlc_CompareInstClonesWithDrive>},
    {"drive_CheckDriveBasicSettings", create<Drive_CheckDriveBasicSettings>},
    {"drive_ResetBusWatchdog", create<Drive_ResetBusWatchdog>},
    {"drive_Reboot", create<Drive_Reboot>},
    {"drive_SaveZeroPointOffset", create<Drive_SaveZeroPointOffset>},
    {"drive_SaveInstClonesToDrive", create<Drive_SaveInstClonesToDrive>},
    {"drive_ExecuteHoming", create<Drive_ExecuteHoming>},
    {"drive_MoveAbsolute", create<Drive_MoveAbsolute>},
    {"drive_MoveRelative", create<Drive_MoveRelative>},
    {"drive_MoveVelocity", create<Drive_MoveVelocity>},
    {"drive_MoveJog", create<Drive_MoveJog>},
    {"drive_GetCurrentFaultCodes", create<Drive_GetCurrentFaultCodes>},
    {"drive_GetPowerStatus", create<Drive_GetPowerStatus>},
    {"drive_GetHomingStatus", create<Drive_GetHomingStatus>},
    {"drive_GetFaultStatus", create<Drive_GetFaultStatus>},
    {"drive_GetStatusBits", create<Drive_GetStatusBits>},
    {"drive_GetPowerSetpoint", create<Drive_GetPowerSetpoint>},
    {"drive_GetDistancePerMotorRotation", create<Drive_GetDistancePerMotorRotation>},
    {"drive_GetSoftwareLimitSwitches", create<Drive_GetSoftwareLimitSwitches>},
    {"drive_GetPosition", create<Drive_GetPosition>},
    {"drive_GetStationary", create<Drive_GetStationary>},
    {"drive_GetInTargetPosition", create<Drive_GetInTargetPosition>},
    {"drive_GetDriveType", create<Drive_GetDriveType>},
    {"drive_GetMaxRotationSpeed", create<Drive_GetMaxRotationSpeed>},
};

// The count is checked at compile time, so adding or removing an entry without changing 49 stops
// the build.
static_assert(std::size(kMethods) == 49);

} // namespace

AbyssServer::AbyssServer(Data* data) : data_(data)
{
    // Registration follows the table order, and each entry's factory runs exactly once, so each
    // remote name gets its own new object.
    for (const Registration& r : kMethods) {
        // The registry's method pointer owns the object from here on.
        registry_.addMethod(r.name, xmlrpc_c::methodPtr(r.create(data)));
    }
}

// Defaulted out of line; the registry member and the method objects it owns go with the server.
AbyssServer::~AbyssServer() = default;

} // namespace travix
