/*
 * Spawns a mosquitto process on a loopback port and ends it again, with its configuration,
 * passwords, certificates and logs in one temporary folder. The constructor makes the folder,
 * picks the port and writes the configuration, running the password and certificate tools to
 * completion where the options ask for them. Start() then only spawns the broker and polls its
 * port. Folder and port stay the same across Stop() and Start(), so a restarted broker finds its
 * persistence file and clients find it at the same address. pid_ tells whether there is a child to
 * signal and reap: once it has been reaped, pid_ goes back to -1.
 */
#include "mosquitto_broker.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawn takes the environment as an argument; passing this one gives the child the test's
// own.
extern char** environ;

namespace orvo::test {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto StartDeadline = std::chrono::seconds(30);
constexpr auto StopDeadline = std::chrono::seconds(30);

// The first executable path wins. PATH is not searched, since an ordinary user's often lacks the
// sbin folders.
std::string FindMosquitto() {
    for (const char* path : {"/usr/sbin/mosquitto", "/usr/local/sbin/mosquitto", "/usr/bin/mosquitto"})
        if (::access(path, X_OK) == 0) return path;
    throw std::runtime_error("mosquitto is not installed (Debian package mosquitto; scripts/test installs it)");
}

// Port and address go in network byte order. Port 0 asks bind to choose a free port.
sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Probes with a bare TCP connect and hangs up without speaking MQTT.
bool Accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in address = Loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// The exit status once the process has ended, or nothing while it runs.
bool Reaped(pid_t pid) {
    int status = 0;
    // With WNOHANG waitpid returns 0 while the child runs. True means the child has been reaped:
    // its pid may be reused by the system, so the caller must not signal or wait for it again.
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Runs a tool and waits for it, so the files it writes are complete on return. args[0] must be a
// full path, because posix_spawn does not search PATH.
void Run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers borrow from args, which outlives the call; the cast only satisfies the char*
    // signature.
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t quiet;  // openssl's chatter stays out of the test's output
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = ::posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0)
        throw std::runtime_error("cannot run " + args[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status, so WIFEXITED is asked first.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
}

}  // namespace

// Binds port 0, reads back the port the kernel chose, and closes the socket so that the broker can
// bind that port itself.
std::uint16_t FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error(std::string("no free loopback port: ") + std::strerror(errno));
    ::close(fd);
    return ntohs(address.sin_port);
}

MosquittoBroker::MosquittoBroker(BrokerOptions options) : options_(std::move(options)) {
    // mkdtemp replaces the six X's in place, so it needs a writable string; the folder it makes is
    // open to this user only.
    std::string pattern = (std::filesystem::temp_directory_path() / "orvo-mosquitto-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    // The port must be known before WriteConfig(), which puts it in the listener line.
    port_ = FreeLoopbackPort();
    WriteConfig();
}

MosquittoBroker::~MosquittoBroker() {
    // Reaping before the folder is removed leaves no zombie and makes sure the broker no longer
    // writes there.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // The error_code overload reports a failure instead of throwing, which in a destructor would
    // end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void MosquittoBroker::WriteConfig() {
    std::ofstream config(folder_ + "/mosquitto.conf");
    // Run as root, mosquitto would switch to its own user, which may not write here.
    const passwd* self = ::getpwuid(::geteuid());
    if (self) config << "user " << self->pw_name << "\n";
    config << "listener " << port_ << " 127.0.0.1\n"
           << "persistence true\n"
           << "persistence_location " << folder_ << "/\n"
           << "log_dest file " << folder_ << "/mosquitto.log\n"
           << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
    if (options_.tls) {
        MakeCertificates();
        config << "cafile " << CaFile() << "\ncertfile " << folder_ << "/server.pem\nkeyfile " << folder_
               << "/server.key\n";
    }
    // Works on a copy, with the single user put in front: user "a" and users {"b"} give "a", "b".
    // With neither, the broker is told to let anyone in.
    auto users = options_.users;
    if (!options_.user.empty()) users.insert(users.begin(), {options_.user, options_.password});
    if (users.empty()) {
        config << "allow_anonymous true\n";
    } else {
        const std::string passwords = folder_ + "/passwords";
        // -c creates the password file and overwrites an existing one, so only the first user gets
        // it; with -c each time, only the last user would remain.
        bool first = true;
        for (const auto& [user, password] : users) {
            if (first)
                Run({"/usr/bin/mosquitto_passwd", "-b", "-c", passwords, user, password});
            else
                Run({"/usr/bin/mosquitto_passwd", "-b", passwords, user, password});
            first = false;
        }
        config << "allow_anonymous false\npassword_file " << passwords << "\n";
    }
    if (!options_.acl.empty()) {
        std::ofstream(folder_ + "/acl") << options_.acl;
        config << "acl_file " << folder_ << "/acl\n";
    }
}

// Makes a self-signed authority, then a server key and request, then signs the request. Each step
// reads files the one before wrote, so the order matters. -nodes leaves the keys unencrypted, so
// nothing asks for a passphrase.
void MosquittoBroker::MakeCertificates() {
    const std::string openssl = "/usr/bin/openssl", f = folder_ + "/";
    // Clients that connect by IP address look for it in subjectAltName. The temporary stream
    // closes at the end of the statement, so the file is complete before openssl reads it.
    std::ofstream(f + "server.ext") << "subjectAltName=IP:127.0.0.1\n";
    const std::vector<std::string> ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    Run(with({openssl, "req", "-x509", "-days", "2", "-subj", "/CN=orvo test authority", "-keyout", f + "ca.key",
              "-out", f + "ca.pem"},
             ec));
    Run(with({openssl, "req", "-subj", "/CN=127.0.0.1", "-keyout", f + "server.key", "-out", f + "server.csr"}, ec));
    Run({openssl, "x509", "-req", "-days", "2", "-in", f + "server.csr", "-CA", f + "ca.pem", "-CAkey", f + "ca.key",
         "-CAcreateserial", "-extfile", f + "server.ext", "-out", f + "server.pem"});
}

void MosquittoBroker::Start() {
    if (pid_ > 0) return;
    const std::string binary = FindMosquitto();
    const std::string config = folder_ + "/mosquitto.conf";
    std::vector<char*> argv{const_cast<char*>(binary.c_str()), const_cast<char*>("-c"),
                            const_cast<char*>(config.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // O_APPEND keeps the output of an earlier run when the same broker is started again.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (folder_ + "/stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in order: stdout already points to the file here, so stderr follows it
    // there.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int result = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno.
    if (result != 0) throw std::runtime_error(std::string("cannot start mosquitto: ") + std::strerror(result));

    const auto deadline = Clock::now() + StartDeadline;
    while (!Accepts(port_)) {
        // Catches a broker that exits at once, for example over a bad configuration, without
        // waiting out the deadline.
        if (Reaped(pid_)) {
            pid_ = -1;
            throw std::runtime_error("mosquitto ended at start: " + Log());
        }
        // pid_ stays set here, so the destructor still kills and reaps the broker.
        if (Clock::now() >= deadline) throw std::runtime_error("mosquitto did not come up: " + Log());
        // Nothing to wait on but the port itself: a short pause between tries.
        ::poll(nullptr, 0, 20);
    }
}

void MosquittoBroker::Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + StopDeadline;
    while (!Reaped(pid_)) {
        // A broker that ignores SIGTERM for the whole deadline is killed, so Stop() cannot hang on
        // it.
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            break;
        }
        ::poll(nullptr, 0, 10);
    }
    pid_ = -1;
}

// The reference is to log_, which the next call overwrites; copy the text to compare two moments.
const std::string& MosquittoBroker::Log() const {
    std::ostringstream text;
    for (const char* name : {"/stdout", "/mosquitto.log"}) {
        std::ifstream in(folder_ + name);
        text << in.rdbuf();
    }
    log_ = text.str();
    return log_;
}

}  // namespace orvo::test
