#include "serial_fuggv.h"

#include <climits>
#include <cstdlib>
#include <string>
#include <utility>

namespace gsm {

int SAVE_SIGNAL = 0;

namespace {

constexpr int readAttempts = 50;
constexpr std::size_t maxLinePiece = 255;
constexpr int connectAttempts = 10;
constexpr int lastTry = 8;
constexpr int triesBeforeStubbornReconnect = 4;
constexpr int sendAttempts = 3;
constexpr char ctrlZ = 26;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

std::size_t skipSpace(std::string_view text, std::size_t pos) {
    while (pos < text.size() && isSpace(text[pos]))
        ++pos;
    return pos;
}

struct Decimal {
    int value;
    bool found; // at least one digit
};

// An optional sign and decimal digits starting exactly at pos; saturates at the int limits so
// that no digit string is undefined.
Decimal parseDecimal(std::string_view text, std::size_t pos) {
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    long long magnitude = 0;
    bool found = false;
    for (; pos < text.size() && isDigit(text[pos]); ++pos) {
        found = true;
        if (magnitude <= static_cast<long long>(INT_MAX) + 1)
            magnitude = magnitude * 10 + (text[pos] - '0');
    }
    const long long value = negative ? -magnitude : magnitude;
    if (value > INT_MAX)
        return {INT_MAX, found};
    if (value < INT_MIN)
        return {INT_MIN, found};
    return {static_cast<int>(value), found};
}

// Masks each character from pos up to (not including) the terminator or the end of the text.
std::size_t maskUntil(std::string& text, std::size_t pos, char terminator) {
    for (; pos < text.size() && text[pos] != terminator; ++pos)
        text[pos] = '*';
    return pos;
}

void maskAfter(std::string& text, std::string_view marker, char terminator) {
    std::size_t pos = text.find(marker);
    while (pos != std::string::npos) {
        pos = maskUntil(text, pos + marker.size(), terminator);
        pos = text.find(marker, pos);
    }
}

[[noreturn]] void pauseAndExit(int code) {
    platform::waitForKeyPress();
    std::exit(code);
}

// Appends one entry to a log in a single write, so that an entry is either whole or missing.
// A log that takes no entry (a full disk) stops the run like one that cannot be opened: the
// entry must not be lost unnoticed.
void appendLog(const char* fileName, std::string_view text, std::string_view failure) {
    std::FILE* file = std::fopen(fileName, "ab");
    if (file == nullptr) {
        print(failure);
        pauseAndExit(-1);
    }
    const std::string entry = logEntry(text);
    const bool written =
        std::fwrite(entry.data(), 1, entry.size(), file) == entry.size() && std::fflush(file) == 0;
    if (std::fclose(file) != 0 || !written) {
        print(failure);
        pauseAndExit(-1);
    }
}

std::string withoutFinalLineFeed(std::string text) {
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// The integer behind a "+CPAS:" tag (one optional space between), -1 when there is none.
int statusAfterCpasTag(std::string_view text) {
    constexpr std::string_view tag = "+CPAS:";
    for (std::size_t pos = text.find(tag); pos != std::string_view::npos;
         pos = text.find(tag, pos + 1)) {
        std::size_t start = pos + tag.size();
        if (start < text.size() && text[start] == ' ')
            ++start;
        const Decimal status = parseDecimal(text, start);
        if (status.found)
            return status.value;
    }
    return -1;
}

// Sends a command and reads the one answer that follows at once.
std::string ask(std::string_view command, PortHandle port) {
    writeCommand(command, port);
    return readResponse(port);
}

// Sends a command and reads the two texts of an answer that may outgrow one window; prints
// them second first, as the operator has always seen them.
void showPairedAnswer(std::string_view command, std::string_view label, PortHandle port) {
    writeCommand(command, port);
    const std::string first = readResponse(port);
    const std::string second = readResponse(port);
    print(std::string(label) + second + first + "\n");
}

// Sends a command, waits 30 ms and tells whether the answer holds "OK".
bool acceptedAfterPause(std::string_view command, PortHandle port) {
    writeCommand(command, port);
    sleep(30);
    return isOK(readResponse(port)) == 1;
}

void enterPin(const Settings& settings, PortHandle port) {
    if (!isOK(ask("AT+CPIN=" + settings.pin + "\r", port))) {
        print("Wrong PIN code");
        std::exit(100);
    }
    print("\nPIN code is OK!");
    print("\nModul's activity status: READY(0)\n");
    if (acceptedAfterPause("AT+CMEE=1\r", port))
        print("\nError reporting enabled!");
    if (acceptedAfterPause("AT+CIPSPRT=0\r", port))
        print("\nCIPSEND prompt turned off!\n");
}

void logAnalysis(int contextCounter, int connectionCounter, int connectionCommandCounter) {
    error("Analysis:\nThe value of contextCounter: " + std::to_string(contextCounter) +
          "\nThe value of connectionCounter: " + std::to_string(connectionCounter) +
          "\nThe value of connectionCommandCounter: " + std::to_string(connectionCommandCounter) +
          "\n\n\n");
}

void printTry(int tries) {
    print(std::to_string(tries) + ". proba\n");
}

// After a failed delivery: is the connection still there? Reconnects on an exact "ERROR".
void checkConnection(const Settings& settings, PortHandle port) {
    const std::string status = ask("AT+CIPSTATUS\r", port);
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
        pauseAndExit(-1);
    }
    const int processed = uploadFile(file, settings, port);
    std::fclose(file);
    return processed;
}

void closeConnection(PortHandle port) {
    print("Kapcsolat zarasa!\n");
    writeCommand("AT+CIPCLOSE\r", port);
    sleep(100);
    print("Cipclose kiirva!\n");
    print("Cipclose result: " + readResponse(port));
}

} // namespace

// ---- Console ----

void print(std::string_view text) {
    const std::string shown = maskSecrets(text);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fflush(stdout);
}

std::string maskSecrets(std::string_view text) {
    std::string masked(text);
    maskAfter(masked, "AT+CPIN=", '\r');
    maskAfter(masked, "password=", '&');
    return masked;
}

// ---- Serial port and AT command exchange ----

PortHandle initComPort(const std::string& portName) {
    struct Failure {
        const char* message;
        bool pause;
    };
    static const Failure failures[] = {
        {"CreateFile failed with error ", true},
        {"GetCommState failed with error ", true},
        {"SetCommState failed with error ", false},
        {"GetCommTimeouts failed with error ", false},
        {"SetCommTimeouts failed with error ", false},
    };

    print("Serial port configuration is started!\n");
    const platform::PortSetup setup = platform::setupPort(portName.c_str());
    if (!setup.ok) {
        // The handle of a later failed step stays open: the process ends right here.
        const int step = static_cast<int>(setup.failedStep);
        print(failures[step].message + std::to_string(setup.error) + ".\n");
        if (failures[step].pause)
            platform::waitForKeyPress();
        std::exit(step + 1);
    }
    print("Serial port " + portName + " successfully reconfigured.\n");
    return setup.port;
}

int writeCommand(std::string_view command, PortHandle port) {
    const bool written = platform::writeBytes(port, command.data(), command.size());
    print(std::string(command) + "\n");
    if (!written) {
        print("Sikertelen kiir"
              "\xE1"
              "si kis"
              "\xE9"
              "rlet!\n");
        return 0;
    }
    return 1;
}

std::string readResponse(PortHandle port) {
    return _readResponse(port);
}

std::string _readResponse(PortHandle port) {
    std::string received;
    for (int attempt = 0; attempt < readAttempts; ++attempt) {
        unsigned char byte = 0;
        const platform::ReadResult result = platform::readByte(port, byte);
        if (result == platform::ReadResult::Failed)
            break;
        if (result == platform::ReadResult::Byte && byte != 0)
            received.push_back(static_cast<char>(byte));
    }
    return trimResponse(std::move(received));
}

std::string trimResponse(std::string raw) {
    while (!raw.empty() && raw.back() == '\n')
        raw.pop_back();
    raw.erase(0, raw.find_first_not_of('\n'));
    return raw;
}

int isOK(std::string_view text) {
    return text.find("OK") != std::string_view::npos ? 1 : 0;
}

void sleep(std::uint32_t ms) {
    platform::sleepMs(ms);
}

// ---- Diagnostic logs ----

void error(std::string_view text) {
    print("Error: " + std::string(text));
    appendLog("gprs.log", text, "Nemtudok logolni!\n");
}

void save(std::string_view text) {
    print("Mentett: " + std::string(text));
    appendLog("save.log", text, "Nemtudok menteni!\n");
    SAVE_SIGNAL = 1;
}

// CR LF for every LF on every platform, so the logs are the same bytes on Windows and Linux.
std::string logEntry(std::string_view text) {
    const std::string masked = maskSecrets("Error: " + std::string(text));
    std::string entry;
    entry.reserve(masked.size() + 8);
    for (const char c : masked) {
        if (c == '\n')
            entry.push_back('\r');
        entry.push_back(c);
    }
    return entry;
}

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

// ---- Module start-up ----

// The scan "%s %d ": a word of at most 23 characters, white space, a signed integer. A longer
// word is cut after 23 characters and the integer read from the rest of it, as the scan does.
int scanActivityStatus(std::string_view text) {
    constexpr std::size_t maxWord = 23;
    std::size_t pos = skipSpace(text, 0);
    if (pos < text.size()) {
        const std::size_t wordEnd = pos + maxWord;
        while (pos < text.size() && pos < wordEnd && !isSpace(text[pos]))
            ++pos;
        const Decimal status = parseDecimal(text, skipSpace(text, pos));
        if (status.found)
            return status.value;
    }
    // A module that echoes puts "AT+CPAS" first; its status then follows the tag.
    return statusAfterCpasTag(text);
}

int getPhoneStatus(PortHandle port) {
    print("\nGetting modul's activity status!");
    const int status = scanActivityStatus(ask("AT+CPAS\r", port));
    print("\nModul's activity status: " + std::to_string(status) + "\n");
    return status;
}

void initModul(const Settings& settings, PortHandle port) {
    print("Modul configuration is started!\n");
    showPairedAnswer("AT+CBC\r", "Akku: ", port);
    showPairedAnswer("at+cgmi\r", "Gyarto: ", port);
    print("Activity status: " + ask("at+cpas\r", port) + "\n");

    const std::string pinState = ask("AT+CPIN?\r", port);
    print("\nPIN state = " + pinState + "\n");
    if (pinState.find("+CPIN: SIM PUK") != std::string::npos) {
        print("Meg kell adni a PUK-kodot\n");
        std::exit(0);
    }
    // Only the activity status decides on the PIN entry.
    if (getPhoneStatus(port) == 1)
        enterPin(settings, port);
}

// ---- GPRS connection ----

int connect(int attempts, const Settings& settings, PortHandle port) {
    const std::string contextCommand = "AT+CIPCSGP=1," + settings.apn + "\r";
    const std::string connectionCommand =
        "AT+CIPSTART=\"TCP\",\"" + settings.serverAddress + "\",\"80\"\r";
    int contextCounter = 0;
    int connectionCommandCounter = 0;
    int connectionCounter = 0;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        sleep(100);
        writeCommand(contextCommand, port);
        sleep(100);
        const std::string context = readResponse(port);
        if (!isOK(context)) {
            error("\nSetting PDP context:" + context + "\n");
            ++contextCounter;
            continue;
        }

        writeCommand(connectionCommand, port);
        sleep(100);
        const std::string accepted = readResponse(port);
        print("\nAT+CIPSTART:" + accepted + "\n");
        if (!isOK(accepted)) {
            error("Connection command format: " + accepted + "\n");
            ++connectionCommandCounter;
            continue;
        }

        sleep(100);
        const std::string status = readResponse(port);
        print("CONNECTION STATUS: " + status + "\n");
        if (isOK(status))
            return 1;
        error("Connection status: " + status + "\n");
        ++connectionCounter;
    }
    logAnalysis(contextCounter, connectionCounter, connectionCommandCounter);
    return 0;
}

int connected(PortHandle port) {
    return ask("AT+CIPSTATUS\r", port) == "8 CONNECT OK" ? 1 : 0;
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
        const std::string status = ask(request, port);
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
    closeConnection(port);
    return processed;
}

int teszt(const Settings& settings) {
    const PortHandle port = initComPort(settings.port);
    initModul(settings, port);
    send(settings, port);
    platform::closePort(port);
    return 0;
}

// ---- SMS ----

void sendSMS(std::string_view destination, std::string_view message, PortHandle port) {
    const std::string command = "AT+CMGS=" + std::string(destination) + "\r";
    writeCommand(command, port);
    print("Szam:" + command + "\n");
    const std::string text = std::string(message) + ctrlZ;

    // The last of three bytes is the module's prompt; a space when none came.
    char prompt = ' ';
    for (int read = 0; read < 3; ++read) {
        unsigned char byte = 0;
        if (platform::readByte(port, byte) == platform::ReadResult::Byte)
            prompt = static_cast<char>(byte);
    }
    print("Kapott prompt:" + std::string(1, prompt) + "\n");
    print("Uzenet:" + text + "\n");

    sleep(2000);
    writeCommand(text, port);
    sleep(2000);
    print("SMS status:" + readResponse(port) + "\n");
    print("SMS status2:" + readResponse(port) + "\n");
}

} // namespace gsm
