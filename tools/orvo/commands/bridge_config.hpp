#pragma once

// orvo bridge --config FILE: the subcommand's options from a file, for a service.

#include <CLI/CLI.hpp>

#include <string>

namespace orvo {

// Fills each option of `command` that the command line left unset from the file at
// `path`: "name = value" lines as CLI11 reads INI and TOML files (the long option's name
// without its dashes; a flag alone or "raw = true"), lines starting with # or ; are
// comments (a '#' later in a line is part of the value). Each line goes
// through the option's own checks. The first wrong line (an unknown option, a value the
// option refuses, an option set twice, a [section]) throws CLI::ConfigError naming the
// file and the line's number; so does a file over 1 MiB.
void ApplyConfigFile(CLI::App& command, const std::string& path);

}  // namespace orvo
