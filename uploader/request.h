// The upload request: the form of one upload line and the POST request that carries it.
#pragma once

#include "settings/settings.h"

#include <string>
#include <string_view>

namespace gsm {

// The form fields of one upload line, without the closing CR LF; its length is the
// request's Content-Length.
std::string makeForm(int stationId, std::string_view password, int hour, int block, int data);

// The complete POST request for a form: header lines, empty line, the form and CR LF.
std::string makeRequest(std::string_view host, std::string_view form);

// The server's host as the Host line names it: with the port unless it is HTTP's own.
std::string hostHeader(const Settings& settings);

} // namespace gsm
