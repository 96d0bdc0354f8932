#include "startup.h"
#include "channel/console.h"
#include "files/pin_guard.h"
#include "platform/whole_file.h"
#include "serial_fuggv.h"
#include "texts/batch_form.h"
#include "texts/text_scan.h"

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
std::string showPairedAnswer(const Command& command, std::string_view label, Channel& channel) {
    const Heard first = ask(channel, command);
    const Heard second = hearRest(channel);
    show(channel, std::string(label) + second.shown + first.shown + "\n");
    return first.text + "\n" + second.text;
}

// Sends a command, waits 30 ms and reads the answer.
Heard afterPause(std::string_view command, Channel& channel) {
    tell(channel, command);
    sleep(channel, 30);
    return hear(channel);
}

// Every mode the uploader's reading depends on, whatever the module was left in; what the
// answers show is kept for telling a restart that says nothing.
StartedState setModes(Channel& channel) {
    StartedState started;
    bool answered = false;
    bool echoed = false;
    for (const ModuleMode& mode : vocabulary::moduleModes) {
        const Heard answer = afterPause(mode.command, channel);
        const bool taken = isOK(answer.text) == 1;
        if (taken)
            print(std::string(mode.shownWhenSet));
        if (mode.command == vocabulary::errorCodesOn)
            started.errorCodes = taken;
        answered = answered || taken;
        echoed = echoed || answer.text.find(vocabulary::commandEcho) != std::string::npos;
    }
    started.echoOff = answered && !echoed;
    return started;
}

// The SIM's own word that the PIN is wrong, numeric or verbose, a noise byte in it passed over.
bool simRefusesPin(std::string_view answer) {
    for (std::size_t pos = 0; pos < answer.size();) {
        const TextLine line = lineAt(answer, pos);
        std::string text;
        for (const char c : line.text)
            if (c >= ' ' && c < 0x7f)
                text += internal::lowerCase(c);
        for (const std::string_view refusal : vocabulary::pinRefusals)
            if (line.complete && text == refusal)
                return true;
        pos = line.end;
    }
    return false;
}

enum class PinOutcome {
    Taken,    // the module's OK
    Refused,  // the SIM's own refusal
    Doubtful, // any other answer, or none in time, and the SIM still wants its PIN
    Ready,    // any other answer, or none in time, and the SIM is ready after all
    Unknown,  // any other answer, or none in time, and the SIM's state not read whole either
};

// What the SIM did with the PIN. A doubtful answer costs the PIN one of its two offers; the
// SIM's state is asked again only once the answer is complete, so that it cannot be taken for
// the answer's tail.
PinOutcome pinOutcome(const Answer& answer, const Settings& settings, Channel& channel) {
    if (answer.decision.verdict == Verdict::Success)
        return PinOutcome::Taken;
    if (simRefusesPin(answer.text))
        return PinOutcome::Refused;
    const Answer state = answerTo(channel, vocabulary::simStateQuery, settings.pinTimeoutS);
    print("\nPIN state = " + state.shown + "\n");
    if (state.decision.verdict != Verdict::Success)
        return PinOutcome::Unknown;
    if (holdsLine(state.text, vocabulary::pinDemand))
        return PinOutcome::Doubtful;
    return holdsLine(state.text, vocabulary::simReady) ? PinOutcome::Ready : PinOutcome::Unknown;
}

// The PIN command and its outcome. A stop waits for the SIM's answer (pin_timeout at the
// most): a run that ends without it leaves the PIN's offer unanswered.
PinOutcome offerPin(const Settings& settings, Channel& channel) {
    holdStops(channel, true);
    const Answer answer =
        answerTo(channel, vocabulary::pinEntry, settings.pin, settings.pinTimeoutS);
    const PinOutcome outcome = pinOutcome(answer, settings, channel);
    holdStops(channel, false);
    return outcome;
}

// What the PIN guard makes of a refusal in the next runs: the keeper learns that waiting for the
// next run does not help.
std::string refusalAdvice(PinOutcome outcome) {
    const std::string where =
        "pin in " + fullPath(settingsFileName) + ": " + fullPath(pinStateFileName) + " records ";
    if (outcome == PinOutcome::Refused)
        return "The SIM refused " + where +
               "it, so that no run offers this PIN again (three wrong PINs lock the SIM until "
               "its PUK is typed). Correct pin to try again";
    return "The SIM gave no clear answer to " + where +
           "the offer, so that this PIN is offered once more at the most. Check pin";
}

// Ends the run unless the SIM took the PIN.
void enterPin(const Settings& settings, Channel& channel) {
    const PinGuard guard = guardPinOffer(settings.pin, *channel.line);
    if (guard == PinGuard::Stopped)
        return; // the channel's next read ends the run
    if (guard != PinGuard::Offer)
        return noteEnd(channel, pinGuardEnd(guard));
    const PinOutcome outcome = offerPin(settings, channel);
    if (outcome == PinOutcome::Taken || outcome == PinOutcome::Ready)
        pinTaken(settings.pin);
    if (outcome == PinOutcome::Refused)
        pinRefusedBySim(settings.pin);
    if (outcome == PinOutcome::Refused || outcome == PinOutcome::Doubtful) {
        print("Wrong PIN code");
        print("\n" + refusalAdvice(outcome) + "\n");
        return noteEnd(channel, RunEnd::failed(100, "Wrong PIN code"));
    }
    if (outcome != PinOutcome::Taken) {
        constexpr std::string_view outcome = "Nothing delivered: the module did not take the PIN";
        print("\n" + std::string(outcome) + "\n");
        return noteEnd(channel, RunEnd::failed(7, std::string(outcome)));
    }
    print("\nPIN code is OK!");
    print("\nModul's activity status: READY(0)\n");
}

// The SIM is still starting: its busy code, or a plain ERROR while error codes may be off.
bool simNotReady(const Answer& answer, const Channel& channel) {
    const std::string_view line = decidingLine(answer.text, answer.decision);
    return isOneOf(line, vocabulary::simBusy) ||
           (line == vocabulary::plainError && !channel.started.errorCodes);
}

// A report under way is heard to its end before the SIM is asked again.
void awaitSimReport(const Deadline& deadline, Channel& channel) {
    for (const Deadline pause = deadlineIn(channel, 1);
         channel.simReport.empty() &&
         (worthWaiting(pause, channel) ||
          (!channel.arriving.empty() && worthWaiting(deadline, channel)));)
        hear(channel);
}

// The SIM's state: asked again while the SIM is busy, up to sim_timeout; the caller asks whether
// the run ended meanwhile. A state the SIM reports on its own meanwhile, a whole line however the
// reads cut it, is its answer.
Answer simState(const Settings& settings, Channel& channel) {
    const Deadline deadline = deadlineIn(channel, settings.simTimeoutS);
    forgetSimReport(channel);
    for (;;) {
        Answer state = answerTo(channel, vocabulary::simStateQuery, settings.pinTimeoutS);
        show(channel, "\nPIN state = " + state.shown + "\n");
        if (!simNotReady(state, channel))
            return state;
        awaitSimReport(deadline, channel);
        if (ended(channel))
            return {};
        if (!channel.simReport.empty()) {
            print("\nPIN state = " + channel.simReport + "\n");
            std::string report = channel.simReport + "\n";
            const Decision whole{Verdict::Success, 0, report.size()};
            return {report, whole, channel.simReport};
        }
        if (!worthWaiting(deadline, channel)) {
            constexpr std::string_view outcome = "Nothing delivered: the SIM is not ready";
            print("\n" + std::string(outcome) + "\n");
            noteEnd(channel, RunEnd::failed(7, std::string(outcome)));
            return {};
        }
    }
}

// A PIN goes only to a SIM whose answer, read whole, says that it wants it: never on a damaged
// or missing answer, which may hide a demand for the PUK.
bool pinWanted(const Answer& pinState) {
    return pinState.decision.verdict == Verdict::Success &&
           holdsLine(pinState.text, vocabulary::pinDemand);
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
    const int status = scanActivityStatus(ask(channel, vocabulary::activityQuery).text);
    show(channel, "\nModul's activity status: " + std::to_string(status) + "\n");
    return status;
}

void initModul(const Settings& settings, Channel& channel) {
    print("Modul configuration is started!\n");
    const std::string battery = showPairedAnswer(vocabulary::batteryQuery, "Akku: ", channel);
    showPairedAnswer(vocabulary::makerQuery, "Gyarto: ", channel);
    show(channel, "Activity status: " + ask(channel, vocabulary::activityShown).shown + "\n");

    const Answer pinState = simState(settings, channel);
    if (ended(channel))
        return;
    if (pinState.text.find(vocabulary::pukDemand) != std::string::npos) {
        // Nothing of "tosend.txt" is delivered: a batch file must not take that for success.
        print("Meg kell adni a PUK-kodot\n");
        constexpr std::string_view outcome = "Nothing delivered: the SIM needs its PUK";
        print(std::string(outcome) + "\n");
        return noteEnd(channel, RunEnd::failed(7, std::string(outcome)));
    }
    getPhoneStatus(channel);
    if (ended(channel))
        return;
    if (pinWanted(pinState))
        enterPin(settings, channel);
    StartedState started = setModes(channel);
    started.battery = cbcField(battery);
    noteStartedUp(channel, started);
}

void startAgain(const Settings& settings, Channel& channel) {
    noteStartingAgain(channel);
    print("The module restarted: starting it up again\n");
    initModul(settings, channel);
}

void askIfRestarted(Channel& channel) {
    if (!takeSuspicion(channel))
        return;
    print("The module may have restarted: asking its state\n");
    ask(channel, vocabulary::simStateQuery); // a SIM waiting for its PIN is noted as a restart
    const Heard codes = ask(channel, vocabulary::errorCodesQuery);
    noteSilentRestart(channel, channel.started.errorCodes &&
                                   holdsLine(codes.text, vocabulary::errorCodesOff));
}

} // namespace gsm
