#include "serial_fuggv.h"
#include "run_end.h"
#include "test_hooks.h"

#include <cstdlib>
#include <ctime>
#include <string>

namespace gsm {

int SAVE_SIGNAL = 0;

namespace {

constexpr char ctrlZ = 26;

// Appends one entry in a single unbuffered write. A short write (a full disk) is cut back to
// the size before it, so that an entry is whole or missing. False when it was not written.
bool appendWhole(const char* fileName, std::string_view entry) {
    std::FILE* file = std::fopen(fileName, "ab");
    if (file == nullptr)
        return false;
    std::setvbuf(file, nullptr, _IONBF, 0);
    const bool sized = std::fseek(file, 0, SEEK_END) == 0;
    const long before = std::ftell(file);
    const bool written = std::fwrite(entry.data(), 1, entry.size(), file) == entry.size();
    // Should the cut fail too, the caller still learns of the failure; nothing more can be done.
    if (!written && sized && before >= 0)
        platform::truncateFile(file, static_cast<std::uint64_t>(before));
    return std::fclose(file) == 0 && written;
}

// A log that takes no entry stops the run like one that cannot be opened: the entry must not be
// lost unnoticed. The run's end closes the channel's connection when there is one.
void appendLog(const char* fileName, std::string_view text, std::string_view failure,
               const Settings& settings, Channel* channel) {
    if (appendWhole(fileName, logEntry(text)))
        return;
    print(failure);
    const std::string_view outcome = failure.substr(0, failure.find('\n'));
    if (channel != nullptr)
        internal::endRun(settings, *channel, outcome, -1, true);
    internal::endRun(settings, outcome, -1, true);
}

void logError(std::string_view text, const Settings& settings, Channel* channel) {
    print("Error: " + std::string(text));
    appendLog("gprs.log", text, "Nemtudok logolni!\n", settings, channel);
}

std::string localTime() {
    const std::time_t now = std::time(nullptr);
    char text[32] = "";
    if (const std::tm* local = std::localtime(&now))
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", local);
    return text;
}

} // namespace

namespace internal {

[[noreturn]] void endRun(const Settings& settings, std::string_view outcome, int code, bool pause) {
    recordRun(settings.port, outcome, code);
    if (pause && settings.pauseOnError)
        platform::waitForKeyPress();
    std::exit(code);
}

// The run is ending already: a stop request changes nothing, and a signal now ends it at once.
[[noreturn]] void endRun(const Settings& settings, Channel& channel, std::string_view outcome,
                         int code, bool pause) {
    platform::takeStopRequest();
    if (channel.connection.made)
        closeConnection(channel);
    closeChannel(channel, outcome, code);
    endRun(settings, outcome, code, pause);
}

[[noreturn]] void endStoppedRun(Channel& channel) {
    const bool timeLimit = platform::takeStopRequest() == platform::StopCause::TimeLimit;
    if (channel.connection.made)
        closeConnection(channel);
    const std::string_view outcome =
        timeLimit ? "Stopped: run_time_limit reached" : "Stopped: interrupted";
    closeChannel(channel, outcome, 7);
    print("\n" + std::string(outcome) + "\n");
    recordRun(channel.portName, outcome, 7);
    std::exit(7);
}

} // namespace internal

// ---- Console ----

void print(std::string_view text) {
    const std::string shown = maskSecrets(text);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fflush(stdout);
}

// ---- Serial port and AT command exchange ----

PortHandle initComPort(const Settings& settings) {
    struct Failure {
        const char* step;
        bool pause;
    };
    static const Failure failures[] = {
        {"CreateFile", true},       {"GetCommState", true},     {"SetCommState", false},
        {"GetCommTimeouts", false}, {"SetCommTimeouts", false},
    };

    print("Serial port configuration is started!\n");
    const platform::PortSetup setup = platform::setupPort(settings.port.c_str());
    if (!setup.ok) {
        // The handle of a later failed step stays open: the process ends right here.
        const int step = static_cast<int>(setup.failedStep);
        const std::string message = std::string(failures[step].step) + " failed with error " +
                                    std::to_string(setup.error) + ".";
        print(message + "\n");
        const std::string detail = platform::setupFailureDetail(settings.port.c_str(), setup);
        if (!detail.empty())
            print(detail + "\n");
        internal::endRun(settings, message, step + 1, failures[step].pause);
    }
    print("Serial port " + settings.port + " successfully reconfigured.\n");
    return setup.port;
}

int writeCommand(std::string_view command, PortHandle port) {
    const bool written = platform::writeBytes(port, command.data(), command.size());
    print(std::string(command) + "\n");
    if (!written) {
        print("Sikertelen kiir"
              "\xE1"
              "si kis"
              "\xE9"
              "rlet!\n");
        return 0;
    }
    return 1;
}

std::string readResponse(PortHandle port) {
    return _readResponse(port);
}

std::string _readResponse(PortHandle port) {
    return trimResponse(receiveWindow(port));
}

int isOK(std::string_view text) {
    return text.find(vocabulary::ok) != std::string_view::npos ? 1 : 0;
}

void sleep(std::uint32_t ms) {
    platform::sleepMs(ms);
}

// ---- Diagnostic logs ----

void error(std::string_view text, const Settings& settings) {
    logError(text, settings, nullptr);
}

void error(std::string_view text, const Settings& settings, Channel& channel) {
    logError(text, settings, &channel);
}

void save(std::string_view text, const Settings& settings) {
    print("Mentett: " + std::string(text));
    appendLog("save.log", text, "Nemtudok menteni!\n", settings, nullptr);
    SAVE_SIGNAL = 1;
}

// A history for the operator, not a log the run depends on: a run it refuses still goes on.
void recordRun(std::string_view port, std::string_view outcome, int code) {
    const std::string line = localTime() + " " + std::string(port) + ": " + std::string(outcome) +
                             " (exit code " + std::to_string(code) + ", uploader " +
                             STATION_VERSION + ")\r\n";
    if (!appendWhole("runs.log", maskSecrets(line)))
        print("Warning: runs.log cannot be written; the run goes on\n");
}

// CR LF for every LF on every platform, so the logs are the same bytes on Windows and Linux.
std::string logEntry(std::string_view text) {
    const std::string masked = maskSecrets("Error: " + std::string(text));
    std::string entry;
    entry.reserve(masked.size() + 8);
    for (const char c : masked) {
        if (c == '\n')
            entry.push_back('\r');
        entry.push_back(c);
    }
    return entry;
}

// ---- SMS ----

void sendSMS(std::string_view destination, std::string_view message, PortHandle port) {
    const std::string command = "AT+CMGS=" + std::string(destination) + "\r";
    writeCommand(command, port);
    print("Szam:" + command + "\n");
    const std::string text = std::string(message) + ctrlZ;

    // The last of three bytes is the module's prompt; a space when none came.
    char prompt = ' ';
    Channel channel = portChannel(port);
    for (int read = 0; read < 3; ++read) {
        unsigned char byte = 0;
        std::size_t count = 0;
        if (takeBytes(channel, &byte, 1, count) == platform::ReadResult::Byte)
            prompt = static_cast<char>(byte);
    }
    print("Kapott prompt:" + std::string(1, prompt) + "\n");
    print("Uzenet:" + text + "\n");

    sleep(2000);
    writeCommand(text, port);
    sleep(2000);
    print("SMS status:" + readResponse(port) + "\n");
    print("SMS status2:" + readResponse(port) + "\n");
}

} // namespace gsm
