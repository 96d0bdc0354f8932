// The module's side of a test told as steps in time or as answers to commands, and the commands
// it got.
#pragma once

#include "scripted_line/scripted_line.h"

#include <string>
#include <utility>
#include <vector>

// What the module sends and when, each step its delay after the one before. A late step, sent
// lateMs after the answer, shows that a read ended early: a whole window would still have taken
// it.
struct Step {
    int afterMs;
    std::string bytes;
};

constexpr int lateMs = 1500;

// Puts the module's steps on the line, each its delay after the one before.
void playModule(ScriptedLine& line, const std::vector<Step>& steps);

// A module that answers each command by its beginning, from a table.
void answerCommands(ScriptedLine& line,
                    const std::vector<std::pair<std::string, std::string>>& answers);

// The command lines the module got: what was written, cut after each CR.
std::vector<std::string> commandLines(const ScriptedLine& line);
