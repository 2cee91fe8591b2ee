// The CMMT network scan against a fake "NFSNetscan" responder. Broadcasts, so
// these run only inside the test network namespace.

#include "network/NetworkScanner.h"
#include "plc/Data.h"
#include "support/common/Netns.h"
#include "support/daemon/FakePlc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

using travix::NetworkScanner;
using travix::test::FakeNetscanResponder;
using Bytes = std::vector<unsigned char>;

namespace {

// The responder answers from the other end of the veth pair.
constexpr const char* kResponderAddress = "10.213.0.2";

const unsigned char kMacA[6] = {0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F};
const unsigned char kIpA[4] = {4, 3, 2, 1};
const unsigned char kVersion[4] = {1, 2, 3, 4};

Bytes driveA()
{
    return travix::test::cmmtAnswer(kMacA, kIpA, "CMMT-AS-C2-3A-MP", "Axis X", "12345678", kVersion);
}

// Last octet first on the wire; text fields that fill their whole width.
Bytes driveB()
{
    const unsigned char mac[6] = {0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    const unsigned char ip[4] = {10, 1, 168, 192};
    const unsigned char version[4] = {250, 0, 17, 255};
    return travix::test::cmmtAnswer(mac, ip, "CMMT" + std::string(28, 'T'), std::string(32, 'N'),
                                    std::string(12, 'S'), version);
}

// Overwrites byte 18 of the answer, the offset the flood test also rewrites to make each answer a
// different drive. This keeps the rejected variants from being taken as duplicates of driveA.
Bytes withMac(Bytes answer, unsigned char last)
{
    answer[18] = last;
    return answer;
}

class NetworkScannerTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!travix::test::inPrivateNetns()) {
            GTEST_SKIP() << "broadcasts only inside the test network namespace";
        }
    }
    // Polls the status every 10 ms for at most 2000 rounds, about 20 s. It returns whatever status
    // it last saw, so a scan that never ends fails the expectation instead of hanging the test.
    template <class Status>
    int waitWhileRunning(Status status)
    {
        int value = status();
        for (int i = 0; i < 2000 && value == NetworkScanner::ScanRunning; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            value = status();
        }
        return value;
    }
};

TEST_F(NetworkScannerTest, ListsEachCmmtDriveOnceAndIgnoresOtherAnswers)
{
    // A complete answer whose model text does not start with "CMMT" must be skipped even though
    // its layout is valid.
    Bytes foreign = travix::test::cmmtAnswer(kMacA, kIpA, "CPX-AP-I", "io", "1", kVersion);
    foreign[18] = 0x01;
    Bytes badSignature = withMac(driveA(), 0x02);
    badSignature[0] = 'X';
    Bytes tooShort = withMac(driveA(), 0x03);
    tooShort.pop_back();
    Bytes tooLong = withMac(driveA(), 0x04);
    tooLong.push_back(0);
    Bytes duplicate = driveA();
    duplicate[144] = 'Z'; // a second answer of the same drive does not replace the first
    // The answers include one empty packet and five bad variants between the two good drives. The
    // results must therefore hold only driveA at index 0 and driveB at index 1, in the order they
    // arrive.
    FakeNetscanResponder responder(NetworkScanner::kDiscoveryPort, kResponderAddress,
                                   {driveA(), Bytes{}, foreign, badSignature, tooShort, tooLong,
                                    duplicate, driveB()});
    ASSERT_TRUE(responder.ok());

    travix::Data data;
    // Before any start, the status is ScanNotReady, not ScanDone. A scan is running as soon as
    // startNetworkScan returns.
    EXPECT_EQ(data.getNetworkScannerStatus(), NetworkScanner::ScanNotReady);
    EXPECT_EQ(data.startNetworkScan(), 0);
    EXPECT_EQ(data.getNetworkScannerStatus(), NetworkScanner::ScanRunning);
    EXPECT_EQ(waitWhileRunning([&] { return data.getNetworkScannerStatus(); }), NetworkScanner::ScanDone);

    // The second field is the address the answer came from (the responder's veth end), not a field
    // inside the answer. driveA's IP field appears only in the third place.
    EXPECT_EQ(data.getNetworkScanResults(0),
              "6F:5E:4D:3C:2B:1A;10.213.0.2;1.2.3.4;CMMT-AS-C2-3A-MP;Axis X;12345678;1.2.3.4;");
    EXPECT_EQ(data.getNetworkScanResults(1),
              "11:22:33:44:55:66;10.213.0.2;192.168.1.10;CMMT" + std::string(28, 'T') + ";" +
                  std::string(32, 'N') + ";" + std::string(12, 'S') + ";250.0.17.255;");
    // Indexes past the last drive, and negative ones, give an empty string rather than failing.
    EXPECT_EQ(data.getNetworkScanResults(2), "");
    EXPECT_EQ(data.getNetworkScanResults(-1), "");

    const auto requests = responder.received();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0], NetworkScanner::discoveryRequest());
    // The request is 256 bytes long: the 26 bytes below followed by zeros. It is checked byte for
    // byte as well as against discoveryRequest().
    Bytes expected(256, 0);
    const unsigned char head[26] = {'N', 'F', 'S', 'N', 'e', 't', 's', 'c', 'a', 'n', '.', '.', 0x01,
                                    0x10, 0xD4, 0x54, 0xE7, 0x1A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF};
    std::copy(std::begin(head), std::end(head), expected.begin());
    EXPECT_EQ(requests[0], expected);
}

TEST_F(NetworkScannerTest, EmptyNetworkAndRepeatedStarts)
{
    FakeNetscanResponder responder(NetworkScanner::kDiscoveryPort, kResponderAddress, {});
    ASSERT_TRUE(responder.ok());
    NetworkScanner scanner;
    EXPECT_EQ(scanner.getScanResult(0), "");
    scanner.startScan();
    EXPECT_EQ(waitWhileRunning([&] { return scanner.getScanStatus(); }), NetworkScanner::ScanDone);
    EXPECT_EQ(scanner.getScanResult(0), "");
    // Counts the broadcasts that one scan sends, so the repeated starts below can be measured
    // against it.
    const std::size_t perScan = responder.received().size();
    ASSERT_GT(perScan, 0u);

    // A start while a scan runs changes nothing: one more broadcast only.
    scanner.startScan();
    scanner.startScan();
    EXPECT_EQ(waitWhileRunning([&] { return scanner.getScanStatus(); }), NetworkScanner::ScanDone);
    EXPECT_EQ(responder.received().size(), 2 * perScan);
}

TEST_F(NetworkScannerTest, NewScanReplacesOldResults)
{
    auto responder = std::make_unique<FakeNetscanResponder>(NetworkScanner::kDiscoveryPort,
                                                            kResponderAddress, std::vector<Bytes>{driveA()});
    // Passes an explicit listening time, as the flood test does, so each of the two scans here
    // ends sooner.
    NetworkScanner scanner(NetworkScanner::kBroadcastAddress, NetworkScanner::kDiscoveryPort, 200000);
    scanner.startScan();
    EXPECT_EQ(waitWhileRunning([&] { return scanner.getScanStatus(); }), NetworkScanner::ScanDone);
    EXPECT_NE(scanner.getScanResult(0), "");
    // The new responder answers only with driveB. A result list with driveB alone at index 0 and
    // nothing at index 1 shows the second scan cleared driveA instead of appending to it.
    responder = std::make_unique<FakeNetscanResponder>(NetworkScanner::kDiscoveryPort,
                                                       kResponderAddress, std::vector<Bytes>{driveB()});
    scanner.startScan();
    EXPECT_EQ(waitWhileRunning([&] { return scanner.getScanStatus(); }), NetworkScanner::ScanDone);
    EXPECT_EQ(scanner.getScanResult(0).substr(0, 18), "11:22:33:44:55:66;");
    EXPECT_EQ(scanner.getScanResult(1), "");
}

// A drive (or anything else) that keeps sending answers cannot stretch the
// scan beyond its listening time. Loopback only: the discovery request goes to
// 127.0.0.1, the flood back to the scanner's own port.
TEST(NetworkScannerFlood, ScanEndsAfterItsListeningTimeWhileAnswersKeepComing)
{
    // The listener plays the drive on loopback. It binds to port 0 so the kernel chooses a free
    // port, and getsockname then reads that port back for the scanner.
    const int listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    std::atomic<bool> stop{false};
    std::thread flooder([&] {
        pollfd pfd{listener, POLLIN, 0};
        // The flooder waits up to 20 s for the discovery request, because only that request
        // reveals the scanner's own address and port.
        if (poll(&pfd, 1, 20000) <= 0) {
            return;
        }
        unsigned char request[1024];
        sockaddr_in scanner{};
        socklen_t scannerLength = sizeof scanner;
        if (recvfrom(listener, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&scanner),
                     &scannerLength) < 0) {
            return;
        }
        // Answers of ever new drives, for at most 15 s.
        Bytes answer = driveA();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        for (std::uint32_t n = 0; !stop.load() && std::chrono::steady_clock::now() < end; ++n) {
            // Writes the counter at byte 18 so that each answer looks like a new drive.
            // Deduplication therefore cannot make the flood harmless; only the listening time can
            // end the scan.
            std::memcpy(answer.data() + 18, &n, sizeof n);
            sendto(listener, answer.data(), answer.size(), 0,
                   reinterpret_cast<const sockaddr*>(&scanner), sizeof scanner);
        }
    });

    NetworkScanner scanner("127.0.0.1", ntohs(address.sin_port), 300000);
    scanner.startScan();
    const auto start = std::chrono::steady_clock::now();
    // This loop is capped at 20 s so a scan that never ends cannot block the join below forever.
    while (scanner.getScanStatus() == NetworkScanner::ScanRunning &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // The flood is stopped before the join, because the flooder would otherwise keep sending for
    // the rest of its 15 s.
    stop.store(true);
    flooder.join();
    close(listener);

    EXPECT_EQ(scanner.getScanStatus(), NetworkScanner::ScanDone);
    // Generous for a loaded machine, well below the 15 s of the flood.
    EXPECT_LT(took, std::chrono::seconds(8));
    // A non-empty first result shows that answers were still collected while the flood ran.
    EXPECT_NE(scanner.getScanResult(0), "");
}

// Ending the owner while a scan listens waits for the scan instead of leaving
// a thread behind that uses freed memory.
TEST_F(NetworkScannerTest, DestructionDuringAScanWaitsForIt)
{
    FakeNetscanResponder responder(NetworkScanner::kDiscoveryPort, kResponderAddress, {driveA()});
    // Each round destroys Data right after starting a scan, while the scan is still listening. The
    // test passes if this neither crashes nor hangs, three times in a row.
    for (int i = 0; i < 3; ++i) {
        auto data = std::make_unique<travix::Data>();
        data->startNetworkScan();
        data.reset();
    }
    SUCCEED();
}

} // namespace
