// A real pseudo-terminal pair: the uploader opens the slave through initComPort, the test plays
// the module on the master. Every wait on the master is bounded.
#pragma once

#include "serial_fuggv.h"

#include <chrono>
#include <optional>
#include <poll.h>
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
        // The test keeps its own slave descriptor open so the line never hangs up under us.
        gsm::Settings settings;
        settings.port = name;
        std::optional<gsm::RunEnd> failed;
        port_ = gsm::initComPort(settings, failed);
        if (failed)
            throw std::runtime_error("the pseudo-terminal could not be set up");
    }
    ~PtyPort() {
        platform::closePort(port_);
        closeMaster();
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

    // Everything the uploader wrote, collected until the line has been quiet for 200 ms.
    std::string moduleReceived() const {
        std::string received;
        char block[512];
        pollfd watched{master_, POLLIN, 0};
        while (poll(&watched, 1, 200) == 1 && (watched.revents & POLLIN) != 0) {
            const ssize_t count = read(master_, block, sizeof block);
            if (count <= 0)
                break;
            received.append(block, static_cast<std::size_t>(count));
        }
        return received;
    }

    // What the uploader wrote, read until it ends with the expected text or 5 s have passed.
    std::string moduleReceivedUntil(std::string_view expected) const {
        std::string received;
        char block[512];
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        pollfd watched{master_, POLLIN, 0};
        while (received.size() < expected.size() ||
               received.compare(received.size() - expected.size(), expected.size(), expected) !=
                   0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || poll(&watched, 1, static_cast<int>(left.count())) != 1)
                break;
            const ssize_t count = read(master_, block, sizeof block);
            if (count <= 0)
                break;
            received.append(block, static_cast<std::size_t>(count));
        }
        return received;
    }

    void closeMaster() {
        if (master_ >= 0)
            close(master_);
        master_ = -1;
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    platform::PortHandle port_{};
};
