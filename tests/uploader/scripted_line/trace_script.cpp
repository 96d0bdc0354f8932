/*
 * Reads a trace line by line, parses a non-empty line into a tree of values and copies the members
 * it knows into a TraceRecord. A record whose dir is "run" starts the result over, so the returned
 * TraceRun holds the last run in the file. The parser descends recursively over one text with a
 * shared position, and its helpers leave that position just past what they consumed. A fault
 * throws, so no partly filled run is returned.
 */
#include "scripted_line/trace_script.h"

#include <fstream>
#include <stdexcept>
#include <string_view>

namespace {

// Just enough JSON for the trace's records: objects, arrays, strings, numbers.
class Json {
  public:
    // Keeps only a view: the text must outlive the parser. The Value from parse() owns its strings
    // and may outlive both.
    explicit Json(std::string_view text) : text_(text) {}

    // Holds no tag for its kind: the parser fills the one field that fits and leaves the others at
    // their defaults.
    struct Value {
        std::string text;  // a string
        double number = 0; // a number
        std::vector<Value> items;
        std::map<std::string, Value> members;
    };

    Value parse() {
        Value value = next();
        skipSpace();
        if (pos_ != text_.size())
            fail("text after the value");
        return value;
    }

  private:
    [[noreturn]] void fail(const char* why) const {
        throw std::runtime_error(std::string("bad trace record: ") + why + " at " +
                                 std::to_string(pos_));
    }
    void skipSpace() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t'))
            ++pos_;
    }
    // Skips blanks even when it returns false, but moves past c only on a match.
    bool take(char c) {
        skipSpace();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    Value next() {
        skipSpace();
        if (pos_ >= text_.size())
            fail("no value");
        Value value;
        const char c = text_[pos_];
        if (c == '{') {
            ++pos_;
            // Testing for the brace first lets {} through. After a trailing comma, as in {"a":1,},
            // string() meets the brace and fails.
            for (bool first = true; !take('}'); first = false) {
                if (!first && !take(','))
                    fail("no comma");
                skipSpace();
                const std::string key = string();
                if (!take(':'))
                    fail("no colon");
                value.members[key] = next();
            }
        } else if (c == '[') {
            ++pos_;
            for (bool first = true; !take(']'); first = false) {
                if (!first && !take(','))
                    fail("no comma");
                value.items.push_back(next());
            }
        } else if (c == '"') {
            value.text = string();
        } else if (text_.substr(pos_, 4) == "true" || text_.substr(pos_, 4) == "null") {
            // The word is consumed but not stored, so true, false and null come back alike, as an
            // empty Value.
            pos_ += 4;
        } else if (text_.substr(pos_, 5) == "false") {
            pos_ += 5;
        } else {
            const std::size_t start = pos_;
            while (pos_ < text_.size() &&
                   std::string_view("+-.eE0123456789").find(text_[pos_]) != std::string_view::npos)
                ++pos_;
            if (pos_ == start)
                fail("no value");
            value.number = std::stod(std::string(text_.substr(start, pos_ - start)));
        }
        return value;
    }
    // A string's code points below 256 as bytes, as the traces store bytes.
    std::string string() {
        if (pos_ >= text_.size() || text_[pos_] != '"')
            fail("no string");
        std::string out;
        for (++pos_; pos_ < text_.size() && text_[pos_] != '"'; ++pos_) {
            if (text_[pos_] != '\\') {
                out += text_[pos_];
                continue;
            }
            const char escaped = text_[++pos_];
            switch (escaped) {
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u':
                out += static_cast<char>(
                    std::stoi(std::string(text_.substr(pos_ + 1, 4)), nullptr, 16));
                pos_ += 4;
                break;
            default:
                out += escaped;
            }
        }
        if (pos_ >= text_.size())
            fail("an open string");
        ++pos_;
        return out;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

std::uint64_t milliseconds(double seconds) {
    // The half rounds to the nearest millisecond, as the cast truncates: 1.0006 s becomes 1001.1,
    // then 1001.
    return static_cast<std::uint64_t>(seconds * 1000 + 0.5);
}

} // namespace

TraceRun readTrace(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot open " + path);
    TraceRun run;
    for (std::string line; std::getline(file, line);) {
        if (line.empty())
            continue;
        const Json::Value value = Json(line).parse();
        // An absent member reads as an empty Value, hence as 0, "" or no items, so records need
        // not carry the same members.
        const auto member = [&value](const char* name) {
            const auto found = value.members.find(name);
            return found == value.members.end() ? Json::Value{} : found->second;
        };
        TraceRecord record;
        record.ms = milliseconds(member("t").number);
        record.dir = member("dir").text;
        record.data = member("data").text;
        record.what = member("what").text;
        for (const Json::Value& stretch : member("masked").items)
            record.masked.emplace_back(static_cast<std::size_t>(stretch.items.at(0).number),
                                       static_cast<std::size_t>(stretch.items.at(1).number));
        // Drops what earlier runs left, their end and log included. The header record itself is
        // appended below, so it is the first of the run's records.
        if (record.dir == "run") {
            run = TraceRun{};
            for (const auto& [key, setting] : member("settings").members)
                run.settings[key] = setting.text;
        } else if (record.what == "end") {
            run.exit = static_cast<int>(member("exit").number);
            run.outcome = member("outcome").text;
            run.endMs = record.ms;
        } else if (record.what == "gprs-log") {
            run.hasGprsLog = true;
            run.gprsLog = member("text").text;
        }
        run.records.push_back(std::move(record));
    }
    return run;
}
