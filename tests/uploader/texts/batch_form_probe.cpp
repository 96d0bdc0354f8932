// The batch form's functions on a line of standard input each, for a comparison with a station's
// side written from the document alone (tests/support/batch_client.py). Texts that may hold any
// byte come in hex; one line of answer per line of question:
//   key PASSWORD SALT ITERATIONS                      -> K in hex
//   request HOST BUDGET KEY|- STATION STREAM SEQUENCE NOW OFFSET CSQ CBC VERSION EXIT|- OUTBOX
//           (SERIAL HOUR BLOCK VALUE TAKEN)...        -> LINES TAG REQUEST
//   reply KEY STATUS BODY TAG                         -> none | STATE HIGHEST TIME SERIAL:REASON...
//   salt BODY                                         -> none | ITERATIONS SALT
#include "texts/batch_form.h"
#include "texts/text_scan.h"

#include <iostream>
#include <sstream>
#include <string>

namespace {

using gsm::internal::hexText;

std::string unhex(std::string_view text) {
    std::string bytes;
    gsm::internal::fromHex(text, bytes);
    return bytes;
}

gsm::BatchKey keyOf(const std::string& text) {
    gsm::BatchKey key{};
    const std::string bytes = unhex(text);
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

std::string keyText(const gsm::BatchKey& key) {
    return hexText({reinterpret_cast<const char*>(key.data()), key.size()});
}

std::string request(std::istringstream& in) {
    std::string host, key, stream, exit;
    std::size_t budget = 0;
    gsm::BatchHead head{};
    in >> host >> budget >> key >> head.station >> stream >> head.sequence >> head.now >>
        head.offsetMinutes >> head.csq >> head.cbc >> head.version >> exit >> head.outboxLines;
    const std::string streamBytes = unhex(stream);
    std::copy(streamBytes.begin(), streamBytes.end(), head.stream.begin());
    if (exit != "-")
        head.previousExit = std::stoi(exit);
    std::vector<gsm::BatchLine> lines;
    for (gsm::BatchLine line{};
         in >> line.serial >> line.hour >> line.block >> line.value >> line.taken;)
        lines.push_back(line);
    const gsm::BatchRequest made = gsm::makeBatchRequest(
        host, head, lines, budget, key == "-" ? std::nullopt : std::optional(keyOf(key)));
    return std::to_string(made.lines) + " " + made.tag + " " + hexText(made.bytes);
}

std::string reply(std::istringstream& in) {
    std::string key, body, tag;
    int status = 0;
    in >> key >> status >> body >> tag;
    const auto read = gsm::readBatchReply(status, unhex(body), keyOf(key), tag);
    if (!read)
        return "none";
    constexpr const char* states[] = {"new", "seen", "conflict"};
    std::string text = std::string(states[static_cast<int>(read->state)]) + " " +
                       std::to_string(read->highest) + " " + std::to_string(read->time);
    for (const gsm::BatchRefusal& refusal : read->refused)
        text += " " + std::to_string(refusal.serial) + ":" + refusal.reason;
    return text;
}

std::string answer(const std::string& question) {
    std::istringstream in(question);
    std::string word, first, second;
    in >> word;
    if (word == "key") {
        std::uint32_t iterations = 0;
        in >> first >> second >> iterations;
        return keyText(gsm::batchKey(unhex(first), unhex(second), iterations));
    }
    if (word == "request")
        return request(in);
    if (word == "reply")
        return reply(in);
    in >> first;
    const auto salt = gsm::readSaltReply(unhex(first));
    return salt ? std::to_string(salt->iterations) + " " + hexText(salt->salt) : "none";
}

} // namespace

int main() {
    for (std::string question; std::getline(std::cin, question);)
        std::cout << answer(question) << std::endl;
}
