// The bytes of "gprs.log" and "save.log", each test in its own temporary working directory.
#include "logs.h"
#include "run.h"
#include "scripted_line/scripted_line.h"
#include "scripted_line/working_folder.h"
#include "serial_fuggv.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

using gsm::Settings;

namespace {

const Settings settings; // the defaults: a failure waits for a key press, stdin is empty

std::string fileBytes(const char* name) {
    std::ifstream file(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class Logs : public testing::Test {
  private:
    WorkingFolder folder_;
};

TEST_F(Logs, ErrorEntriesWithCrLf) {
    CaptureStdout();
    gsm::error("A\n");
    gsm::error("B\n");
    EXPECT_EQ(GetCapturedStdout(), "Error: A\nError: B\n");
    EXPECT_EQ(fileBytes("gprs.log"), "Error: A\r\nError: B\r\n");
}

TEST_F(Logs, TextIsStoredAsGiven) {
    CaptureStdout();
    gsm::error("no line end");
    gsm::error("x\r\ny 100% %s %d\n");
    GetCapturedStdout();
    EXPECT_EQ(fileBytes("gprs.log"), "Error: no line endError: x\r\r\ny 100% %s %d\r\n");
}

TEST_F(Logs, SecretsMaskedOnConsoleAndInLog) {
    CaptureStdout();
    gsm::error("AT+CPIN=1234\r sent, password=secret&hour=1\n");
    EXPECT_EQ(GetCapturedStdout(), "Error: AT+CPIN=****\r sent, password=******&hour=1\n");
    EXPECT_EQ(fileBytes("gprs.log"), "Error: AT+CPIN=****\r sent, password=******&hour=1\r\n");
}

TEST_F(Logs, SaveWritesSaveLogAndRaisesTheSignal) {
    gsm::SAVE_SIGNAL = 0;
    CaptureStdout();
    gsm::save("x\n");
    EXPECT_EQ(GetCapturedStdout(), "Mentett: x\n");
    EXPECT_EQ(fileBytes("save.log"), "Error: x\r\n");
    EXPECT_EQ(gsm::SAVE_SIGNAL, 1);
    EXPECT_EQ(access("gprs.log", F_OK), -1);
}

// A log that cannot be opened (here: a directory of that name) ends the run with -1 after the
// key press; stdin is empty so the key press returns at once.
TEST_F(Logs, UnopenableLogEndsTheRun) {
    const struct {
        const char* log;
        std::optional<gsm::RunEnd> (*report)(std::string_view);
        const char* console;
    } cases[] = {
        {"gprs.log", gsm::logError, "Error: A\nNemtudok logolni!\n"},
        {"save.log", gsm::logSave, "Mentett: A\nNemtudok menteni!\n"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(mkdir(c.log, 0755), 0);
        EXPECT_EXIT(
            {
                dup2(open("/dev/null", O_RDONLY), STDIN_FILENO);
                dup2(open("console.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
                std::exit(gsm::endRun(settings, c.report("A\n").value()));
            },
            testing::ExitedWithCode(255), "");
        EXPECT_EQ(fileBytes("console.txt").rfind(c.console, 0), 0u) << fileBytes("console.txt");
    }
}

// A disk that takes only part of an entry (here a file size limit 5 bytes above the log's size)
// ends the run with -1, and the log is cut back to the entries before.
TEST_F(Logs, ShortWriteLeavesNoPieceOfTheEntry) {
    CaptureStdout();
    gsm::error("A\n");
    GetCapturedStdout();
    const std::string before = fileBytes("gprs.log");
    EXPECT_EXIT(
        {
            dup2(open("/dev/null", O_RDONLY), STDIN_FILENO);
            dup2(open("/dev/null", O_WRONLY), STDOUT_FILENO);
            std::signal(SIGXFSZ, SIG_IGN);
            const rlim_t limit = before.size() + 5;
            rlimit fileSize{};
            fileSize.rlim_cur = fileSize.rlim_max = limit;
            setrlimit(RLIMIT_FSIZE, &fileSize);
            std::exit(gsm::endRun(
                settings,
                gsm::logError("\nSetting PDP context:AT+CIPCSGP=1,net\r\r\nERROR\r\n").value()));
        },
        testing::ExitedWithCode(255), "");
    EXPECT_EQ(fileBytes("gprs.log"), before);
}

// A module unplugged before the connection: no attempt is made, and the log says why.
TEST_F(Logs, PortGoneBeforeTheConnectionIsLogged) {
    ScriptedLine line;
    line.unplug();
    CaptureStdout();
    gsm::Channel channel = gsm::openChannel(line, settings);
    gsm::FirstLook nothing;
    const gsm::RunTally tally = gsm::send(settings, channel, nothing, {});
    const std::string console = GetCapturedStdout();
    EXPECT_FALSE(tally.connected);
    EXPECT_EQ(console.find("AT+CIPCSGP"), std::string::npos) << console;
    EXPECT_EQ(fileBytes("gprs.log"), "Error: The serial port's device is gone: the run stops\r\n");
}

} // namespace
