/*
 * Fills a CLI11 command's options from a configuration file. The file is read into memory up to a
 * limit, then parsed one line at a time so that a mistake can be reported by its number. Each
 * value goes into the command's own option and through its checks. This must run after the command
 * line is parsed, because an option's count decides whether the file may still set it.
 */
#include "commands/bridge_config.hpp"

#include "format/event_format.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace orvo {

namespace {

constexpr std::size_t MaxConfigBytes = 1024 * 1024;

// The whole file, read no further than the limit (a device file would never end).
std::string ReadBounded(const std::string& path) {
    std::ifstream input(path, std::ios::binary);
    if (!input) throw CLI::ConfigError(SafeText(path) + ": cannot read it: " + std::strerror(errno));
    // One byte more than the limit: a file of exactly 1048576 bytes passes, while a longer one
    // fills all 1048577 and is refused below.
    std::string text(MaxConfigBytes + 1, '\0');
    input.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Reaching the end early sets eof and fail, which is normal for a file shorter than the
    // buffer; only bad means a read error.
    if (input.bad()) throw CLI::ConfigError(SafeText(path) + ": cannot read it");
    text.resize(static_cast<std::size_t>(input.gcount()));
    if (text.size() > MaxConfigBytes)
        throw CLI::ConfigError(SafeText(path) + ": larger than " + std::to_string(MaxConfigBytes / 1024) + " KiB");
    return text;
}

}  // namespace

void ApplyConfigFile(CLI::App& command, const std::string& path) {
    const std::string shown = SafeText(path.substr(0, 256));
    std::istringstream lines(ReadBounded(path));
    std::set<std::string> seen;
    // Comments are lines of their own: CLI11 would end a value at any '#', also in quotes.
    CLI::ConfigTOML format;
    format.comment('\0');
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        const auto wrong = [&](const std::string& what) {
            return CLI::ConfigError(shown + ":" + std::to_string(number) + ": " + what);
        };
        std::istringstream one(line);
        for (const CLI::ConfigItem& item : format.from_config(one)) {
            const std::string name = SafeText(item.name.substr(0, 256));
            // CLI11 reports a section's start and end as items named ++ and --, so a header is
            // refused even with nothing under it.
            if (!item.parents.empty() || item.name == "++" || item.name == "--")
                throw wrong("sections are not read: every option at the top, without [...]");
            CLI::Option* option = command.get_option_no_throw("--" + item.name);
            if (option == nullptr || option == command.get_help_ptr())
                throw wrong("unknown option '" + name + "' (see orvo " + command.get_name() + " --help)");
            if (item.name == "config") throw wrong("a configuration file names no other one");
            // Noted before the command line is considered, so a repeated name is refused even
            // where its value would be ignored.
            if (!seen.insert(item.name).second) throw wrong("'" + name + "' is set a second time");
            if (option->count() > 0) continue;  // the command line wins
            try {
                option->add_result(item.inputs);
                // add_result only stores the text; run_callback checks it, converts it and writes
                // the bound variable.
                option->run_callback();
            } catch (const CLI::ParseError& e) {
                throw wrong(SafeText(e.what()));
            }
        }
    }
}

}  // namespace orvo
