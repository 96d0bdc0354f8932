#include "serial_fuggv.h"
#include "text_scan.h"

#include <string>

namespace gsm {

using internal::ask;
using internal::isDigit;
using internal::parseDecimal;
using internal::skipSpace;

namespace {

constexpr std::size_t maxLinePiece = 255;
constexpr int connectAttempts = 10;
constexpr int lastTry = 8;
constexpr int triesBeforeStubbornReconnect = 4;
constexpr int sendAttempts = 3;

std::string withoutFinalLineFeed(std::string text) {
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

void printTry(int tries) {
    print(std::to_string(tries) + ". proba\n");
}

// After a failed delivery: is the connection still there? Reconnects on an exact "ERROR".
void checkConnection(const Settings& settings, PortHandle port) {
    const std::string status = ask("AT+CIPSTATUS\r", settings.readMode, port);
    print("El meg a felepitett kapcsolat? Valasz: " + status + "\n");
    if (status == "ERROR")
        connect(connectAttempts, settings, port);
}

// Offers one request up to nine times, with status queries and reconnections between.
void offerLine(const std::string& request, const Settings& settings, PortHandle port) {
    int tries = 0;
    print("send_data jon!\n");
    printTry(tries);
    while (!send_data(request, port)) {
        ++tries;
        checkConnection(settings, port);
        printTry(tries);
        sleep(100);
        if (tries == triesBeforeStubbornReconnect)
            while (!connect(connectAttempts, settings, port)) {
            }
        if (tries > lastTry)
            return;
    }
}

// A line without three fields would upload zeros into the station's data: it is skipped.
void uploadLine(std::string_view line, int lineNumber, const Settings& settings, PortHandle port) {
    int hour = 0;
    int block = 0;
    int data = 0;
    if (!parseUploadLine(line, hour, block, data)) {
        print("Line " + std::to_string(lineNumber) +
              " of tosend.txt skipped: fewer than three fields\n");
        return;
    }
    offerLine(make_message(hour, block, data, settings), settings, port);
}

// Line numbers count the file's own lines; the pieces of a long line share its number.
int uploadFile(std::FILE* file, const Settings& settings, PortHandle port) {
    int processed = 0;
    int lineNumber = 1;
    std::string piece;
    while (readLinePiece(file, piece)) {
        const bool endsLine = piece.back() == '\n';
        uploadLine(withoutFinalLineFeed(piece), lineNumber, settings, port);
        ++processed;
        if (endsLine)
            ++lineNumber;
    }
    return processed;
}

int uploadAll(const Settings& settings, PortHandle port) {
    print("Start sending tosend.txt\n");
    // Binary, with CR LF folded by readLinePiece, so the file reads the same on every platform.
    std::FILE* file = std::fopen("tosend.txt", "rb");
    if (file == nullptr) {
        error("Nem tudom megnyitni a kuldendo adatok fajljat!\n");
        internal::pauseAndExit(-1);
    }
    const int processed = uploadFile(file, settings, port);
    std::fclose(file);
    return processed;
}

void closeConnection(ReadMode mode, PortHandle port) {
    print("Kapcsolat zarasa!\n");
    writeCommand("AT+CIPCLOSE\r", port);
    sleep(100);
    print("Cipclose kiirva!\n");
    print("Cipclose result: " + readResponse(mode, port));
}

} // namespace

// ---- Upload request ----

std::string percentEncode(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            encoded.push_back(c);
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        encoded.push_back('%');
        encoded.push_back(hex[byte >> 4]);
        encoded.push_back(hex[byte & 0x0F]);
    }
    return encoded;
}

std::string makeForm(int stationId, std::string_view password, int hour, int block, int data) {
    // Encoded, a password holding '&' or '=' can neither break the form nor forge a field.
    return "station_id=" + std::to_string(stationId) + "&password=" + percentEncode(password) +
           "&hour=" + std::to_string(hour) + "&block_id=" + std::to_string(block) +
           "&data=" + std::to_string(data);
}

std::string makeRequest(std::string_view host, std::string_view form) {
    // The closing CR LF is sent but not counted in Content-Length; the server expects it so.
    return "POST /gsm/process.php HTTP/1.1\r\nHost:" + std::string(host) +
           "\r\nAccept:text/html\r\nContent-Type:application/x-www-form-urlencoded\r\n"
           "Content-Length:" +
           std::to_string(form.size()) + "\r\n\r\n" + std::string(form) + "\r\n";
}

std::string make_message(int hour, int block, int data, const Settings& settings) {
    const std::string form = makeForm(settings.stationId, settings.password, hour, block, data);
    print("\nMAKE_MESSAGE: Content-lengh: " + std::to_string(form.size()) + "\n");
    std::string request = makeRequest(settings.serverHost, form);
    print("\nMAKE_MESSAGE:Kiirando adatok: " + request);
    return request;
}

// ---- Upload run ----

bool readLinePiece(std::FILE* file, std::string& piece) {
    piece.clear();
    while (piece.size() < maxLinePiece) {
        int c = std::getc(file);
        if (c == EOF)
            break;
        if (c == '\r') {
            const int next = std::getc(file);
            if (next == '\n')
                c = '\n';
            else
                std::ungetc(next, file); // a lone CR stays; ungetc(EOF) does nothing
        }
        piece.push_back(static_cast<char>(c));
        if (c == '\n')
            break;
    }
    return !piece.empty();
}

bool parseUploadLine(std::string_view text, int& hour, int& block, int& data) {
    int* const fields[] = {&hour, &block, &data};
    std::size_t pos = 0;
    for (int* field : fields) {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
            ++pos;
        if (pos == text.size())
            return false;
        const std::size_t end = text.find_first_of(" \t", pos);
        const std::string_view token = text.substr(pos, end - pos);
        *field = parseDecimal(token, skipSpace(token, 0)).value;
        pos = end == std::string_view::npos ? text.size() : end;
    }
    return true;
}

int process_response(PortHandle port) {
    const std::string reply = readResponse(port);
    print(reply);
    readResponse(port); // the rest of the reply is neither shown nor judged
    print("\nA szerver valasza: " + reply + "\n");
    return isOK(reply);
}

int send_data(const std::string& request, PortHandle port) {
    const std::string sendCommand = "AT+CIPSEND=" + std::to_string(request.size()) + "\r";
    for (int attempt = 1; attempt <= sendAttempts; ++attempt) {
        sleep(100);
        print("\nProbalkozas: " + std::to_string(attempt) + ". / 3\n");
        print("AT + CIPSEND kezdete:" + sendCommand + "\n");
        writeCommand(sendCommand, port);
        print("AT + CIPSEND olvasas adatkuldes kov.\n");
        const std::string prompt = readResponse(port);
        print("Kapott prompt: " + prompt + "\n");
        if (!isOK(prompt))
            continue;

        print("Sending " + request + "\n");
        const std::string status = ask(request, ReadMode::Windows, port);
        print("\nCIPSEND status: " + status + "\n");
        if (status == "ERROR")
            continue;

        print("Szerverre varunk!\n");
        sleep(100);
        if (process_response(port)) {
            print("A szerver valaszolt!");
            return 1;
        }
    }
    return 0;
}

int send(const Settings& settings, PortHandle port) {
    print("Csatlakozas...\n");
    const int processed = connect(connectAttempts, settings, port) ? uploadAll(settings, port) : 0;
    closeConnection(settings.readMode, port);
    return processed;
}

int teszt(const Settings& settings) {
    const PortHandle port = initComPort(settings.port);
    initModul(settings, port);
    send(settings, port);
    platform::closePort(port);
    return 0;
}

} // namespace gsm
