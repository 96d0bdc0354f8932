#include "pin_guard.h"
#include "run_end.h"
#include "serial_fuggv.h"
#include "test_hooks.h"
#include "text_scan.h"

#include <string>
#include <utility>

namespace gsm {

using internal::Decimal;
using internal::isSpace;
using internal::parseDecimal;
using internal::skipSpace;

namespace {

// The integer behind the activity tag (one optional space between), -1 when there is none.
int statusAfterCpasTag(std::string_view text) {
    constexpr std::string_view tag = vocabulary::activityTag;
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
// them second first.
void showPairedAnswer(std::string_view command, std::string_view label, Channel& channel) {
    const Heard first = ask(channel, command);
    const Heard second = hearRest(channel);
    print(std::string(label) + second.shown + first.shown + "\n");
}

// Sends a command, waits 30 ms and tells whether the answer holds "OK".
bool acceptedAfterPause(std::string_view command, Channel& channel) {
    tell(channel, command);
    sleep(30);
    return isOK(hear(channel).text) == 1;
}

// Only the SIM's own word counts as a refusal: a PIN taken for wrong by mistake must not be
// kept from the SIM.
bool isPinRefusal(std::string_view answer) {
    return answer.find(vocabulary::pinRefused) != std::string_view::npos;
}

void enterPin(const Settings& settings, Channel& channel) {
    if (pinRefusedBefore(settings.pin))
        endRunForRefusedPin(settings);
    const Heard answer = ask(channel, "AT+CPIN=" + settings.pin + "\r");
    if (!isOK(answer.text)) {
        if (isPinRefusal(answer.text))
            recordPinRefusal(settings.pin);
        print("Wrong PIN code");
        internal::endRun(settings, "Wrong PIN code", 100, false);
    }
    print("\nPIN code is OK!");
    print("\nModul's activity status: READY(0)\n");
    if (acceptedAfterPause("AT+CMEE=1\r", channel))
        print("\nError reporting enabled!");
    if (acceptedAfterPause("AT+CIPSPRT=0\r", channel))
        print("\nCIPSEND prompt turned off!\n");
}

// What follows the connection command's "OK". A result that came in the same window decides
// at once; otherwise the status read follows, and more windows while it is undecided.
Answer connectionResult(std::string_view acceptedWindow, const Deadline& deadline,
                        Channel& channel) {
    std::string early(acceptedWindow.substr(decide(vocabulary::commandAnswer, acceptedWindow).end));
    const Decision decision = decide(vocabulary::connectionResult, early);
    if (decision.verdict != Verdict::Undecided)
        return {early, decision, maskResponse(trimResponse(early), channel.secrets)};
    sleep(100);
    return collect(channel, vocabulary::connectionResult, std::move(early), deadline);
}

void logAnalysis(int contextCounter, int connectionCounter, int connectionCommandCounter,
                 const Settings& settings, Channel& channel) {
    error("Analysis:\nThe value of contextCounter: " + std::to_string(contextCounter) +
              "\nThe value of connectionCounter: " + std::to_string(connectionCounter) +
              "\nThe value of connectionCommandCounter: " +
              std::to_string(connectionCommandCounter) + "\n\n\n",
          settings, channel);
}

} // namespace

// ---- Module start-up ----

// The integer after the answer's first word and white space; the word ends after 23 characters
// at the most, so that a longer one has its integer read from its rest.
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

int getPhoneStatus(Channel& channel) {
    print("\nGetting modul's activity status!");
    const int status = scanActivityStatus(ask(channel, "AT+CPAS\r").text);
    print("\nModul's activity status: " + std::to_string(status) + "\n");
    return status;
}

void initModul(const Settings& settings, Channel& channel) {
    print("Modul configuration is started!\n");
    showPairedAnswer("AT+CBC\r", "Akku: ", channel);
    showPairedAnswer("at+cgmi\r", "Gyarto: ", channel);
    print("Activity status: " + ask(channel, "at+cpas\r").shown + "\n");

    const Heard pinState = ask(channel, "AT+CPIN?\r");
    print("\nPIN state = " + pinState.shown + "\n");
    if (pinState.text.find(vocabulary::pukDemand) != std::string::npos) {
        // Nothing of "tosend.txt" is delivered: a batch file must not take that for success.
        print("Meg kell adni a PUK-kodot\n");
        constexpr std::string_view outcome = "Nothing delivered: the SIM needs its PUK";
        print(std::string(outcome) + "\n");
        internal::endRun(settings, outcome, 7, false);
    }
    // Only the activity status decides on the PIN entry.
    if (getPhoneStatus(channel) == 1)
        enterPin(settings, channel);
}

// ---- GPRS connection ----

int connect(int attempts, const Settings& settings, Channel& channel) {
    const std::string contextCommand = "AT+CIPCSGP=1," + settings.apn + "\r";
    const std::string connectionCommand =
        "AT+CIPSTART=\"TCP\",\"" + settings.serverAddress + "\",\"80\"\r";
    int contextCounter = 0;
    int connectionCommandCounter = 0;
    int connectionCounter = 0;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (platform::portGone(channel.port))
            return 0; // no attempt can reach a device that went away
        sleep(100);
        tell(channel, contextCommand);
        sleep(100);
        const Heard context = hear(channel);
        if (!isOK(context.text)) {
            error("\nSetting PDP context:" + context.shown + "\n", settings, channel);
            ++contextCounter;
            continue;
        }

        const Deadline deadline = deadlineIn(settings.connectTimeoutS);
        tell(channel, connectionCommand);
        sleep(100);
        const Heard accepted = hear(channel);
        print("\nAT+CIPSTART:" + accepted.shown + "\n");
        if (!isOK(accepted.text)) {
            error("Connection command format: " + accepted.shown + "\n", settings, channel);
            ++connectionCommandCounter;
            continue;
        }
        channel.connection.made = true; // the module may hold a connection from now on

        const Answer result = connectionResult(accepted.raw, deadline, channel);
        print("CONNECTION STATUS: " + result.shown + "\n");
        if (result.decision.verdict == Verdict::Success) {
            channel.connection = {true, {}, false, false};
            return 1;
        }
        error("Connection status: " + result.shown + "\n", settings, channel);
        ++connectionCounter;
    }
    logAnalysis(contextCounter, connectionCounter, connectionCommandCounter, settings, channel);
    return 0;
}

int connected(Channel& channel) {
    return ask(channel, "AT+CIPSTATUS\r").text == vocabulary::connectedAnswer ? 1 : 0;
}

} // namespace gsm
