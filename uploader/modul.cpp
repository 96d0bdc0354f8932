#include "pin_guard.h"
#include "serial_fuggv.h"
#include "text_scan.h"

#include <cstdlib>
#include <string>
#include <utility>

namespace gsm {

using internal::ask;
using internal::Decimal;
using internal::isSpace;
using internal::parseDecimal;
using internal::skipSpace;

namespace {

// The integer behind a "+CPAS:" tag (one optional space between), -1 when there is none.
int statusAfterCpasTag(std::string_view text) {
    constexpr std::string_view tag = "+CPAS:";
    for (std::size_t pos = text.find(tag); pos != std::string_view::npos;
         pos = text.find(tag, pos + 1)) {
        std::size_t start = pos + tag.size();
        if (start < text.size() && text[start] == ' ')
            ++start;
        const Decimal status = parseDecimal(text, start);
        if (status.found)
            return status.value;
    }
    return -1;
}

// Sends a command and reads the two texts of an answer that may outgrow one window; prints
// them second first, as the operator has always seen them.
void showPairedAnswer(std::string_view command, std::string_view label, const Settings& settings,
                      PortHandle port) {
    const std::string first = ask(command, settings.readMode, port);
    const std::string second = readRest(settings.readMode, port);
    print(std::string(label) + maskResponse(second, settings) + maskResponse(first, settings) +
          "\n");
}

// Sends a command, waits 30 ms and tells whether the answer holds "OK".
bool acceptedAfterPause(std::string_view command, ReadMode mode, PortHandle port) {
    writeCommand(command, port);
    sleep(30);
    return isOK(readResponse(mode, port)) == 1;
}

// Only the SIM's own word counts as a refusal: a PIN taken for wrong by mistake must not be
// kept from the SIM.
bool isPinRefusal(std::string_view answer) {
    return answer.find("+CME ERROR: 16") != std::string_view::npos;
}

void enterPin(const Settings& settings, PortHandle port) {
    const ReadMode mode = settings.readMode;
    if (pinRefusedBefore(settings.pin))
        endRunForRefusedPin(settings);
    const std::string answer = ask("AT+CPIN=" + settings.pin + "\r", mode, port);
    if (!isOK(answer)) {
        if (isPinRefusal(answer))
            recordPinRefusal(settings.pin);
        print("Wrong PIN code");
        internal::endRun(settings, "Wrong PIN code", 100, false);
    }
    print("\nPIN code is OK!");
    print("\nModul's activity status: READY(0)\n");
    if (acceptedAfterPause("AT+CMEE=1\r", mode, port))
        print("\nError reporting enabled!");
    if (acceptedAfterPause("AT+CIPSPRT=0\r", mode, port))
        print("\nCIPSEND prompt turned off!\n");
}

constexpr DecisionRule commandAnswer{{"OK"}, {}, false, "the command's answer"};

// What follows the connection command's "OK". A result that came in the same window decides
// at once; otherwise the status read follows, and more windows while it is undecided.
Answer connectionResult(std::string_view acceptedWindow, const Deadline& deadline, ReadMode mode,
                        PortHandle port) {
    std::string early(acceptedWindow.substr(decide(commandAnswer, acceptedWindow).end));
    const Decision decision = decide(connectionResultRule, early);
    if (decision.verdict != Verdict::Undecided)
        return {std::move(early), decision};
    sleep(100);
    return collectAnswer(connectionResultRule, std::move(early), deadline, mode, port);
}

void logAnalysis(int contextCounter, int connectionCounter, int connectionCommandCounter,
                 const Settings& settings) {
    error("Analysis:\nThe value of contextCounter: " + std::to_string(contextCounter) +
              "\nThe value of connectionCounter: " + std::to_string(connectionCounter) +
              "\nThe value of connectionCommandCounter: " +
              std::to_string(connectionCommandCounter) + "\n\n\n",
          settings);
}

} // namespace

// ---- Module start-up ----

// The scan "%s %d ": a word of at most 23 characters, white space, a signed integer. A longer
// word is cut after 23 characters and the integer read from the rest of it, as the scan does.
int scanActivityStatus(std::string_view text) {
    constexpr std::size_t maxWord = 23;
    std::size_t pos = skipSpace(text, 0);
    if (pos < text.size()) {
        const std::size_t wordEnd = pos + maxWord;
        while (pos < text.size() && pos < wordEnd && !isSpace(text[pos]))
            ++pos;
        const Decimal status = parseDecimal(text, skipSpace(text, pos));
        if (status.found)
            return status.value;
    }
    // A module that echoes puts "AT+CPAS" first; its status then follows the tag.
    return statusAfterCpasTag(text);
}

int getPhoneStatus(PortHandle port) {
    return getPhoneStatus(ReadMode::Windows, port);
}

int getPhoneStatus(ReadMode mode, PortHandle port) {
    print("\nGetting modul's activity status!");
    const int status = scanActivityStatus(ask("AT+CPAS\r", mode, port));
    print("\nModul's activity status: " + std::to_string(status) + "\n");
    return status;
}

void initModul(const Settings& settings, PortHandle port) {
    print("Modul configuration is started!\n");
    const ReadMode mode = settings.readMode;
    showPairedAnswer("AT+CBC\r", "Akku: ", settings, port);
    showPairedAnswer("at+cgmi\r", "Gyarto: ", settings, port);
    print("Activity status: " + maskResponse(ask("at+cpas\r", mode, port), settings) + "\n");

    const std::string pinState = ask("AT+CPIN?\r", mode, port);
    print("\nPIN state = " + maskResponse(pinState, settings) + "\n");
    if (pinState.find("+CPIN: SIM PUK") != std::string::npos) {
        // Nothing of "tosend.txt" is delivered: a batch file must not take that for success.
        print("Meg kell adni a PUK-kodot\n");
        constexpr std::string_view outcome = "Nothing delivered: the SIM needs its PUK";
        print(std::string(outcome) + "\n");
        internal::endRun(settings, outcome, 7, false);
    }
    // Only the activity status decides on the PIN entry.
    if (getPhoneStatus(mode, port) == 1)
        enterPin(settings, port);
}

// ---- GPRS connection ----

int connect(int attempts, const Settings& settings, PortHandle port) {
    const std::string contextCommand = "AT+CIPCSGP=1," + settings.apn + "\r";
    const std::string connectionCommand =
        "AT+CIPSTART=\"TCP\",\"" + settings.serverAddress + "\",\"80\"\r";
    int contextCounter = 0;
    int connectionCommandCounter = 0;
    int connectionCounter = 0;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (platform::portGone(port))
            return 0; // no attempt can reach a device that went away
        sleep(100);
        writeCommand(contextCommand, port);
        sleep(100);
        const std::string context = readResponse(settings.readMode, port);
        if (!isOK(context)) {
            error("\nSetting PDP context:" + maskResponse(context, settings) + "\n", settings);
            ++contextCounter;
            continue;
        }

        const Deadline deadline = deadlineIn(settings.connectTimeoutS);
        writeCommand(connectionCommand, port);
        sleep(100);
        const std::string window = readWindow(settings.readMode, port);
        const std::string accepted = trimResponse(window);
        print("\nAT+CIPSTART:" + maskResponse(accepted, settings) + "\n");
        if (!isOK(accepted)) {
            error("Connection command format: " + maskResponse(accepted, settings) + "\n",
                  settings);
            ++connectionCommandCounter;
            continue;
        }

        const Answer result = connectionResult(window, deadline, settings.readMode, port);
        const std::string status = trimResponse(result.text);
        print("CONNECTION STATUS: " + maskResponse(status, settings) + "\n");
        if (result.decision.verdict == Verdict::Success)
            return 1;
        error("Connection status: " + maskResponse(status, settings) + "\n", settings);
        ++connectionCounter;
    }
    logAnalysis(contextCounter, connectionCounter, connectionCommandCounter, settings);
    return 0;
}

int connected(PortHandle port) {
    return ask("AT+CIPSTATUS\r", ReadMode::Windows, port) == "8 CONNECT OK" ? 1 : 0;
}

} // namespace gsm
