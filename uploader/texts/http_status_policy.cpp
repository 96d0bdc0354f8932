#include "texts/http_status_policy.h"

#include <algorithm>
#include <iterator>

namespace gsm {

namespace {

struct StatusRule {
    int code;
    StatusVerdict verdict;
    const char* stopMessage; // with "%" for the code; empty unless the run stops
    const char* advice;      // the same; empty unless the status names a key to check
};

// A 404 or 405 comes for every line alike: the request reached no upload form.
constexpr const char* noForm =
    "The server has no upload form at /gsm/process.php (%): check server_host in uploader.ini "
    "(the server's site, as its web server names it) and that the server's files are in its "
    "/gsm/ folder";

// Any status not listed (408, 5xx, a redirect ...) is retried as every failed reply is.
constexpr StatusRule statusRules[] = {
    {401, StatusVerdict::StopRun,
     "The server refused the request (%): check password and station_id in uploader.ini", ""},
    {403, StatusVerdict::StopRun,
     "The server refused the request (%): check password and station_id in uploader.ini", ""},
    {429, StatusVerdict::StopRun, "The server asks to wait (%)", ""},
    {404, StatusVerdict::GiveUpLine, "", noForm},
    {405, StatusVerdict::GiveUpLine, "", noForm},
    {413, StatusVerdict::GiveUpLine, "", ""},
    // A batch's serial stored with other content: the same batch would be refused again.
    {409, StatusVerdict::GiveUpLine, "", ""},
    // A byte damaged on the serial line can spoil one request, but hardly two.
    {400, StatusVerdict::GiveUpOnSecond, "", ""},
};

std::string withCode(std::string text, int code) {
    if (const std::size_t mark = text.find('%'); mark != std::string::npos)
        text.replace(mark, 1, std::to_string(code));
    return text;
}

} // namespace

StatusMeaning statusMeaning(int code) {
    const auto rule = std::find_if(std::begin(statusRules), std::end(statusRules),
                                   [code](const StatusRule& r) { return r.code == code; });
    if (rule == std::end(statusRules))
        return {StatusVerdict::Retry, {}, {}};
    return {rule->verdict, withCode(rule->stopMessage, code), withCode(rule->advice, code)};
}

StatusMeaning replyMeaning(int code, bool asksToWait) {
    if (asksToWait)
        return {
            StatusVerdict::StopRun, "The server asks to wait (" + std::to_string(code) + ")", {}};
    return statusMeaning(code);
}

} // namespace gsm
