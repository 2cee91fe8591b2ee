/*
 * Finds devices on the local network by broadcasting one UDP discovery datagram and collecting the
 * answers that arrive within a fixed listening time. startScan marks the scan running, clears
 * earlier results and runs scan on a worker thread, which is created on the first call and woken
 * on later ones. scan sends the request, drains answers until the deadline and passes each
 * full-size datagram to addAnswer; scan's return value becomes the status. Answers are kept under
 * mutex_ as seven parallel columns, one row per device, and getScanResult joins a row into a line.
 */
#include "network/NetworkScanner.h"

#include "common/Clock.h"
#include "common/Helpers.h"
#include "common/Log.h"
#include "common/Socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace travix {

namespace {

// Compared over its 10 bytes only, so the datagram needs no NUL after it.
constexpr char kSignature[] = "NFSNetscan";
constexpr std::size_t kSignatureLength = 10;
constexpr std::size_t kReceiveBuffer = 1024;

void reportErrno(const char* message)
{
    logError(std::string(message) + std::strerror(errno));
}

// Text of at most `length` bytes, ending at the first NUL.
std::string fixedText(const unsigned char* start, std::size_t length)
{
    const char* text = reinterpret_cast<const char*>(start);
    // strnlen keeps the read inside the field, so a field with no NUL yields all `length` bytes.
    return std::string(text, strnlen(text, length));
}

std::string dotted(int a, int b, int c, int d)
{
    return intToString(a) + "." + intToString(b) + "." + intToString(c) + "." + intToString(d);
}

} // namespace

NetworkScanner::NetworkScanner(std::string broadcastAddress, int port, std::int64_t listenMicros)
    : broadcastAddress_(std::move(broadcastAddress)), port_(port), listenMicros_(listenMicros)
{
}

NetworkScanner::~NetworkScanner()
{
    // The worker is taken out under the lock and destroyed after the lock is released. Its task
    // locks mutex_ to store the status, so waiting for it while holding the lock would deadlock.
    std::unique_ptr<WorkerThread> worker;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        worker.swap(worker_);
    }
    worker.reset(); // waits for a running scan
}

std::vector<unsigned char> NetworkScanner::discoveryRequest()
{
    // The request holds 10 signature bytes, two dots, six fixed bytes at 12 and eight 0xFF bytes
    // at 18, then zeros up to kDatagramSize. Answers must be exactly this size.
    std::vector<unsigned char> request(kDatagramSize, 0x00);
    std::memcpy(request.data(), kSignature, kSignatureLength);
    request[10] = '.';
    request[11] = '.';
    const unsigned char fixed[6] = {0x01, 0x10, 0xD4, 0x54, 0xE7, 0x1A};
    std::memcpy(request.data() + 12, fixed, sizeof fixed);
    std::memset(request.data() + 18, 0xFF, 8);
    return request;
}

int NetworkScanner::startScan()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A call made while a scan is running keeps that scan and its results.
    if (status_ == ScanRunning) {
        return 0;
    }
    status_ = ScanRunning;
    // Rows of the previous scan are gone as soon as a new scan starts, before any answer arrives.
    for (auto& column : columns_) {
        column.clear();
    }
    if (worker_) {
        worker_->wake();
        return 0;
    }
    try {
        // Its first pass is this scan.
        worker_ = std::make_unique<WorkerThread>([this] {
            const int status = scan();
            std::lock_guard<std::mutex> lock(mutex_);
            status_ = status;
            return std::int64_t{-1};
        });
    } catch (const std::system_error&) {
        // No thread could be started, so the status reports the failure; startScan still returns
        // 0.
        status_ = ScanNotReady;
    }
    return 0;
}

int NetworkScanner::getScanStatus()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

std::string NetworkScanner::getScanResult(int index)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // All columns grow together, so column 0's size is the row count.
    if (index < 0 || static_cast<std::size_t>(index) >= columns_[0].size()) {
        return {};
    }
    std::string line;
    // Every field is followed by ';', so a row has seven fields and ends with ';'.
    for (const auto& column : columns_) {
        line += column[static_cast<std::size_t>(index)];
        line.push_back(';');
    }
    return line;
}

int NetworkScanner::scan()
{
    const FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        reportErrno("(EE) [NetworkScanner] Error creating socket - errno: ");
        return ScanNotReady;
    }
    const int enable = 1;
    if (setsockopt(socket.get(), SOL_SOCKET, SO_BROADCAST, &enable, sizeof enable) < 0) {
        reportErrno("(EE) [NetworkScanner] Error set broadcast - errno: ");
        return ScanNotReady;
    }
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(static_cast<std::uint16_t>(port_));
    destination.sin_addr.s_addr = inet_addr(broadcastAddress_.c_str());
    const std::vector<unsigned char> request = discoveryRequest();
    if (sendto(socket.get(), request.data(), request.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&destination), sizeof destination) < 0) {
        reportErrno("(EE) [NetworkScanner] Error sending broadcast message - errno: ");
        return ScanNotReady;
    }
    // In non-blocking mode the inner loop ends when recvfrom finds nothing waiting, instead of
    // blocking past the deadline.
    setNonBlocking(socket.get(), true);

    const std::int64_t deadline = monotonicMicros() + listenMicros_;
    unsigned char buffer[kReceiveBuffer];
    while (monotonicMicros() < deadline) {
        pollfd pfd{socket.get(), POLLIN, 0};
        // A time-out or a failed poll just goes back to recheck the deadline.
        if (poll(&pfd, 1, millisUntil(deadline)) <= 0) {
            continue;
        }
        // Take everything that is waiting, then wait again; answers that keep
        // coming do not stretch the listening time.
        while (monotonicMicros() < deadline) {
            sockaddr_in source{};
            socklen_t sourceLength = sizeof source;
            const ssize_t received = recvfrom(socket.get(), buffer, sizeof buffer, 0,
                                              reinterpret_cast<sockaddr*>(&source), &sourceLength);
            if (received < 0) {
                break; // nothing more waiting (or a pending error, now consumed)
            }
            if (received != static_cast<ssize_t>(kDatagramSize)) {
                // Empty, short or long datagrams are no answers.
                continue;
            }
            char sourceText[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &source.sin_addr, sourceText, sizeof sourceText);
            addAnswer(buffer, sourceText);
        }
    }
    return ScanDone;
}

void NetworkScanner::addAnswer(const unsigned char* a, const std::string& sourceAddress)
{
    if (std::memcmp(a, kSignature, kSignatureLength) != 0 || std::memcmp(a + 112, "CMMT", 4) != 0) {
        return;
    }
    // The buffer holds 17 characters and the NUL. Bytes 18 to 23 are printed last to first, so 01
    // 02 03 04 05 06 reads 06:05:04:03:02:01.
    char mac[18];
    std::snprintf(mac, sizeof mac, "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", a[23], a[22], a[21], a[20],
                  a[19], a[18]);
    // This order fixes the columns: MAC, sender, an address from bytes 39 down to 36, three
    // NUL-padded texts, and an address from every second byte starting at 196.
    const std::string values[7] = {
        mac,
        sourceAddress,
        dotted(a[39], a[38], a[37], a[36]),
        fixedText(a + 112, 32),
        fixedText(a + 144, 32),
        fixedText(a + 176, 12),
        dotted(a[196], a[198], a[200], a[202]),
    };
    std::lock_guard<std::mutex> lock(mutex_);
    // Rows are matched by their MAC column.
    for (const std::string& known : columns_[0]) {
        if (known == values[0]) {
            return; // the first answer of a drive wins
        }
    }
    for (int i = 0; i < 7; ++i) {
        columns_[i].push_back(values[i]);
    }
}

} // namespace travix
