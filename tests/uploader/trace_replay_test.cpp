// Every trace in tests/traces played back in-process: the module's side comes from the trace on
// a scripted line and virtual time, the uploader's run is the program's own (runOn). The same
// bytes written, the same exit code and outcome, the same gprs.log, as the replay through the
// module simulator on a pseudo-terminal demands (tests/integration/test_traces.py).
#include "files/first_look.h"
#include "files/upload_file.h"
#include "run.h"
#include "scripted_line/scripted_line.h"
#include "scripted_line/trace_script.h"
#include "scripted_line/working_folder.h"
#include "settings/settings.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// The traces by name, without the folder and the ".jsonl".
std::vector<std::string> traceNames() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(TRACES_DIR))
        if (entry.path().extension() == ".jsonl")
            names.push_back(entry.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string fileText(const char* name) {
    std::ifstream file(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The header's settings for a replay: stand-ins of the same length for the masked secrets, no
// trace of the replay.
std::string replayIni(const TraceRun& run) {
    std::string ini;
    for (const auto& [key, value] : run.settings) {
        if (key == "trace_file")
            continue;
        const std::string given = key == "pin"        ? std::string(value.size(), '1')
                                  : key == "password" ? std::string(value.size(), 'x')
                                                      : value;
        ini += key + " = " + given + "\n";
    }
    return ini;
}

// The integer (an optional minus, then digits) that follows name at pos, taken off; empty when
// none follows.
std::string numberAfter(std::string_view text, std::size_t& pos, std::string_view name) {
    if (text.substr(pos, name.size()) != name)
        return {};
    std::size_t end = pos + name.size();
    if (end < text.size() && text[end] == '-')
        ++end;
    const std::size_t digits = end;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        ++end;
    if (end == digits)
        return {};
    const std::string number(text.substr(pos + name.size(), end - pos - name.size()));
    pos = end;
    return number;
}

// The lines of tosend.txt, from the requests in the order they were first sent.
std::string uploadFile(const TraceRun& run) {
    std::string writes;
    for (const TraceRecord& record : run.records)
        if (record.dir == "in")
            writes += record.data;
    std::vector<std::string> lines;
    for (std::size_t at = writes.find("&hour="); at != std::string::npos;
         at = writes.find("&hour=", at + 1)) {
        std::size_t pos = at;
        const std::string hour = numberAfter(writes, pos, "&hour=");
        const std::string block = numberAfter(writes, pos, "&block_id=");
        const std::string data = numberAfter(writes, pos, "&data=");
        const std::string line = hour + " " + block + " " + data;
        if (!data.empty() && std::find(lines.begin(), lines.end(), line) == lines.end())
            lines.push_back(line);
    }
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// The outcome in the run's runs.log line: between the port and the exit code.
std::string outcomeOf(const std::string& runsLog) {
    const std::size_t start = runsLog.find(": ");
    const std::size_t end = runsLog.rfind(" (exit code ");
    return start == std::string::npos || end == std::string::npos || end < start + 2
               ? std::string()
               : runsLog.substr(start + 2, end - start - 2);
}

class InProcess : public testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        // A run that ends with a key press finds no key waiting.
        ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
    }

  private:
    WorkingFolder folder_;
};

TEST_P(InProcess, WritesTheSameBytesAndEndsTheSame) {
    const TraceRun run = readTrace(std::string(TRACES_DIR) + "/" + GetParam() + ".jsonl");
    gsm::Settings settings;
    std::string error;
    ASSERT_TRUE(gsm::parseSettings(replayIni(run), settings, error)) << error;
    std::ofstream(gsm::uploadFileName, std::ios::binary) << uploadFile(run);
    ScriptedLine line(run);
    CaptureStdout();
    gsm::FirstLook look = gsm::firstLook(settings);
    const int code = gsm::runOn(line, settings, look);
    const std::string console = GetCapturedStdout();
    const std::string context =
        "\n--- console ---\n" + console.substr(console.size() > 2000 ? console.size() - 2000 : 0);
    EXPECT_EQ(line.difference(), "") << context;
    EXPECT_TRUE(line.allWritten()) << context;
    EXPECT_EQ(code, run.exit) << context;
    EXPECT_EQ(outcomeOf(fileText("runs.log")), run.outcome) << context;
    if (run.hasGprsLog) {
        EXPECT_EQ(fileText("gprs.log"), run.gprsLog) << context;
    }
}

INSTANTIATE_TEST_SUITE_P(Traces, InProcess, testing::ValuesIn(traceNames()),
                         [](const auto& info) { return info.param; });

} // namespace
