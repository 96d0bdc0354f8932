#include "request.h"
#include "channel/console.h"
#include "serial_fuggv.h"
#include "texts/percent_encoding.h"

namespace gsm {

std::string makeForm(int stationId, std::string_view password, int hour, int block, int data) {
    // Encoded, a password holding '&' or '=' can neither break the form nor forge a field.
    return "station_id=" + std::to_string(stationId) + "&" +
           std::string(vocabulary::http::passwordField) + percentEncode(password) +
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

std::string hostHeader(const Settings& settings) {
    // A port other than HTTP's own belongs in the Host line; at 80 the line stays as it was.
    return settings.serverPort == 80
               ? settings.serverHost
               : settings.serverHost + ":" + std::to_string(settings.serverPort);
}

std::string make_message(int hour, int block, int data, const Settings& settings) {
    const std::string form = makeForm(settings.stationId, settings.password, hour, block, data);
    print("\nMAKE_MESSAGE: Content-lengh: " + std::to_string(form.size()) + "\n");
    std::string request = makeRequest(hostHeader(settings), form);
    print("\nMAKE_MESSAGE:Kiirando adatok: " + request);
    return request;
}

} // namespace gsm
