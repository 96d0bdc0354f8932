#include "texts/http_status_policy.h"

#include <algorithm>
#include <iterator>

namespace gsm {

namespace {

struct StatusRule {
    int code;
    StatusVerdict verdict;
    const char* stopMessage; // with "%" for the code; empty unless the run stops
};

// Any status not listed (408, 5xx, a redirect ...) is retried as every failed reply is.
constexpr StatusRule statusRules[] = {
    {401, StatusVerdict::StopRun,
     "The server refused the request (%): check password and station_id in uploader.ini"},
    {403, StatusVerdict::StopRun,
     "The server refused the request (%): check password and station_id in uploader.ini"},
    {429, StatusVerdict::StopRun, "The server asks to wait (%)"},
    {404, StatusVerdict::GiveUpLine, ""},
    {405, StatusVerdict::GiveUpLine, ""},
    {413, StatusVerdict::GiveUpLine, ""},
    // A batch's serial stored with other content: the same batch would be refused again.
    {409, StatusVerdict::GiveUpLine, ""},
    // A byte damaged on the serial line can spoil one request, but hardly two.
    {400, StatusVerdict::GiveUpOnSecond, ""},
};

} // namespace

StatusMeaning statusMeaning(int code) {
    const auto rule = std::find_if(std::begin(statusRules), std::end(statusRules),
                                   [code](const StatusRule& r) { return r.code == code; });
    if (rule == std::end(statusRules))
        return {StatusVerdict::Retry, {}};
    std::string message = rule->stopMessage;
    if (const std::size_t mark = message.find('%'); mark != std::string::npos)
        message.replace(mark, 1, std::to_string(code));
    return {rule->verdict, message};
}

StatusMeaning replyMeaning(int code, bool asksToWait) {
    if (asksToWait)
        return {StatusVerdict::StopRun, "The server asks to wait (" + std::to_string(code) + ")"};
    return statusMeaning(code);
}

} // namespace gsm
