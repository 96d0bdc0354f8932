// A real pseudo-terminal pair: the uploader opens the slave through initComPort, the benchmark
// plays the module on the master.
#pragma once

#include "serial_fuggv.h"

#include <optional>
#include <pty.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>

class PtyPort {
  public:
    PtyPort() {
        char name[256] = {};
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        // The benchmark keeps its own slave descriptor open so the line never hangs up under it.
        gsm::Settings settings;
        settings.port = name;
        std::optional<gsm::RunEnd> failed;
        port_ = gsm::initComPort(settings, failed);
        if (failed)
            throw std::runtime_error("the pseudo-terminal could not be set up");
    }
    ~PtyPort() {
        platform::closePort(port_);
        close(master_);
        close(slave_);
    }
    PtyPort(const PtyPort&) = delete;
    PtyPort& operator=(const PtyPort&) = delete;

    platform::PortHandle port() const { return port_; }

    // What the module says, all of it waiting in the line before the uploader reads.
    void moduleSends(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t count = write(master_, bytes.data(), bytes.size());
            if (count <= 0)
                throw std::runtime_error("write to pty master failed");
            bytes.remove_prefix(static_cast<std::size_t>(count));
        }
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    platform::PortHandle port_{};
};
