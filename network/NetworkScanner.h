#pragma once

// Discovery of Festo CMMT servo drives on the local network: one 256-byte
// "NFSNetscan" UDP broadcast, then half a second of listening for the drives'
// 256-byte answers. The scan runs on a thread of its own; callers poll the
// status and fetch the result lines one by one by index.

#include "common/WorkerThread.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace travix {

class NetworkScanner {
public:
    enum ScanStatus : int {
        ScanDone = 0,     // the last scan listened for its full time
        ScanNotReady = 1, // no scan yet, or the last one failed
        ScanRunning = 2,  // a scan thread is filling the results
    };

    static constexpr const char* kBroadcastAddress = "255.255.255.255";
    static constexpr int kDiscoveryPort = 7508;
    static constexpr std::int64_t kListenMicros = 500000;
    static constexpr std::size_t kDatagramSize = 256;

    // The discovery request is sent to `broadcastAddress`:`port`; answers are
    // collected for `listenMicros`.
    explicit NetworkScanner(std::string broadcastAddress = kBroadcastAddress,
                            int port = kDiscoveryPort,
                            std::int64_t listenMicros = kListenMicros);
    // Waits for a running scan to finish.
    ~NetworkScanner();

    NetworkScanner(const NetworkScanner&) = delete;
    NetworkScanner& operator=(const NetworkScanner&) = delete;

    // Starts a scan unless one is running; always 0.
    int startScan();
    // ScanDone, ScanNotReady or ScanRunning.
    int getScanStatus();
    // "mac;source;reported ip;text;text;text;a.b.c.d;" of entry `index`, or ""
    // when there is no such entry.
    std::string getScanResult(int index);

    // The 256-byte discovery request.
    static std::vector<unsigned char> discoveryRequest();

private:
    // One scan; the status it ends with.
    int scan();
    void addAnswer(const unsigned char* answer, const std::string& sourceAddress);

    std::mutex mutex_;
    int status_ = ScanNotReady;
    std::vector<std::string> columns_[7];

    const std::string broadcastAddress_;
    const int port_;
    const std::int64_t listenMicros_;
    // Made by the first scan, woken for each further one; with the lock.
    std::unique_ptr<WorkerThread> worker_;
};

} // namespace travix
