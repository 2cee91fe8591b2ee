/*
 * Runs the cell's control language: command() splits a line into words, sends it to the robot,
 * axis, rtde or drive handler by its first word, and logs the line as an event when the answer is
 * exactly "ok". Robot and axis verbs are looked up in constant tables that map a word to a member
 * function or to a lambda taking a fixed count of numbers. mutex_ guards the robot, the axis and
 * drive maps, the trace and the quit flag. Handlers that call findAxis or addAxis leave it
 * unlocked, because those lock it themselves, while the Locked helpers expect the caller to hold
 * it.
 */
#include "sim/Cell.h"

#include "common/Clock.h"
#include "common/Helpers.h"
#include "sim/Nt60Model.h"
#include "sim/V90Model.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstdio>
#include <sstream>

namespace travix::sim {

namespace {

using Words = std::vector<std::string>;

// command() returns this text directly, before its event check, so asking for help is never
// logged.
constexpr const char* kHelp =
    "ok robot power-on|power-off|safeguard-stop|emergency-stop|release|play|pause|stop"
    " | robot speed FRACTION | robot reduced on|off | robot state"
    " | axis add NAME [QUICKSTOP_DECELERATION] | axis list"
    " | axis NAME state|power-on|power-off|halt|quick-stop|reset"
    " | axis NAME move TARGET V A D | axis NAME velocity V A D | axis NAME home V A"
    " | axis NAME position P | axis NAME home-switch P | axis NAME fault CODE"
    " | axis NAME link up|down | drive add v90|nt60 NAME SLAVE [QUICKSTOP_DECELERATION]"
    " | drive add cmmt NAME 127.x.y.z [QUICKSTOP_DECELERATION] | drive list | drive line"
    " | rtde state|drop | quit";

// Robot commands without arguments.
struct RobotVerb {
    const char* word;
    // Called on robot_ through a pointer to member; a nonzero result means the robot refused, with
    // the reason written into the string.
    int (Robot::*run)(std::string&);
};

constexpr RobotVerb kRobotVerbs[] = {
    {"power-on", &Robot::powerOn},
    {"power-off", &Robot::powerOff},
    {"safeguard-stop", &Robot::safeguardStop},
    {"emergency-stop", &Robot::emergencyStop},
    {"release", &Robot::release},
    {"play", &Robot::play},
    {"pause", &Robot::pause},
    {"stop", &Robot::stop},
};

// Axis commands with numeric arguments: what a drive model would command,
// and the cell's hooks.
struct AxisVerb {
    const char* word;
    std::size_t arguments;
    // Captureless lambdas convert to plain function pointers, which lets the table be constexpr;
    // run receives exactly `arguments` values, already checked by numbers().
    int (*run)(Axis&, const std::vector<double>&);
};

// Accepts only whole values inside the int range, so a fault code is never truncated: 3.0 gives 3,
// while 3.5 or 2147483648 give -1. Values arrive finite because numbers() checks them first.
int wholeCode(double value, int& code)
{
    if (value != std::floor(value) || value < -2147483648.0 || value > 2147483647.0) {
        return -1;
    }
    code = static_cast<int>(value);
    return 0;
}

// "home" passes two values, so the home position takes its default. "link" is not here because its
// argument is a word, not a number; axisCommand handles it before this table.
constexpr AxisVerb kAxisVerbs[] = {
    {"power-on", 0, [](Axis& a, const std::vector<double>&) { return a.powerOn(); }},
    {"power-off", 0, [](Axis& a, const std::vector<double>&) { a.powerOff(); return 0; }},
    {"halt", 0, [](Axis& a, const std::vector<double>&) { a.halt(); return 0; }},
    {"quick-stop", 0, [](Axis& a, const std::vector<double>&) { a.quickStop(); return 0; }},
    {"reset", 0, [](Axis& a, const std::vector<double>&) { a.resetFault(); return 0; }},
    {"move", 4, [](Axis& a, const std::vector<double>& v) { return a.moveTo(v[0], v[1], v[2], v[3]); }},
    {"velocity", 3, [](Axis& a, const std::vector<double>& v) { return a.moveAt(v[0], v[1], v[2]); }},
    {"home", 2, [](Axis& a, const std::vector<double>& v) { return a.home(v[0], v[1]); }},
    {"position", 1, [](Axis& a, const std::vector<double>& v) { a.setTruePosition(v[0]); return 0; }},
    {"home-switch", 1, [](Axis& a, const std::vector<double>& v) { a.setHomeSwitch(v[0]); return 0; }},
    {"fault", 1,
     [](Axis& a, const std::vector<double>& v) {
         int code = 0;
         if (wholeCode(v[0], code) != 0) {
             return -1;
         }
         a.injectFault(code);
         return 0;
     }},
};

// Stream extraction splits on any run of whitespace, so extra spaces or tabs never yield empty
// words, and a blank line yields none.
Words split(const std::string& line)
{
    Words words;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    return words;
}

std::string error(const std::string& why)
{
    return "error " + why;
}

std::string axisStateText(const AxisState& s)
{
    char text[320];
    // The bool fields are promoted to int when passed through the variadic call, so %d prints 0 or
    // 1.
    std::snprintf(text, sizeof text,
                  "ok position=%.6f velocity=%.6f powered=%d in_target=%d stationary=%d homed=%d "
                  "homing=%d fault=%d fault_code=%d link=%s target=%.6f",
                  s.position, s.velocity, s.powered, s.inTarget, s.stationary, s.homed, s.homing,
                  s.fault, s.faultCode, s.linkUp ? "up" : "down", s.target);
    return text;
}

// Parses `count` finite numbers from words[first...]; false for anything else.
bool numbers(const Words& words, std::size_t first, std::size_t count, std::vector<double>& values)
{
    // The word count must match exactly, so extra trailing words are refused just like missing
    // ones.
    if (words.size() != first + count) {
        return false;
    }
    values.clear();
    for (std::size_t i = first; i < words.size(); ++i) {
        double value = 0;
        if (!parseWholeNumber(words[i], value) || !std::isfinite(value)) {
            return false;
        }
        values.push_back(value);
    }
    return true;
}

} // namespace

Cell::Cell(std::uint16_t rtdePort, std::chrono::microseconds rtdePeriod, int cmmtPort)
    : startMicros_(monotonicMicros()), controller_(rtdePort), cmmtPort_(cmmtPort),
      lastAdvanceMicros_(startMicros_)
{
    // Publishes the robot's initial outputs at once, so the controller holds a robot state before
    // any command has run.
    std::lock_guard lock(mutex_);
    publishRobotLocked();
    controller_.setStreamPeriod(rtdePeriod);
    controller_.setFollowRecipeFrequency(true);
}

Axis& Cell::addAxis(const std::string& name, double quickStopDeceleration)
{
    std::lock_guard lock(mutex_);
    // operator[] inserts an empty slot for a new name; an existing axis is returned unchanged and
    // keeps its own quick-stop deceleration, ignoring the argument.
    auto& slot = axes_[name];
    if (!slot) {
        slot = std::make_unique<Axis>(name, quickStopDeceleration);
    }
    return *slot;
}

Axis* Cell::findAxis(const std::string& name)
{
    std::lock_guard lock(mutex_);
    const auto found = axes_.find(name);
    return found == axes_.end() ? nullptr : found->second.get();
}

bool Cell::quitRequested() const
{
    std::lock_guard lock(mutex_);
    return quit_;
}

double Cell::elapsedSeconds() const
{
    // Needs no lock: startMicros_ is const.
    return static_cast<double>(monotonicMicros() - startMicros_) / 1e6;
}

void Cell::setTrace(std::FILE* file, std::int64_t periodMicros)
{
    std::lock_guard lock(mutex_);
    // Resetting closes any previous trace file through the fclose deleter; passing null turns
    // tracing off.
    trace_.reset(file);
    tracePeriodMicros_ = periodMicros;
    // The first sample is due now, so the next advance() writes one at once.
    nextTraceMicros_ = monotonicMicros();
    if (file != nullptr) {
        std::fputs("# time axis position velocity\n", file);
    }
}

void Cell::advance()
{
    std::lock_guard lock(mutex_);
    const std::int64_t now = monotonicMicros();
    for (auto& [name, axis] : axes_) {
        // Each axis moves by the real time since the previous call, not by a fixed step, so a late
        // call simply gives a larger step; the first call measures from construction.
        axis->advance(now - lastAdvanceMicros_);
    }
    lastAdvanceMicros_ = now;
    if (trace_ && now >= nextTraceMicros_) {
        // The next sample is timed from now, not from when it was due: with a period of 10000
        // microseconds and a call at 10300, the next one is due at 20300, so samples never pile up
        // after a stall.
        nextTraceMicros_ = now + tracePeriodMicros_;
        const double t = static_cast<double>(now - startMicros_) / 1e6;
        for (const auto& [name, axis] : axes_) {
            const AxisState s = axis->state();
            std::fprintf(trace_.get(), "%.4f %s %.6f %.6f\n", t, name.c_str(), s.position, s.velocity);
        }
        // Flushed at once so the file can be read while the cell runs.
        std::fflush(trace_.get());
    }
}

std::string Cell::command(const std::string& line)
{
    const Words words = split(line);
    if (words.empty()) {
        return error("empty command");
    }
    std::string answer;
    if (words[0] == "robot") {
        answer = robotCommand(words);
    } else if (words[0] == "axis") {
        answer = axisCommand(words);
    } else if (words[0] == "rtde") {
        answer = rtdeCommand(words);
    } else if (words[0] == "drive") {
        answer = driveCommand(words);
    } else if (words[0] == "quit" && words.size() == 1) {
        std::lock_guard lock(mutex_);
        quit_ = true;
        answer = "ok";
    } else if (words[0] == "help") {
        return kHelp;
    } else {
        return error("unknown command \"" + words[0] + "\" (try: help)");
    }
    // Queries answer with values; everything else accepted is an event.
    if (answer == "ok") {
        logEvent(line);
    }
    return answer;
}

std::string Cell::robotCommand(const Words& words)
{
    std::lock_guard lock(mutex_);
    std::string why;
    // 1 is a sentinel for "no verb matched"; a matched verb's result replaces it, with 0 accepting
    // and any other value refusing with the reason in why.
    int status = 1;
    if (words.size() == 2 && words[1] == "state") {
        return "ok " + robot_.describe();
    }
    if (words.size() == 2) {
        for (const RobotVerb& verb : kRobotVerbs) {
            if (words[1] == verb.word) {
                status = (robot_.*verb.run)(why);
            }
        }
    } else if (words.size() == 3 && words[1] == "speed") {
        // Starts at -1, and only a successfully parsed value is passed to the robot.
        double fraction = -1;
        if (!parseWholeNumber(words[2], fraction)) {
            return error("speed is a fraction from 0 to 1");
        }
        status = robot_.setSpeed(fraction, why);
    } else if (words.size() == 3 && words[1] == "reduced" && (words[2] == "on" || words[2] == "off")) {
        status = robot_.setReducedMode(words[2] == "on", why);
    }
    if (status == 1) {
        return error("unknown robot command (try: help)");
    }
    if (status != 0) {
        return error(why);
    }
    // Only accepted commands republish, so RTDE clients see each change right after it is made.
    publishRobotLocked();
    return "ok";
}

std::string Cell::axisListLocked() const
{
    std::string answer = "ok";
    for (const auto& [name, axis] : axes_) {
        answer += " " + name;
    }
    return answer;
}

std::string Cell::axisCommand(const Words& words)
{
    // Only the list locks here; the other branches lock inside findAxis and addAxis.
    if (words.size() == 2 && words[1] == "list") {
        std::lock_guard lock(mutex_);
        return axisListLocked();
    }
    if ((words.size() == 3 || words.size() == 4) && words[1] == "add") {
        std::vector<double> deceleration{kDefaultQuickStopDeceleration};
        // The test is written as !(x > 0) so that zero and negative decelerations fail; numbers()
        // has already rejected non-finite input.
        if (words.size() == 4 && (!numbers(words, 3, 1, deceleration) || !(deceleration[0] > 0))) {
            return error("quick-stop deceleration must be a positive number");
        }
        // Without this check, addAxis would silently return the existing axis, so the duplicate is
        // reported as an error instead.
        if (findAxis(words[2]) != nullptr) {
            return error("axis \"" + words[2] + "\" exists");
        }
        addAxis(words[2], deceleration[0]);
        return "ok";
    }
    if (words.size() < 3) {
        return error("axis NAME COMMAND (try: help)");
    }
    Axis* axis = findAxis(words[1]);
    if (axis == nullptr) {
        return error("no axis \"" + words[1] + "\"");
    }
    const std::string& verb = words[2];
    if (verb == "state" && words.size() == 3) {
        return axisStateText(axis->state());
    }
    // Handled before the table because its argument is the word up or down.
    if (verb == "link" && words.size() == 4 && (words[3] == "up" || words[3] == "down")) {
        axis->setLinkUp(words[3] == "up");
        return "ok";
    }
    for (const AxisVerb& entry : kAxisVerbs) {
        if (verb == entry.word) {
            std::vector<double> values;
            if (!numbers(words, 3, entry.arguments, values)) {
                return error("axis NAME " + verb + " takes " + std::to_string(entry.arguments) +
                             " number(s)");
            }
            // A refusal from the axis, or from wholeCode for a fault code, becomes "axis refused
            // VERB".
            return entry.run(*axis, values) == 0 ? "ok" : error("axis refused " + verb);
        }
    }
    return error("unknown axis command \"" + verb + "\" (try: help)");
}

std::string Cell::rtdeCommand(const Words& words)
{
    if (words.size() == 2 && words[1] == "state") {
        return "ok connections=" + std::to_string(controller_.connections()) +
               " streaming=" + std::to_string(controller_.streaming() ? 1 : 0) +
               " packages=" + std::to_string(controller_.dataPackagesSent());
    }
    if (words.size() == 2 && words[1] == "drop") {
        controller_.closeConnection();
        return "ok";
    }
    return error("unknown rtde command (try: help)");
}

std::string Cell::driveCommand(const Words& words)
{
    // Holds mutex_ for the whole command, which is why it checks axes_ directly instead of calling
    // findAxis: std::mutex is not recursive, and findAxis would lock it a second time.
    std::lock_guard lock(mutex_);
    if (words.size() == 2 && words[1] == "list") {
        std::string answer = "ok";
        for (const auto& [name, drive] : drives_) {
            answer += " " + name + "=" + drive;
        }
        return answer;
    }
    if (words.size() == 2 && words[1] == "line") {
        return line_ ? "ok " + line_->ptyName() : error("no serial line yet");
    }
    if ((words.size() == 5 || words.size() == 6) && words[1] == "add") {
        std::vector<double> deceleration{kDefaultQuickStopDeceleration};
        if (words.size() == 6 && (!numbers(words, 5, 1, deceleration) || !(deceleration[0] > 0))) {
            return error("quick-stop deceleration must be a positive number");
        }
        // The name is checked against every axis, including plain ones added with "axis add".
        if (axes_.count(words[3]) != 0) {
            return error("axis \"" + words[3] + "\" exists");
        }
        return addDriveLocked(words[2], words[3], words[4], deceleration[0]);
    }
    return error("unknown drive command (try: help)");
}

std::string Cell::addDriveLocked(const std::string& make, const std::string& name, const std::string& address,
                                 double quickStopDeceleration)
{
    // The axis is built first so the drive model can bind to it; on any error return it is
    // destroyed with its unique_ptr and nothing is registered.
    auto axis = std::make_unique<Axis>(name, quickStopDeceleration);
    if (make == "v90" || make == "nt60") {
        int slave = 0;
        // 1 to 247 is the range of Modbus unicast slave addresses.
        if (!parseWholeNumber(address, slave) || slave < 1 || slave > 247) {
            return error("a slave id is a number from 1 to 247");
        }
        for (const auto& [other, drive] : drives_) {
            // drives_ holds "make:address" text, so a slave is taken when any RTU drive was added
            // with the same address text; CMMT entries never match.
            if (drive == "v90:" + address || drive == "nt60:" + address) {
                return error("slave " + address + " is taken by \"" + other + "\"");
            }
        }
        try {
            // One serial line, created with the first RTU drive, is shared by all of them. Its
            // constructor may throw, and that becomes an error answer with no drive added.
            if (!line_) {
                line_ = std::make_unique<SimulatedRtuLine>();
                std::printf("(II) [cellsim] serial line on %s\n", line_->ptyName().c_str());
            }
        } catch (const std::exception& e) {
            return error(std::string("no serial line: ") + e.what());
        }
        std::shared_ptr<RtuSlave> model;
        if (make == "v90") {
            model = std::make_shared<V90Model>(axis.get());
        } else {
            model = std::make_shared<Nt60Model>(*axis);
        }
        line_->addSlave(slave, model);
    } else if (make == "cmmt") {
        in_addr ip{};
        if (inet_pton(AF_INET, address.c_str(), &ip) != 1 || (ntohl(ip.s_addr) >> 24) != 127) {
            return error("a CMMT of the cell lives on a loopback address (127.x.y.z)");
        }
        auto model = std::make_unique<CmmtModel>(address, cmmtPort_, axis.get());
        if (!model->ok()) {
            return error("cannot listen on " + address + ":" + std::to_string(cmmtPort_));
        }
        cmmts_.push_back(std::move(model));
    } else {
        return error("makes: v90, nt60, cmmt");
    }
    // Recorded only once the model is in place, so a failed add leaves drives_ and axes_
    // unchanged.
    drives_[name] = make + ":" + address;
    axes_[name] = std::move(axis);
    return "ok";
}

void Cell::publishRobotLocked()
{
    const RobotOutputs& out = robot_.outputs();
    controller_.setRobotState(out.safetyStatusBits, out.runtimeState, out.robotStatusBits,
                              out.targetSpeedFraction);
}

void Cell::logEvent(const std::string& line)
{
    // command() calls this with mutex_ released, since it is locked here for the trace.
    const double t = elapsedSeconds();
    std::printf("(II) [cellsim] t=%.3f %s\n", t, line.c_str());
    std::fflush(stdout);
    // The robot's events go into the trace too, as comments, to be marked on a plot.
    std::lock_guard lock(mutex_);
    // rfind at position 0 tests for a prefix, so only lines beginning with "robot " are marked in
    // the trace.
    if (trace_ && line.rfind("robot ", 0) == 0) {
        std::fprintf(trace_.get(), "# event %.4f %s\n", t, line.c_str());
        std::fflush(trace_.get());
    }
}

} // namespace travix::sim
