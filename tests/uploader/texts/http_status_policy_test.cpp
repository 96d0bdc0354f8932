// The server's status line and Connection header, and what each status means for the run.
#include "texts/http_reply.h"
#include "texts/http_status_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each row pairs a raw reply with the code and close flag that replyShape must find in it. In
// these rows HTTP/1.1 keeps the connection unless the header says close, and HTTP/1.0 closes it
// unless the header says Keep-Alive.
TEST(ServerStatus, StatusLineAndWhetherTheServerCloses) {
    const struct {
        const char* name;
        // The text may start with the module's own SEND OK before the status line. The header ends
        // at a blank line, with or without carriage returns; a Connection: close after that is
        // body and must not count.
        std::string reply;
        // 0 means no usable status: no status line, one without a code, or a header whose blank
        // line has not come yet. In that last case closes stays false too, though Connection:
        // close is already there.
        int code;
        bool closes;
    } cases[] = {
        {"kept", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK", 200, false},
        {"closed", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nOK", 200,
         true},
        {"closed, any case", "HTTP/1.1 403 Forbidden\r\nconnection: Close\r\n\r\n", 403, true},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nOK", 200, true},
        {"HTTP/1.0 kept alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\n\r\nOK", 200, false},
        {"after the send status", "\r\nSEND OK\r\nHTTP/1.1 429 Too Many Requests\r\n\r\n", 429,
         false},
        {"close in the body only", "HTTP/1.1 500 Oops\r\n\r\nConnection: close", 500, false},
        {"bare line feeds", "HTTP/1.1 404 Not Found\nConnection: close\n\n", 404, true},
        {"no status line", "\r\nSEND OK\r\nOK\r\n", 0, false},
        {"no code", "HTTP/1.1\r\n\r\n", 0, false},
        {"no header end yet", "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n", 0, false},
    };
    for (const auto& c : cases) {
        const gsm::ReplyShape shape = gsm::replyShape(c.reply);
        EXPECT_EQ(shape.status, c.code) << c.name;
        EXPECT_EQ(shape.closes, c.closes) << c.name;
    }
}

TEST(ServerStatus, WhatEachStatusMeans) {
    using gsm::StatusVerdict;
    const struct {
        // 0, which replyShape gives when it finds no status, is retried just as a 500 is.
        int code;
        StatusVerdict verdict;
        // Whole texts are compared, so a change of wording must be made here too. Only the StopRun
        // rows have a message, and only 404 and 405 have advice.
        const char* message;
        const char* advice;
    } cases[] = {
        {401, StatusVerdict::StopRun,
         "The server refused the request (401): check password and station_id in uploader.ini", ""},
        {403, StatusVerdict::StopRun,
         "The server refused the request (403): check password and station_id in uploader.ini", ""},
        {429, StatusVerdict::StopRun, "The server asks to wait (429)", ""},
        {404, StatusVerdict::GiveUpLine, "",
         "The server has no upload form at /gsm/process.php (404): check server_host in "
         "uploader.ini (the server's site, as its web server names it) and that the server's "
         "files are in its /gsm/ folder"},
        {405, StatusVerdict::GiveUpLine, "",
         "The server has no upload form at /gsm/process.php (405): check server_host in "
         "uploader.ini (the server's site, as its web server names it) and that the server's "
         "files are in its /gsm/ folder"},
        {413, StatusVerdict::GiveUpLine, "", ""},
        {409, StatusVerdict::GiveUpLine, "", ""},
        {400, StatusVerdict::GiveUpOnSecond, "", ""},
        {408, StatusVerdict::Retry, "", ""},
        {500, StatusVerdict::Retry, "", ""},
        {503, StatusVerdict::Retry, "", ""},
        {302, StatusVerdict::Retry, "", ""},
        {0, StatusVerdict::Retry, "", ""},
    };
    for (const auto& c : cases) {
        const gsm::StatusMeaning meaning = gsm::statusMeaning(c.code);
        EXPECT_EQ(meaning.verdict, c.verdict) << c.code;
        EXPECT_EQ(meaning.stopMessage, c.message) << c.code;
        EXPECT_EQ(meaning.advice, c.advice) << c.code;
    }
}

// Retry-After, on a 503 say, asks the station to wait as 429 does: the run stops at once.
TEST(ServerStatus, RetryAfterStopsTheRunWhateverTheStatus) {
    const gsm::ReplyShape shape =
        gsm::replyShape("HTTP/1.1 503 Service Unavailable\r\nretry-after: 120\r\n\r\n");
    EXPECT_TRUE(shape.asksToWait);
    // The same 503 without the header leaves the flag down: it comes from the header, not from the
    // status.
    EXPECT_FALSE(gsm::replyShape("HTTP/1.1 503 Service Unavailable\r\n\r\n").asksToWait);
    // The flag outranks the status: 503 alone means Retry, as the last check shows, but with the
    // flag it is StopRun.
    const gsm::StatusMeaning meaning = gsm::replyMeaning(503, shape.asksToWait);
    EXPECT_EQ(meaning.verdict, gsm::StatusVerdict::StopRun);
    EXPECT_EQ(meaning.stopMessage, "The server asks to wait (503)");
    EXPECT_EQ(gsm::replyMeaning(503, false).verdict, gsm::StatusVerdict::Retry);
}

} // namespace
