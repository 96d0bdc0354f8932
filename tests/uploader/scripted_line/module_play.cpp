/*
 * Turns a test's tables into calls on ScriptedLine and cuts its joined writes back into commands.
 */
#include "scripted_line/module_play.h"

#include <algorithm>
#include <cstdint>

void playModule(ScriptedLine& line, const std::vector<Step>& steps) {
    // Delays add up from the line's present time: at 0, steps of 100 and 1500 go out at 100 and
    // 1600.
    std::uint64_t ms = line.nowMs();
    for (const Step& step : steps)
        line.sendAt(ms += static_cast<std::uint64_t>(step.afterMs), step.bytes);
}

void answerCommands(ScriptedLine& line,
                    const std::vector<std::pair<std::string, std::string>>& answers) {
    for (const auto& [command, answer] : answers)
        line.answer(command, answer);
}

std::vector<std::string> commandLines(const ScriptedLine& line) {
    std::vector<std::string> lines;
    const std::string written = line.written();
    for (std::size_t start = 0; start < written.size();) {
        // With no CR left, find gives npos and min picks the last byte, so an unfinished tail
        // becomes a line too.
        const std::size_t end = std::min(written.find('\r', start), written.size() - 1) + 1;
        lines.push_back(written.substr(start, end - start));
        start = end;
    }
    return lines;
}
