#include "startup.h"
#include "console.h"
#include "pin_guard.h"
#include "serial_fuggv.h"
#include "text_scan.h"

#include <string>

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
    if (!ended(channel))
        print(std::string(label) + second.shown + first.shown + "\n");
}

// Sends a command, waits 30 ms and tells whether the answer holds "OK".
bool acceptedAfterPause(std::string_view command, Channel& channel) {
    tell(channel, command);
    if (ended(channel))
        return false;
    sleep(channel, 30);
    return isOK(hear(channel).text) == 1;
}

Answer finalAnswerTo(std::string_view command, unsigned seconds, Channel& channel) {
    return answerTo(channel, command, vocabulary::finalAnswer, seconds);
}

// The SIM refused the PIN: its own error code, or a plain ERROR after which it still waits for
// the PIN. Only then is the PIN wrong; a PIN taken for wrong by mistake must not be kept from
// the SIM.
bool pinRefused(const Answer& answer, const Settings& settings, Channel& channel) {
    if (holdsLine(answer.text, vocabulary::pinRefused))
        return true;
    if (decidingLine(answer.text, answer.decision) != vocabulary::plainError)
        return false;
    const Answer state = finalAnswerTo("AT+CPIN?\r", settings.pinTimeoutS, channel);
    if (ended(channel))
        return false;
    print("\nPIN state = " + state.shown + "\n");
    return holdsLine(state.text, vocabulary::pinDemand);
}

// Ends the run unless the SIM took the PIN.
void enterPin(const Settings& settings, Channel& channel) {
    if (pinRefusedBefore(settings.pin))
        return noteEnd(channel, refusedPinEnd());
    const Answer answer =
        finalAnswerTo("AT+CPIN=" + settings.pin + "\r", settings.pinTimeoutS, channel);
    if (ended(channel))
        return;
    if (answer.decision.verdict != Verdict::Success) {
        const bool refused = pinRefused(answer, settings, channel);
        if (ended(channel))
            return;
        if (refused) {
            recordPinRefusal(settings.pin);
            print("Wrong PIN code");
            return noteEnd(channel, {100, "Wrong PIN code", false, false});
        }
        constexpr std::string_view outcome = "Nothing delivered: the module did not take the PIN";
        print("\n" + std::string(outcome) + "\n");
        return noteEnd(channel, {7, std::string(outcome), false, false});
    }
    print("\nPIN code is OK!");
    print("\nModul's activity status: READY(0)\n");
    if (acceptedAfterPause("AT+CMEE=1\r", channel))
        print("\nError reporting enabled!");
    if (acceptedAfterPause("AT+CIPSPRT=0\r", channel))
        print("\nCIPSEND prompt turned off!\n");
}

// The SIM waits for its PIN by its own state; when the answer names no state, by the activity
// status. A SIM that is ready never gets it.
bool pinWanted(std::string_view pinState, int activityStatus) {
    if (holdsLine(pinState, vocabulary::pinDemand))
        return true;
    return pinState.find(vocabulary::pinTag) == std::string_view::npos && activityStatus == 1;
}

} // namespace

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
    const Heard answer = ask(channel, "AT+CPAS\r");
    if (ended(channel))
        return -1;
    const int status = scanActivityStatus(answer.text);
    print("\nModul's activity status: " + std::to_string(status) + "\n");
    return status;
}

void initModul(const Settings& settings, Channel& channel) {
    print("Modul configuration is started!\n");
    showPairedAnswer("AT+CBC\r", "Akku: ", channel);
    showPairedAnswer("at+cgmi\r", "Gyarto: ", channel);
    const Heard activity = ask(channel, "at+cpas\r");
    if (ended(channel))
        return;
    print("Activity status: " + activity.shown + "\n");

    const Answer pinState = finalAnswerTo("AT+CPIN?\r", settings.pinTimeoutS, channel);
    if (ended(channel))
        return;
    print("\nPIN state = " + pinState.shown + "\n");
    if (pinState.text.find(vocabulary::pukDemand) != std::string::npos) {
        // Nothing of "tosend.txt" is delivered: a batch file must not take that for success.
        print("Meg kell adni a PUK-kodot\n");
        constexpr std::string_view outcome = "Nothing delivered: the SIM needs its PUK";
        print(std::string(outcome) + "\n");
        return noteEnd(channel, {7, std::string(outcome), false, false});
    }
    const int activityStatus = getPhoneStatus(channel);
    if (ended(channel))
        return;
    if (pinWanted(pinState.text, activityStatus))
        enterPin(settings, channel);
    channel.connection.restarted = false; // what the start-up itself heard
}

} // namespace gsm
