/*
 * Reads one drive's state from the daemon as a fixed sequence of remote queries and renders such
 * samples as a text table. readDrive asks for power status, type, position, in-target and fault
 * status in that order, each call taking slot and drive as two int parameters, and it stops at the
 * first call that does not succeed. formatTable only reads the samples it is given.
 */
#include "tools/Watch.h"

#include <cstdio>

namespace travix::ctl {

namespace {

// Calls a query method (plcDeviceNumber, driveNumber) and hands its result on.
int query(DaemonClient& client, const char* method, int slot, int drive, xmlrpc_c::value& result,
          std::string& error)
{
    xmlrpc_c::paramList params;
    params.add(xmlrpc_c::value_int(slot));
    params.add(xmlrpc_c::value_int(drive));
    return client.call(method, params, result, error);
}

int queryInt(DaemonClient& client, const char* method, int slot, int drive, int& value,
             std::string& error)
{
    xmlrpc_c::value result;
    const int status = query(client, method, slot, drive, result, error);
    if (status == CallDone) {
        // value_int throws when the daemon answered with another type; readDrive catches that and
        // reports a fault.
        value = xmlrpc_c::value_int(result);
    }
    return status;
}

} // namespace

int readDrive(DaemonClient& client, int slot, int drive, DriveSample& sample, std::string& error)
{
    // Reset first so nothing from an earlier reading survives a read that stops early.
    sample = DriveSample{};
    sample.drive = drive;
    try {
        int status = queryInt(client, "drive_GetPowerStatus", slot, drive, sample.powerStatus, error);
        // A negative power status ends the read with CallDone and leaves the remaining fields at
        // their defaults; formatTable then prints dashes for them.
        if (status != CallDone || sample.powerStatus < 0) {
            return status;
        }
        xmlrpc_c::value type;
        status = query(client, "drive_GetDriveType", slot, drive, type, error);
        if (status != CallDone) {
            return status;
        }
        sample.type = static_cast<std::string>(xmlrpc_c::value_string(type));
        xmlrpc_c::value positionResult;
        status = query(client, "drive_GetPosition", slot, drive, positionResult, error);
        if (status != CallDone) {
            return status;
        }
        const auto position = xmlrpc_c::value_array(positionResult).vectorValueValue();
        // The position answer carries a status, sent as a double, and the position; with fewer
        // than two elements both keep their defaults.
        if (position.size() >= 2) {
            sample.positionStatus = static_cast<int>(xmlrpc_c::value_double(position[0]));
            sample.position = xmlrpc_c::value_double(position[1]);
        }
        status = queryInt(client, "drive_GetInTargetPosition", slot, drive, sample.inTarget, error);
        if (status != CallDone) {
            return status;
        }
        return queryInt(client, "drive_GetFaultStatus", slot, drive, sample.fault, error);
    } catch (const std::exception&) {
        error = "travix-daemon answered a drive query with a value of the wrong type";
        return CallFault;
    }
}

std::string formatTable(int slot, const std::vector<DriveSample>& samples)
{
    std::string table = "PLC slot " + std::to_string(slot) + "\n";
    char line[160];
    std::snprintf(line, sizeof line, "%-5s  %-12s  %12s  %-5s  %-9s  %-5s  %s\n", "drive", "type",
                  "position", "power", "in target", "fault", "link");
    table += line;
    int shown = 0;
    for (const DriveSample& s : samples) {
        // Samples marked as empty slots get no row and do not count toward shown.
        if (s.powerStatus == kEmptySlot) {
            continue;
        }
        ++shown;
        if (s.powerStatus < 0) {
            // Any other negative status fills the row with dashes, and a status N that is not
            // kLinkLost shows as "no answer (N)".
            const std::string link =
                s.powerStatus == kLinkLost ? "lost" : "no answer (" + std::to_string(s.powerStatus) + ")";
            std::snprintf(line, sizeof line, "%5d  %-12s  %12s  %-5s  %-9s  %-5s  %s\n", s.drive, "-",
                          "-", "-", "-", "-", link.c_str());
        } else {
            char position[32] = "-";
            // The position appears, with three decimals such as 12.500, only when its status is 0;
            // otherwise the row shows a dash.
            if (s.positionStatus == 0) {
                std::snprintf(position, sizeof position, "%.3f", s.position);
            }
            const char* fault = s.fault == 1 ? "yes" : s.fault == 0 ? "no" : "?";
            std::snprintf(line, sizeof line, "%5d  %-12s  %12s  %-5s  %-9s  %-5s  %s\n", s.drive,
                          s.type.c_str(), position, s.powerStatus == 1 ? "on" : "off",
                          s.inTarget == 1 ? "yes" : "no", fault, "ok");
        }
        table += line;
    }
    // When every sample was an empty slot, or there were none, the header is followed by "(no
    // drives)".
    if (shown == 0) {
        table += "(no drives)\n";
    }
    return table;
}

} // namespace travix::ctl
