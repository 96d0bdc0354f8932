/*
 * Cuts the module's answers into lines and compares them with the vocabulary's tables. To decide,
 * judge takes each completed line from lineAt, strips its framing, passes over noise and looks the
 * rest up among the rule's texts. The Judgement the caller holds is the only state kept between
 * calls. It stores offsets, so the text may only grow at its end from one call to the next.
 * answerFinished takes a shorter way and looks just at the end of what has been received.
 */
#include "texts/answers.h"
#include "texts/text_scan.h"

#include <algorithm>

namespace gsm {

namespace {

using internal::startsWith;

std::string_view withoutSpaces(std::string_view text) {
    const std::size_t first = text.find_first_not_of(' ');
    // A text of spaces alone ends here; substr from npos would throw.
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

Verdict judgeLine(const DecisionRule& rule, const TextLine& line) {
    // An unfinished line can still grow into another word, so even a matching start decides
    // nothing yet.
    if (!line.complete)
        return Verdict::Undecided;
    if (isOneOf(line.text, rule.successes))
        return Verdict::Success;
    return isOneOf(line.text, rule.failures) ? Verdict::Failure : Verdict::Undecided;
}

// For a numbered result the trailing digits are passed over first, and its text must stand right
// before them. With the text "E: " and the line "E: 15", end falls from 5 to 3 and the match
// starts at 0.
bool endsWithFinal(std::string_view line, const FinalResult& final) {
    std::size_t end = line.size();
    if (final.numbered) {
        while (end > 0 && internal::isDigit(line[end - 1]))
            --end;
        if (end == line.size())
            return false;
    }
    // The size is compared first, as the subtraction would otherwise wrap round.
    if (end < final.text.size() ||
        line.substr(end - final.text.size(), final.text.size()) != final.text)
        return false;
    const std::size_t start = end - final.text.size();
    // A letter or digit right before the text makes it the tail of a longer word: "BOOK" does not
    // end with the result "OK".
    return start == 0 || !internal::isLetterOrDigit(line[start - 1]);
}

// The data prompt at pos begins a line: the module's own, or the one after the echoed command.
bool promptAt(std::string_view text, std::size_t pos) {
    return pos == 0 || text[pos - 1] == '\n' || text[pos - 1] == '\r';
}

// The module waits for data behind its prompt.
bool endsWithPrompt(std::string_view received) {
    constexpr std::string_view prompt = vocabulary::dataPrompt;
    const std::size_t size = received.size();
    return size >= prompt.size() && received.substr(size - prompt.size()) == prompt &&
           promptAt(received, size - prompt.size());
}

} // namespace

std::string_view oneOf(std::string_view line, Texts texts) {
    const auto found = std::find_if(texts.begin(), texts.end(), [line](std::string_view text) {
        // The text must end where the line does or at a ':', so "ERROR: 3" matches "ERROR" and
        // "ERRORS" does not. The view returned is the table's text, not the line's.
        return startsWith(line, text) && (line.size() == text.size() || line[text.size()] == ':');
    });
    return found == texts.end() ? std::string_view{} : *found;
}

bool isOneOf(std::string_view line, Texts texts) {
    return !oneOf(line, texts).empty();
}

// pos may be at most the text's size. In "AB\r\nCD" from 0 the stop is 2 and the end 4. A CR that
// is the last byte so far already completes the line; an LF arriving later then reads as an empty
// line, which counts as noise.
TextLine lineAt(std::string_view text, std::size_t pos) {
    const std::size_t stop = text.find_first_of("\r\n", pos);
    if (stop == std::string_view::npos)
        return {withoutSpaces(text.substr(pos)), text.size(), false};
    std::size_t end = stop + 1;
    if (text[stop] == '\r' && end < text.size() && text[end] == '\n')
        ++end;
    return {withoutSpaces(text.substr(pos, stop - pos)), end, true};
}

int isFinalResultLine(std::string_view line) {
    const Span<FinalResult> finals = vocabulary::finalResults;
    return std::any_of(finals.begin(), finals.end(),
                       [line](const FinalResult& final) { return endsWithFinal(line, final); })
               ? 1
               : 0;
}

// A module's line ends at its LF: the CR of an echoed command before it stays in the line.
bool answerFinished(std::string_view received) {
    if (received.empty())
        return false;
    // Without an LF at the end only the data prompt can finish an answer, since the module sends
    // no line end after it.
    if (received.back() != '\n')
        return endsWithPrompt(received);
    std::string_view line = received.substr(0, received.size() - 1);
    const std::size_t start = line.rfind('\n');
    line.remove_prefix(start == std::string_view::npos ? 0 : start + 1);
    while (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return isFinalResultLine(line) == 1;
}

bool isNoise(std::string_view line) {
    // An empty line has no printable character either and so is noise. The codes below match by
    // their start alone, with no ':' or line end needed after them.
    const bool printable =
        std::any_of(line.begin(), line.end(), [](char c) { return c > ' ' && c < 0x7f; });
    const auto startsOneOf = [line](Texts texts) {
        return std::any_of(texts.begin(), texts.end(),
                           [line](std::string_view text) { return startsWith(line, text); });
    };
    return !printable || startsOneOf(vocabulary::unsolicitedCodes) ||
           startsOneOf(vocabulary::framingLines);
}

std::string_view withoutFraming(std::string_view line) {
    // Noise on the line (stray high bytes) before the text is no part of it either.
    const auto first =
        std::find_if(line.begin(), line.end(), [](char c) { return c > ' ' && c < 0x7f; });
    line.remove_prefix(static_cast<std::size_t>(first - line.begin()));
    if (!startsWith(line, vocabulary::receivedData))
        return line;
    std::size_t pos = vocabulary::receivedData.size();
    while (pos < line.size() && internal::isDigit(line[pos]))
        ++pos;
    // At least one digit and the ':' are needed: "+IPD,12:OK" gives "OK", while "+IPD,:OK" comes
    // back whole.
    const bool framed =
        pos > vocabulary::receivedData.size() && pos < line.size() && line[pos] == ':';
    return framed ? line.substr(pos + 1) : line;
}

bool holdsDataPrompt(std::string_view text) {
    // The search goes on one byte after each hit, so a prompt within a line does not hide a later
    // one that begins a line.
    for (std::size_t pos = text.find(vocabulary::dataPrompt); pos != std::string_view::npos;
         pos = text.find(vocabulary::dataPrompt, pos + 1))
        if (promptAt(text, pos))
            return true;
    return false;
}

namespace {

template <typename Matches> bool anyLine(std::string_view text, const Matches& matches) {
    for (std::size_t pos = 0; pos < text.size();) {
        const TextLine line = lineAt(text, pos);
        if (line.complete && matches(withoutFraming(line.text)))
            return true;
        // lineAt's end lies past pos while text is left, so the loop always ends.
        pos = line.end;
    }
    return false;
}

} // namespace

bool holdsLine(std::string_view text, std::string_view wanted) {
    return anyLine(text, [wanted](std::string_view line) {
        return startsWith(line, wanted) &&
               (line.size() == wanted.size() || line[wanted.size()] == ':');
    });
}

namespace {

Verdict judgeOne(const DecisionRule& rule, const TextLine& line) {
    // The framing goes first, so that the noise test and the rule's tables see the data behind it.
    const TextLine content{withoutFraming(line.text), line.end, line.complete};
    if (isNoise(content.text))
        return Verdict::Undecided;
    return judgeLine(rule, content);
}

} // namespace

Decision judge(const DecisionRule& rule, std::string_view text, Judgement& judgement) {
    if (judgement.decision.verdict != Verdict::Undecided)
        return judgement.decision;
    for (;;) {
        // Bytes already searched are not searched again. After "RDY\r\nO", next is 5 and searched
        // 6; once "K\r\n" is added the search starts at 6, but the line is cut from 5 and reads
        // "OK".
        const std::size_t stop =
            text.find_first_of("\r\n", std::max(judgement.next, judgement.searched));
        if (stop == std::string_view::npos)
            break;
        const TextLine line = lineAt(text, judgement.next);
        const Verdict verdict = judgeOne(rule, line);
        if (verdict != Verdict::Undecided) {
            judgement.decision = {verdict, judgement.next, line.end};
            return judgement.decision;
        }
        judgement.next = judgement.searched = line.end;
    }
    judgement.searched = text.size();
    // The undecided result is not stored in the judgement, so the next call goes on from next.
    return {Verdict::Undecided, text.size(), text.size()};
}

Decision decide(const DecisionRule& rule, std::string_view text) {
    Judgement judgement;
    return judge(rule, text, judgement);
}

// Cuts the line again from the decision's start, so it needs the same text. Framing and noise that
// judging passed over are still in it.
std::string_view decidingLine(std::string_view text, const Decision& decision) {
    return decision.verdict == Verdict::Undecided ? std::string_view{}
                                                  : lineAt(text, decision.start).text;
}

std::string_view lossReportIn(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const TextLine line = lineAt(text, pos);
        const std::string_view report = oneOf(line.text, vocabulary::lossReports);
        // The line is compared with any framing still on it, and what follows a ':' after the
        // report is not returned.
        if (line.complete && !report.empty())
            return report;
        pos = line.end;
    }
    return {};
}

} // namespace gsm
