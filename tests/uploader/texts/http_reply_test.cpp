// The server's reply as the module passes it on: its verdict and its end, however it is cut.
#include "texts/http_reply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <ostream>
#include <string>

namespace {

using gsm::Verdict;

// A complete reply of two body bytes. It is defined above the table because the cases there copy
// it while the program starts.
const std::string reply200 = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK";

// The head comes without its last line end. The length belongs to the last header block, so a head
// may hold an interim reply in front of the final one.
std::string withLength(std::string_view head, std::string_view body) {
    return std::string(head) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
}

// The pieces as the module frames received data, each behind its own "+IPD,<n>:".
std::string framed(std::initializer_list<std::string_view> pieces) {
    // The number counts the piece alone, not the line end in front of the frame: "HTTP/1.1 20"
    // becomes "\r\n+IPD,11:HTTP/1.1 20".
    std::string text;
    for (const std::string_view piece : pieces)
        text += "\r\n+IPD," + std::to_string(piece.size()) + ":" + std::string(piece);
    return text;
}

// The server's reply read as it arrives, the line quiet after it or not: the verdict, whether it
// is over, and whether the server ends the connection after it.
struct ReplyCase {
    const char* name;
    std::string text;
    // Set when the line falls silent after the text. It can end a body that states no length, but
    // it cannot complete one that is shorter than its length.
    bool quiet;
    Verdict verdict;
    // Separate from the verdict: a 403 is a failure as soon as its status line is read, while the
    // rest of that reply may still be coming.
    bool over;
    bool closes = false;
    // An empty text asks for no acknowledgement, so even a 204 without a body succeeds.
    const char* ack = "OK";
    gsm::AckRule rule = gsm::AckRule::Word;
};

constexpr gsm::AckRule byLine = gsm::AckRule::Line;
const std::string closed = "\r\nCLOSED\r\n";

// The head of a 200 reply whose body states the length given.
std::string head200(std::size_t length) {
    // The length is whatever the case states and need not fit what follows: head200(10) + "OK" is
    // a body eight bytes short.
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The close cases turn on whose bytes the last ones are. In head200(8) + "CLOSED\r\n" the report
// has just the eight bytes that the body lacks, yet it must not fill it. In head200(4) + "OK\r\n"
// the body is whole, but its line end could also begin a report, so the verdict waits for the
// quiet or for CLOSED. Inside a frame the same word is data: "CLOSED\r\nO" and "K" make up the
// stated 10 bytes.
const ReplyCase replyCases[] = {
    {"Good", reply200, false, Verdict::Success, true},
    {"BodyCutShort", "HTTP/1.1 200 OK\r\ncontent-length:2\r\n\r\nO", true, Verdict::Undecided,
     false},
    {"Chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nOK\r\n0\r\n\r\n", false,
     Verdict::Success, true},
    {"LastChunkMissing", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nOK\r\n", true,
     Verdict::Undecided, false},
    {"ClosingBodyStillComing", "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nOK", false,
     Verdict::Undecided, false, true},
    {"ClosingBodyEndedByQuiet", "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nOK", true,
     Verdict::Success, true, true},
    {"BodyEndedByClosed", "HTTP/1.1 200 OK\r\n\r\nOK\r\n\r\nCLOSED\r\n", false, Verdict::Success,
     true},
    {"HeaderStillComing", "HTTP/1.1 200 OK\r\nContent-Le", true, Verdict::Undecided, false},
    {"NoHttpOverWhenQuiet", "stored\r\nOK\r\n", true, Verdict::Failure, true},
    {"NoHttpYet", "stored\r\nOK", false, Verdict::Undecided, false},
    {"StatusLineWithoutItsBody", "HTTP/1.1 200 OK", false, Verdict::Undecided, false},
    {"StatusLineSplitInOK", "HTTP/1.1 200 O", false, Verdict::Undecided, false},
    {"Refused", "HTTP/1.1 403 Forbidden\r\n", false, Verdict::Failure, false},
    {"RefusedWithOkInHeaderAndBody", "HTTP/1.1 403 Forbidden\r\nSet-Cookie: TOKEN=1\r\n\r\nOK",
     false, Verdict::Failure, false},
    {"BehindUnsolicitedAndNoise", "\x80\xFE\r\n\r\nRING\r\n\r\n+CMTI: \"SM\",1\r\n" + reply200,
     false, Verdict::Success, true},
    {"ClosedBeforeIt", "\r\nCLOSED\r\n" + reply200, false, Verdict::Failure, true},
    {"PdpDeact", "\r\n+PDP: DEACT\r\n", false, Verdict::Failure, true},
    {"NoStatusLineClosed", "stored\r\nCLOSED\r\n", false, Verdict::Failure, true},
    {"BehindUnlistedLine", "\r\nCall Ready\r\nHTTP/1.1 403 Forbidden\r\n\r\nOK", false,
     Verdict::Failure, false},
    {"BehindUnlistedWarning", "\r\nUNDER-VOLTAGE WARNNING\r\n" + reply200, false, Verdict::Success,
     true},
    {"RefusedBehindFraming", framed({withLength("HTTP/1.1 403 Forbidden", "OK")}), false,
     Verdict::Failure, true},
    {"BehindReceivedFromLine", "\r\nRECV FROM:127.0.0.1:80\r\n" + reply200, false, Verdict::Success,
     true},
    {"BeforeSendOk", reply200 + "\r\nSEND OK\r\n", false, Verdict::Success, true},
    {"BeginningOfAStatusLine", "HT", false, Verdict::Undecided, false},
    {"NothingYet", "", false, Verdict::Undecided, false},
    // The status line decides, whatever its reason phrase says; the body must acknowledge.
    {"ServerErrorSayingOk", withLength("HTTP/1.1 500 NOT OK", ""), false, Verdict::Failure, true},
    {"TokenExpired", withLength("HTTP/1.1 401 TOKEN EXPIRED", "OK"), false, Verdict::Failure, true},
    {"BackendBroken", withLength("HTTP/1.1 503 BACKEND BROKEN", ""), false, Verdict::Failure, true},
    {"TopUpPage", withLength("HTTP/1.1 200 OK", "<html><title>TOKEN top-up</title>BOOK NOW</html>"),
     false, Verdict::Failure, true},
    {"ErrorBody", withLength("HTTP/1.1 200 OK", "ERROR"), false, Verdict::Failure, true},
    {"FatalErrorPage",
     withLength("HTTP/1.1 200 OK",
                "<br />\n<b>Fatal error</b>:  Uncaught PDOException in process.php:12"),
     false, Verdict::Failure, true},
    {"MessageTextBeforeA500",
     "\r\n+CMT: \"+36301234567\",,\"26/12/21,13:00:00+04\"\r\nHTTP/1.1 200 OK\r\n" +
         withLength("HTTP/1.1 500 Internal Server Error", ""),
     false, Verdict::Failure, true},
    {"StatusLineInsideTheBody",
     withLength("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found", "HTTP/1.1 200 OK\r\n"),
     false, Verdict::Failure, true},
    {"ContinueThen200", "HTTP/1.1 100 Continue\r\n\r\n" + reply200, false, Verdict::Success, true},
    {"Created", withLength("HTTP/1.1 201 Created", "OK"), false, Verdict::Success, true},
    {"EmptyReasonPhrase", withLength("HTTP/1.1 200 ", "OK"), false, Verdict::Success, true},
    {"StatusLineCutByFraming", framed({"HTTP/1.1 20", "0 OK\r\nContent-Length: 2\r\n\r\nOK"}),
     false, Verdict::Success, true},
    {"FramesBetweenModuleLines",
     framed({"HTTP/1.1 200 OK\r\nContent-Le"}) + "\r\nRING\r\n" +
         framed({"ngth: 10\r\n\r\nCLOSED\r\nO", "K"}),
     false, Verdict::Success, true},
    {"SendOkInABodyOfNoLength", "HTTP/1.0 200 OK\r\n\r\nstored\r\n\r\nSEND OK\r\n", true,
     Verdict::Failure, true, true},
    {"AnyBodyWithoutAck", withLength("HTTP/1.1 200 OK", ""), false, Verdict::Success, true, false,
     ""},
    {"NoContentWithoutAck", "HTTP/1.1 204 No Content\r\n\r\n", false, Verdict::Success, true, false,
     ""},
    {"NoContentWithAck", "HTTP/1.1 204 No Content\r\n\r\n", false, Verdict::Failure, true},
    {"AckOfItsOwn", withLength("HTTP/1.1 200 OK", "<p>OK stored</p>\n"), false, Verdict::Success,
     true, false, "stored"},
    // By line, the acknowledgement stands alone on a line of the body, blanks around it aside.
    {"AckLineInAPage", withLength("HTTP/1.1 200 OK", "<html><body>\nOK\n</body></html>\n"), false,
     Verdict::Success, true, false, "OK", byLine},
    {"AckLineWithBlanks", withLength("HTTP/1.1 200 OK", "stored\r\n \tOK \r\n"), true,
     Verdict::Success, true, false, "OK", byLine},
    {"AckLineAcrossChunks",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nO\r\n2\r\nK\n\r\n0\r\n\r\n", false,
     Verdict::Success, true, false, "OK", byLine},
    {"ProxyPageByWord", withLength("HTTP/1.1 200 OK", "<html>press <b>OK</b></html>"), false,
     Verdict::Success, true},
    {"ProxyPageByLine", withLength("HTTP/1.1 200 OK", "<html>press <b>OK</b></html>"), false,
     Verdict::Failure, true, false, "OK", byLine},
    {"AckInsideALine", withLength("HTTP/1.1 200 OK", "<p>OK stored</p>\n"), false, Verdict::Failure,
     true, false, "OK", byLine},
    {"AckLineLonger", withLength("HTTP/1.1 200 OK", "OKAY\n"), false, Verdict::Failure, true, false,
     "OK", byLine},
    // A reply is complete by its own bytes: the module's report that the connection ended makes
    // up no missing end of a body, by word or by line.
    {"CutEightShortThenClosed", head200(10) + "OK" + closed, false, Verdict::Failure, true},
    {"CutEightShortThenClosedByLine", head200(10) + "OK" + closed, false, Verdict::Failure, true,
     false, "OK", byLine},
    {"CutOneShortThenClosed", head200(3) + "OK" + closed, false, Verdict::Failure, true},
    {"CutAtTheBodyThenClosed", head200(8) + closed.substr(2), false, Verdict::Failure, true, false,
     ""},
    {"CutInTheHeaderThenClosed", "HTTP/1.1 200 OK\r\nContent-Le" + closed, false, Verdict::Failure,
     true},
    {"CutShortThenDeact", head200(20) + "OK\r\n" + "\r\n+PDP: DEACT\r\n", false, Verdict::Failure,
     true},
    {"FramedCutShortThenClosed", framed({head200(10) + "OK"}) + closed, false, Verdict::Failure,
     true},
    {"WholeBodyOfALineEndThenClosed", head200(4) + "OK\r\n" + closed, false, Verdict::Success,
     true},
    {"WholeBodyOfALineEndThenQuiet", head200(4) + "OK\r\n", true, Verdict::Success, true},
    {"WholeBodyOfALineEndNotYetQuiet", head200(4) + "OK\r\n", false, Verdict::Undecided, false},
    {"BodyLineLikeAReportBeginning", head200(12) + "OK\r\nCLOSE\r\nX", false, Verdict::Success,
     true},
    {"MalformedChunkSize",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nOK\r\n0\r\n\r\n", false,
     Verdict::Failure, true},
    {"ChunkLongerThanItsSize",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nOKX\r\n0\r\n\r\n", false,
     Verdict::Failure, true},
    {"NoStatusCode", "HTTP/1.1\r\n\r\nOK", false, Verdict::Failure, true},
    {"ChunkSizeOfEightDigits",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFF\r\nOK\r\n", false,
     Verdict::Undecided, false},
    {"ChunkSizeOfTooManyDigits",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFFFFFF\r\nOK\r\n"
     "0\r\n\r\n",
     false, Verdict::Failure, true},
};

// Lets googletest show a failing case by its name instead of the struct's bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.name;
}

// Makes a fresh reader for each run, as it carries its state from one read to the next.
gsm::ReplyReader readInPieces(const ReplyCase& c, std::size_t pieceSize) {
    gsm::ReplyReader reader = gsm::replyReaderFor({c.ack, c.rule});
    for (std::size_t size = 0; size < c.text.size();) {
        // Each read is given the whole text so far, not just the new piece: with pieces of 7, the
        // first 7 bytes, then the first 14, and at last the full text. An empty text is not read
        // at all.
        size = std::min(c.text.size(), size + pieceSize);
        gsm::readReply(reader, std::string_view(c.text).substr(0, size));
    }
    // Comes after the last read, since quiet means that nothing more arrived behind the text.
    if (c.quiet)
        gsm::replyQuiet(reader);
    return reader;
}

class Reply : public testing::TestWithParam<ReplyCase> {};

// However the reads cut it, the reply reads the same.
TEST_P(Reply, VerdictAndEndInAnyPieces) {
    const ReplyCase& c = GetParam();
    // The whole text in one read, then byte by byte, then in sevens. The single bytes cut every
    // status line, length, chunk size and frame header at each possible place.
    for (const std::size_t pieceSize : {c.text.size() + 1, std::size_t{1}, std::size_t{7}}) {
        const gsm::ReplyReader reader = readInPieces(c, pieceSize);
        EXPECT_EQ(gsm::replyVerdict(reader), c.verdict) << pieceSize;
        EXPECT_EQ(reader.over, c.over) << pieceSize;
        // Whether the connection closes is judged once a status has been read; before that the
        // reader counts as not closing, whatever its flag holds.
        EXPECT_EQ(reader.status != 0 && reader.closes, c.closes) << pieceSize;
    }
}

// Takes the test's name from the case, so names in the table must be unique and of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Judged, Reply, testing::ValuesIn(replyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The body as it came, for a reply whose body is data: the module's lines and framing left out,
// the chunks joined, that of an interim reply gone.
TEST(ReplyBody, KeptWhateverCarriesIt) {
    // 3 + 17 + 33 = 53 bytes. The framed case cuts the reply after 40 bytes, between the 5 and the
    // 3 of that length, and puts a RING into the gap; neither may leave a trace in the body.
    const std::string body = "OK\nnew 4 1799150401\n200d5a82f3472d2cb1fcfc5186234b6a\n";
    const struct {
        const char* name;
        std::string text;
        std::string body;
    } cases[] = {
        {"by its length", "\r\nSEND OK\r\n" + withLength("HTTP/1.1 200 OK", body), body},
        {"framed",
         framed({withLength("HTTP/1.1 409 Conflict", body).substr(0, 40)}) + "\r\nRING\r\n" +
             framed({withLength("HTTP/1.1 409 Conflict", body).substr(40)}),
         body},
        {"in chunks",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nOK\n\r\n8\r\nnew 4 7\n\r\n"
         "0\r\n\r\n",
         "OK\nnew 4 7\n"},
        {"after an interim reply",
         "HTTP/1.1 100 Continue\r\n\r\n" + withLength("HTTP/1.1 200 OK", body), body},
        {"none yet", "HTTP/1.1 200 OK\r\nContent-Le", ""},
        {"no reply", "\r\nSEND OK\r\n", ""},
    };
    // A header that is still incomplete and a text with no reply in it both give an empty body.
    for (const auto& c : cases)
        EXPECT_EQ(gsm::replyShape(c.text).body, c.body) << c.name;
    // Ten bytes over the limit: the body must be cut to its first maxKeptBody bytes, not dropped,
    // although the stated length counts them all.
    const std::string longer(gsm::maxKeptBody + 10, 'x');
    EXPECT_EQ(gsm::replyShape(withLength("HTTP/1.1 200 OK", longer)).body,
              longer.substr(0, gsm::maxKeptBody));
}

} // namespace
