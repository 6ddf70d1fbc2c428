#pragma once

// A real mosquitto broker for one test: on a free loopback port, with a config file
// and a persistence folder of its own in a fresh temporary folder, stopped by its pid.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace orvo::test {

// A loopback port that nothing listens on right now.
std::uint16_t FreeLoopbackPort();

struct BrokerOptions {
    // Only this user with this password may connect; anyone if empty.
    std::string user;
    std::string password;
    // More users who may connect, each with a password.
    std::vector<std::pair<std::string, std::string>> users;
    // The text of an ACL file (acl_file): who may read and write which topics.
    std::string acl;
    // TLS only, with a certificate for 127.0.0.1 from a test authority of its own
    // (CaFile()); made with the openssl command.
    bool tls = false;
};

class MosquittoBroker {
public:

    // Writes the configuration; Start() runs the broker.
    MosquittoBroker() : MosquittoBroker(BrokerOptions()) {}
    explicit MosquittoBroker(BrokerOptions options);
    ~MosquittoBroker();  // kills the broker if it runs, removes the folder
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // Runs the broker and waits until it accepts connections (throws if it does not).
    void Start();
    // SIGTERM, and waits for its exit: it writes its persistence file on the way out.
    void Stop();

    std::uint16_t Port() const { return port_; }
    std::string Url() const { return (options_.tls ? "mqtts://127.0.0.1:" : "mqtt://127.0.0.1:") + std::to_string(port_); }
    std::string CaFile() const { return folder_ + "/ca.pem"; }
    const std::string& Folder() const { return folder_; }
    const std::string& Log() const;

private:
    void WriteConfig();
    void MakeCertificates();

    BrokerOptions options_;
    std::string folder_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    mutable std::string log_;
};

}  // namespace orvo::test
