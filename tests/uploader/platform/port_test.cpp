// The serial port over a real pseudo-terminal: the slave plays the modem's port, the test speaks
// on the master side.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

class PtyPort : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[64] = {};
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        path = name;
    }

    void TearDown() override {
        if (port >= 0) {
            platform::closePort(port);
        }
        closeMaster();
        close(slave);
    }

    void openPort() {
        const platform::PortSetup setup = platform::setupPort(path.c_str());
        ASSERT_TRUE(setup.ok) << "step " << static_cast<int>(setup.failedStep) << ", error "
                              << setup.error;
        port = setup.port;
    }

    void closeMaster() {
        if (master >= 0) {
            close(master);
        }
        master = -1;
    }

    void sendFromMaster(const std::string& bytes) {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Everything the master receives until it has been quiet for quietMs.
    std::string receivedByMaster(int quietMs = 200) {
        std::string received;
        pollfd watched{master, POLLIN, 0};
        char block[256];
        while (poll(&watched, 1, quietMs) == 1 && (watched.revents & POLLIN) != 0) {
            const ssize_t count = read(master, block, sizeof block);
            if (count <= 0) {
                break;
            }
            received.append(block, static_cast<std::size_t>(count));
        }
        return received;
    }

    int master = -1;
    int slave = -1;
    int port = -1;
    std::string path;
};

TEST_F(PtyPort, SilentLineReadTimesOutAfterAboutSixtyMs) {
    openPort();
    unsigned char byte = 0;
    const std::uint64_t start = platform::monotonicMs();
    EXPECT_EQ(platform::readByte(port, byte), platform::ReadResult::Timeout);
    const std::uint64_t elapsed = platform::monotonicMs() - start;
    EXPECT_GE(elapsed, 40u);
    EXPECT_LE(elapsed, 500u);
}

// Raw mode: no CR/LF translation, no control characters taken as signals, no echo.
TEST_F(PtyPort, BytesPassUnchangedInBothDirections) {
    openPort();
    const std::string incoming("\r\nOK\0\x03\x7f\x1a\xff", 9);
    sendFromMaster(incoming);
    std::string read;
    unsigned char byte = 0;
    for (std::size_t i = 0; i < incoming.size(); ++i) {
        ASSERT_EQ(platform::readByte(port, byte), platform::ReadResult::Byte) << "byte " << i;
        read.push_back(static_cast<char>(byte));
    }
    EXPECT_EQ(read, incoming);

    const std::string outgoing = "AT+CPAS\r\n";
    EXPECT_TRUE(platform::writeBytes(port, outgoing.data(), outgoing.size()));
    EXPECT_EQ(receivedByMaster(), outgoing); // nothing of the incoming bytes echoed before it
}

TEST_F(PtyPort, SecondOpenerIsRefusedUntilTheFirstCloses) {
    openPort();
    const platform::PortSetup second = platform::setupPort(path.c_str());
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.failedStep, platform::SetupStep::Open);
    EXPECT_TRUE(second.error == EWOULDBLOCK || second.error == EBUSY) << second.error;

    platform::closePort(port);
    port = -1;
    openPort();
}

TEST(Port, MissingDeviceFailsToOpenWithEnoent) {
    const platform::PortSetup setup = platform::setupPort("/nonexistent-station-dir/ttyX");
    EXPECT_FALSE(setup.ok);
    EXPECT_EQ(setup.failedStep, platform::SetupStep::Open);
    EXPECT_EQ(setup.error, static_cast<unsigned long>(ENOENT));
}

// "COM250" names /dev/ttyS249, which no machine has, not a file of that name in the working folder.
TEST(Port, ComNameMapsToTheSerialDevice) {
    char folder[] = "/tmp/plat-com-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string lookalike = std::string(folder) + "/COM250";
    close(open(lookalike.c_str(), O_CREAT | O_WRONLY, 0600));
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(folder), 0);

    const platform::PortSetup setup = platform::setupPort("COM250");

    EXPECT_EQ(chdir(previous), 0);
    unlink(lookalike.c_str());
    rmdir(folder);
    EXPECT_FALSE(setup.ok);
    EXPECT_EQ(setup.failedStep, platform::SetupStep::Open);
    EXPECT_EQ(setup.error, static_cast<unsigned long>(ENOENT));
}

struct FlowControl {
    const char* name;
    tcflag_t cflag; // CRTSCTS or nothing
    tcflag_t iflag; // IXON, IXOFF, IXANY or nothing
};

void PrintTo(const FlowControl& flow, std::ostream* out) {
    *out << flow.name;
}

class LineSettings : public PtyPort, public ::testing::WithParamInterface<FlowControl> {};

// Starts from a cooked 19200 7E2 line and expects raw 9600 8N1: hardware flow control as the
// device had it, software flow control off, the modem lines ignored.
TEST_P(LineSettings, BecomeRaw9600EightNOneAndKeepHardwareFlowControl) {
    const FlowControl flow = GetParam();
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    before.c_iflag |= ICRNL | INLCR | IGNCR | ISTRIP | BRKINT;
    before.c_iflag = (before.c_iflag & ~(IXON | IXOFF | IXANY)) | flow.iflag;
    before.c_oflag |= OPOST | ONLCR;
    before.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    before.c_cflag =
        (before.c_cflag & ~(CSIZE | CRTSCTS | CLOCAL)) | CS7 | PARENB | CSTOPB | flow.cflag;
    cfsetispeed(&before, B19200);
    cfsetospeed(&before, B19200);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &before), 0);

    openPort();
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);

    EXPECT_EQ(after.c_cflag & CRTSCTS, flow.cflag);
    EXPECT_EQ(after.c_iflag & (IXON | IXOFF | IXANY), 0u);
    EXPECT_EQ(after.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(after.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | BRKINT), 0u);
    EXPECT_EQ(after.c_oflag & OPOST, 0u);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(after.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(after.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(cfgetispeed(&after), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B9600));
}

INSTANTIATE_TEST_SUITE_P(Port, LineSettings,
                         ::testing::Values(FlowControl{"none", 0, 0},
                                           FlowControl{"hardware", CRTSCTS, 0},
                                           FlowControl{"software", 0, IXON | IXOFF | IXANY},
                                           FlowControl{"both", CRTSCTS, IXON | IXOFF}),
                         [](const auto& info) { return std::string(info.param.name); });

// From a line at the kernel's defaults (IXON on): XOFF and XON are data, and an XOFF from the
// module stops no write.
TEST_F(PtyPort, FlowControlBytesAreDataAndStopNoWrite) {
    openPort();
    sendFromMaster("\x13OK\x11");
    std::string read;
    unsigned char byte = 0;
    while (read.size() < 4 && platform::readByte(port, byte) == platform::ReadResult::Byte)
        read.push_back(static_cast<char>(byte));
    EXPECT_EQ(read, "\x13OK\x11");
    sendFromMaster("\x13");
    EXPECT_TRUE(platform::writeBytes(port, "AT\r", 3));
    EXPECT_EQ(receivedByMaster(), "AT\r");
}

// The second line of a failed set-up: the device, the system's text and a hint.
TEST(Port, SetupFailureDetailNamesDeviceReasonAndHint) {
    const struct {
        const char* name;
        platform::SetupStep step;
        int error;
        std::string detail;
    } cases[] = {
        {"COM1", platform::SetupStep::Open, EACCES,
         "/dev/ttyS0: " + std::string(std::strerror(EACCES)) +
             ": is the user in the dialout group?"},
        {"/dev/ttyUSB0", platform::SetupStep::Open, EWOULDBLOCK,
         "/dev/ttyUSB0: " + std::string(std::strerror(EWOULDBLOCK)) + ": held by another program"},
        {"/dev/ttyUSB0", platform::SetupStep::Open, EBUSY,
         "/dev/ttyUSB0: " + std::string(std::strerror(EBUSY)) + ": held by another program"},
        {"/dev/ttyS9", platform::SetupStep::Open, ENOENT,
         "/dev/ttyS9: " + std::string(std::strerror(ENOENT))},
        {"/tmp/file", platform::SetupStep::GetState, ENOTTY,
         "/tmp/file: " + std::string(std::strerror(ENOTTY)) + ": not a serial port"},
    };
    for (const auto& c : cases) {
        const platform::PortSetup setup{-1, false, c.step, static_cast<unsigned long>(c.error)};
        EXPECT_EQ(platform::setupFailureDetail(c.name, setup), c.detail);
    }
}

TEST(Port, WriteOnAnInvalidDescriptorFails) {
    EXPECT_FALSE(platform::writeBytes(-1, "AT\r", 3));
}

// A line whose other end went away (the pty's master closed, as an unplugged device) reports
// its device gone at once, to reads and to a look that takes no byte; writes fail.
TEST_F(PtyPort, LineWhoseDeviceWentAwayIsGone) {
    openPort();
    EXPECT_FALSE(platform::portGone(port));
    closeMaster();
    unsigned char byte = 0;
    EXPECT_EQ(platform::readByte(port, byte), platform::ReadResult::Gone);
    EXPECT_TRUE(platform::portGone(port));
    EXPECT_FALSE(platform::writeBytes(port, "AT\r", 3));
}

// Bytes still waiting are read before the device counts as gone; a silent line is not gone.
TEST_F(PtyPort, WaitingBytesComeFirstAndSilenceIsNoLoss) {
    openPort();
    unsigned char byte = 0;
    EXPECT_EQ(platform::readByte(port, byte), platform::ReadResult::Timeout);
    EXPECT_FALSE(platform::portGone(port));
    sendFromMaster("OK");
    EXPECT_FALSE(platform::portGone(port));
    EXPECT_EQ(platform::readByte(port, byte), platform::ReadResult::Byte);
    EXPECT_EQ(byte, 'O');
}

TEST(Port, ClosedDescriptorIsGone) {
    const int closed = open("/dev/null", O_RDONLY);
    ASSERT_GE(closed, 0);
    close(closed);
    unsigned char byte = 0;
    EXPECT_EQ(platform::readByte(closed, byte), platform::ReadResult::Gone);
    EXPECT_TRUE(platform::portGone(closed));
}

// The master never reads: once the line's buffer is full, a write gives up within its bound.
TEST_F(PtyPort, WriteOnAStalledLineGivesUp) {
    openPort();
    // The kernel moves buffered bytes on in the background: full means no room for 100 ms.
    const std::string block(4096, 'x');
    std::size_t buffered = 0;
    pollfd watched{port, POLLOUT, 0};
    do {
        for (ssize_t count; (count = write(port, block.data(), block.size())) > 0;) {
            buffered += static_cast<std::size_t>(count);
            ASSERT_LT(buffered, 64u * 1024 * 1024) << "the line never filled up";
        }
        ASSERT_EQ(errno, EAGAIN);
    } while (poll(&watched, 1, 100) != 0);

    const std::uint64_t start = platform::monotonicMs();
    EXPECT_FALSE(platform::writeBytes(port, "AT\r", 3));
    const std::uint64_t elapsed = platform::monotonicMs() - start;
    EXPECT_GE(elapsed, 70u); // 10 * 3 + 50 ms
    EXPECT_LE(elapsed, 1000u);
}

} // namespace
