// Judging the module's answers by the vocabulary: lines, final results, decisions, reports of a
// lost connection. Pure functions of the text; the channel applies them as bytes arrive.
#pragma once

#include "texts/vocabulary.h"

#include <cstddef>
#include <string_view>

namespace gsm {

// A line of a text, as the answers are judged by lines (the line to the module is platform::Line).
struct TextLine {
    std::string_view text; // without its line end and surrounding spaces
    std::size_t end;       // after its line end
    bool complete;         // its line end has arrived
};

// The line that starts at pos. A line ends at CR or LF; a CR LF pair is one line end.
TextLine lineAt(std::string_view text, std::size_t pos);

// The text of the table that the line is, alone or followed by ':' and more; empty when none.
std::string_view oneOf(std::string_view line, Texts texts);
bool isOneOf(std::string_view line, Texts texts);

// 1 when a line (without its line end) is, or ends with after a space or colon, one of the
// final results of the vocabulary, else 0.
int isFinalResultLine(std::string_view line);

// The module's answer so far ends with a complete final result line or with the data prompt
// at the start of a line.
bool answerFinished(std::string_view received);

// An unsolicited code, a line of the framing of received data, or noise without a printable
// ASCII character: no part of any answer.
bool isNoise(std::string_view line);

// The line without the noise before its first printable character and without the "+IPD,<n>:"
// a module may put before received data.
std::string_view withoutFraming(std::string_view line);

// The data prompt "> " at the start of a line of the text.
bool holdsDataPrompt(std::string_view text);

// A line of the text is the given one, alone or followed by ':' and more.
bool holdsLine(std::string_view text, std::string_view line);

enum class Verdict { Undecided, Success, Failure };

struct Decision {
    Verdict verdict;
    std::size_t start; // in the text, where the line that decided begins (its size when undecided)
    std::size_t end;   // just after that line (its size when undecided)
};

// Where the judging of a growing text stands, so that each complete line is judged once.
struct Judgement {
    std::size_t next = 0;     // where the first line not yet judged whole begins
    std::size_t searched = 0; // up to where no line end follows next
    Decision decision{Verdict::Undecided, 0, 0};
};

// Judges the lines completed since the last call. Once decided, the decision stays.
Decision judge(const DecisionRule& rule, std::string_view text, Judgement& judgement);

// The decision on a whole text.
Decision decide(const DecisionRule& rule, std::string_view text);

// The line that decided, without its line end; empty when undecided.
std::string_view decidingLine(std::string_view text, const Decision& decision);

// The first report of the connection's loss among the text's lines, or empty.
std::string_view lossReportIn(std::string_view text);

} // namespace gsm
